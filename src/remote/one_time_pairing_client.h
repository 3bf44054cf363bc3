#pragma once
// OneTimePairingClient: hands a new relay phone its pairing through the relay server. The
// pairing is sealed with a key derived from the one-time secret of the code on screen and kept
// under the secret's pair channel; the phone derives the same and fetches it. Stateless; the
// calls run on the main thread and answer there.

#include <QByteArray>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "remote/remote_pairing.h"

namespace zembrol {

class HttpClient;

namespace OneTimePairingClient {

// The pairing calls wait at most this long for the relay, and read at most this much of its
// answer (a sealed pairing is a few hundred bytes).
inline constexpr std::chrono::milliseconds kTimeout{15'000};
inline constexpr qint64 kMaximumAnswerBytes = 64 * 1024;

struct Failure {
  enum class Kind {
    server,       // the relay refused with `status`
    unavailable,  // no usable answer: no connection, time-out, TLS refused, not HTTP
    gone,         // 401 or 404: the slot is not there or the token is not accepted
  };
  Kind kind = Kind::unavailable;
  int status = 0;  // for `server`
  friend bool operator==(const Failure&, const Failure&) = default;
  // "server(500)", "unavailable", "gone".
  std::string description() const;
};

using Answer = std::variant<QByteArray, Failure>;

// `method` on the link's pair path; `done` gets the answer's body or the failure.
void pairRequest(HttpClient& http, const OneTimePairingLink& link, const QByteArray& method,
                 const std::optional<QByteArray>& body, std::function<void(Answer)> done,
                 std::chrono::milliseconds timeout = kTimeout);

// Seals `pairing` for the link's secret and stores it on the relay. `done` gets nothing on
// success. A sealing failure throws before anything is sent.
void putPayload(HttpClient& http, const OneTimePairingLink& link, const RemotePairing& pairing,
                std::function<void(std::optional<Failure>)> done,
                std::chrono::milliseconds timeout = kTimeout);

// Removes the stored pairing; every outcome is ignored. `done`, if given, is called once it ended.
void deletePayload(HttpClient& http, const OneTimePairingLink& link,
                   std::function<void()> done = {}, std::chrono::milliseconds timeout = kTimeout);

}  // namespace OneTimePairingClient
}  // namespace zembrol
