#pragma once
// The nonces of a phone's applied answers, kept in a small file per paired phone so that a
// replayed answer is still refused after a restart. Only stores and reads: the remote approval
// service decides which nonces to keep. No error leaves here: an unreadable file reads as no
// nonces and is replaced by the next save. Main thread.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/remote_date.h"

namespace zembrol {

// Nonce -> when its answer was applied.
using ReplayNonces = std::map<std::string, RemoteDate>;

// A nonce file past this size is not read.
inline constexpr std::size_t kMaxNonceFileBytes = 1 << 20;

// <application support>/Zembrol/nonces-<pairing id>.json. Nothing without a home folder, or
// for an identifier that is not a plain file-name part (letters, digits, "-", "_"): it never
// names a path elsewhere.
std::optional<std::string> nonceFileURL(std::string_view pairingID);

// The file's JSON object of nonce -> seconds since 1970; an empty map when the file is
// missing, unreadable or anything but an object of numbers.
ReplayNonces loadReplayNonces(std::string_view pairingID);

// Writes the map (atomically, file 0600; a folder it makes is 0700). Stops without touching
// the file when the map cannot be encoded (a date that is not a finite number).
void saveReplayNonces(const ReplayNonces& nonces, std::string_view pairingID);

}  // namespace zembrol
