/*
 * Keeps the nonces of each pairing in a JSON file of their own, as one object that maps a nonce to
 * its date in seconds since 1970. Loading is all or nothing: a file that cannot be read or has an
 * unexpected shape gives an empty map. Saving replaces the whole file, so the caller passes the
 * full set and not just new entries.
 */
#include "remote/replay_nonce_store.h"

#include <sys/stat.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "model/app_paths.h"
#include "model/file_checks.h"
#include "model/file_io.h"
#include "model/json_value.h"
#include "model/log.h"

namespace zembrol {

namespace {

constexpr std::size_t kMaxPairingIDBytes = 128;

// The text becomes part of a file name, so separators and dots are refused: "ab-1" passes, while
// "../x" fails at its first character.
bool plainFileNamePart(std::string_view text) {
  if (text.empty() || text.size() > kMaxPairingIDBytes) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> nonceFolder() {
  const auto support = applicationSupportDirectory();
  if (!support) return std::nullopt;
  return *support + "/Zembrol";
}

}  // namespace

std::optional<std::string> nonceFileURL(std::string_view pairingID) {
  if (!plainFileNamePart(pairingID)) return std::nullopt;
  const auto folder = nonceFolder();
  if (!folder) return std::nullopt;
  return *folder + "/nonces-" + std::string(pairingID) + ".json";
}

ReplayNonces loadReplayNonces(std::string_view pairingID) {
  const auto path = nonceFileURL(pairingID);
  if (!path) return {};
  const fileio::ReadResult read = fileio::readRegularFile(*path, kMaxNonceFileBytes);
  if (read.status != fileio::ReadStatus::ok) return {};
  if (!safeToParseJson(read.bytes)) return {};
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
  const auto j = nlohmann::json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return {};
  ReplayNonces nonces;
  for (const auto& [nonce, value] : j.items()) {
    if (!value.is_number()) return {};
    nonces.emplace(nonce, remoteDate(value.get<double>()));
  }
  return nonces;
}

void saveReplayNonces(const ReplayNonces& nonces, std::string_view pairingID) {
  const auto path = nonceFileURL(pairingID);
  if (!path) {
    logWarning("remote", "zembrol.remote nonces not saved reason=no-path");
    return;
  }
  // The folder usually exists; a failure shows in the write below.
  (void)fileio::createFolders(*nonceFolder(), 0700);

  nlohmann::json object = nlohmann::json::object();
  for (const auto& [nonce, date] : nonces) {
    const double seconds = secondsSince1970(date);
    // The JSON library writes a non-finite number as null, and one null would make the next load
    // drop every entry. Returning here leaves the earlier file as it was.
    if (!std::isfinite(seconds)) return;
    object[nonce] = seconds;
  }
  std::string bytes;
  try {
    bytes = object.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a nonce that is not UTF-8
  }

  fileio::ReplaceOptions options;
  // The temporary sits beside the target, so moving it into place stays within one file system.
  options.temporary = *path + ".XXXXXX";
  options.mode = 0600;
  if (const auto failure = fileio::replaceAtomically(*path, bytes, std::move(options))) {
    logWarning("remote", "zembrol.remote nonces not saved errno=" + std::to_string(failure->error));
  }
  // Also after a failed write: an older file keeps no wider mode. Never through a link.
  struct stat info {};
  // lstat describes a link itself and not its target, so S_ISREG is false for a link.
  if (::lstat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode))
    (void)::chmod(path->c_str(), 0600);
}

}  // namespace zembrol
