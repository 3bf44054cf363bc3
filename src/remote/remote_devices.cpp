/*
 * Turns paired-phone records into JSON and back, keeps the list of them as one secret, and keeps
 * the identifiers of forgotten phones in a small file of their own. Secrets are looked up in the
 * preferred keychain first and the file keychain second, and both reading and saving work toward a
 * single copy. An earlier single pairing is moved into that list, and its old item is deleted only
 * after the new list has been read back. The storage is a set of closures that hold the
 * SecretStore by reference, so the store must outlive them.
 */
#include "remote/remote_devices.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "model/app_paths.h"
#include "model/file_io.h"
#include "model/json_value.h"
#include "model/log.h"
#include "model/serial_work.h"
#include "remote/payload_json.h"
#include "remote/remote_payloads.h"

namespace zembrol {

namespace {

using Json = nlohmann::ordered_json;

// Maps a required string to its enum case. A string that names no case throws with the key, so one
// unknown value makes the whole stored list unreadable to load().
template <class E>
E requiredCase(const Json& j, const char* key) {
  const auto value = fromRawValue<E>(payloadjson::requiredString(j, key));
  if (!value) throw RemotePayloadError(key);
  return *value;
}

}  // namespace

void to_json(Json& j, const RemoteDevice& device) {
  j = Json::object();
  j["pairing"] = device.pairing;
  j["platform"] = std::string(rawValue(device.platform));
  j["transport"] = std::string(rawValue(device.transport));
  j["name"] = device.name;
  j["createdAt"] = secondsSince1970(device.createdAt);
  if (device.keys) j["keys"] = *device.keys;
  j["lastContactAt"] = secondsSince1970(device.lastContactAt);
}

void from_json(const Json& j, RemoteDevice& device) {
  payloadjson::requireObject(j);
  const Json* pairing = payloadjson::member(j, "pairing");
  if (!pairing) throw RemotePayloadError("pairing");
  device.pairing = pairing->get<RemotePairing>();
  device.platform = requiredCase<RemotePlatform>(j, "platform");
  // Platform has to be read before this: a record without a transport takes icloud when the
  // platform is ios and relay otherwise.
  device.transport = payloadjson::member(j, "transport")
                         ? requiredCase<RemoteTransportKind>(j, "transport")
                         : (device.platform == RemotePlatform::ios ? RemoteTransportKind::icloud
                                                                   : RemoteTransportKind::relay);
  device.name = payloadjson::requiredString(j, "name");
  device.createdAt = payloadjson::requiredDate(j, "createdAt");
  // The target may already hold a device, so its old keys are cleared before the optional member
  // is looked at.
  device.keys.reset();
  if (const Json* keys = payloadjson::member(j, "keys")) device.keys = keys->get<DeviceKeys>();
  // A record without a contact date counts as last heard from when it was created.
  device.lastContactAt = payloadjson::optionalDate(j, "lastContactAt").value_or(device.createdAt);
}

std::optional<std::string> readSecretWithMigration(SecretStore& secrets, std::string_view service,
                                                   std::string_view account) {
  return readSecretWithMigrationChecked(secrets, service, account).secret;
}

ReadOutcome readSecretWithMigrationChecked(SecretStore& secrets, std::string_view service,
                                           std::string_view account) {
  ReadOutcome preferred = secrets.readChecked(service, account, /*dataProtection=*/true);
  // A failed read stops here as well. Going on could return an older file copy and write it over a
  // preferred item that merely could not be read.
  if (preferred.secret || preferred.failed) return preferred;
  ReadOutcome file = secrets.readChecked(service, account, /*dataProtection=*/false);
  // Covers both an absent item and a failed read; the caller tells them apart by the failed flag.
  if (!file.secret) return file;
  // The file copy goes only once the preferred keychain holds the item.
  if (secrets.write(service, account, /*dataProtection=*/true, *file.secret)) {
    secrets.remove(service, account, /*dataProtection=*/false);
  }
  // The secret is returned even when the move did not succeed; the file copy then still stands and
  // the next read tries again.
  return file;
}

void removeSecretEverywhere(SecretStore& secrets, std::string_view service,
                            std::string_view account) {
  secrets.remove(service, account, /*dataProtection=*/true);
  if (secrets.exists(service, account, /*dataProtection=*/false)) {
    secrets.remove(service, account, /*dataProtection=*/false);
  }
}

RemoteDeviceStorage RemoteDeviceStorage::over(SecretStore& secrets) {
  RemoteDeviceStorage storage;
  // Nullopt means the keyring could not be read; an empty list means nothing is stored or the text
  // did not parse. Callers must keep the two apart, since saving after a nullopt could replace a
  // list that still exists.
  storage.load = [&secrets]() -> std::optional<std::vector<RemoteDevice>> {
    const ReadOutcome read =
        readSecretWithMigrationChecked(secrets, kDeviceListService, kDeviceListAccount);
    if (read.failed) {
      logWarning("remote", "zembrol.remote the keyring could not be read");
      return std::nullopt;
    }
    if (!read.secret) return std::vector<RemoteDevice>{};
    try {
      return Json::parse(*read.secret).get<std::vector<RemoteDevice>>();
    } catch (const std::exception&) {
      // Left as it is: the next save replaces it.
      logWarning("remote", "zembrol.remote the paired phones could not be read");
      return std::vector<RemoteDevice>{};
    }
  };
  storage.save = [&secrets](const std::vector<RemoteDevice>& devices) -> WriteOutcome {
    // An empty list is stored as no item at all, which load() gives back as an empty list.
    if (devices.empty()) {
      removeSecretEverywhere(secrets, kDeviceListService, kDeviceListAccount);
      return true;
    }
    const std::string text = Json(devices).dump();
    const WriteOutcome preferred =
        secrets.write(kDeviceListService, kDeviceListAccount, /*dataProtection=*/true, text);
    if (preferred) {
      // A file copy left behind would be older than this save, and a read would fall back to it if
      // the preferred item ever went missing.
      if (secrets.exists(kDeviceListService, kDeviceListAccount, /*dataProtection=*/false)) {
        secrets.remove(kDeviceListService, kDeviceListAccount, /*dataProtection=*/false);
      }
      return WriteOutcome(true);
    }
    // The user said no to the keyring: the fallback would only show the same prompt again.
    if (preferred.dismissed) return preferred;
    // A refused write left the stored list in place; the file keychain is the fallback. Once
    // it holds the list, an older copy in the preferred keychain would be read first and undo
    // this save at the next start, so that copy goes.
    const WriteOutcome fallback =
        secrets.write(kDeviceListService, kDeviceListAccount, /*dataProtection=*/false, text);
    // Neither write went through, so the preferred copy is left alone: it may hold the last stored
    // list.
    if (!fallback) return fallback;
    secrets.remove(kDeviceListService, kDeviceListAccount, /*dataProtection=*/true);
    return true;
  };
  storage.isAvailable = [&secrets] { return secrets.available(); };
  return storage;
}

// Only `run` is replaced; load, save and isAvailable still work on the calling thread, so a caller
// has to put them inside the work it passes to `run`. The closure shares ownership of the worker,
// which lives as long as any copy of it.
RemoteDeviceStorage RemoteDeviceStorage::offThread(RemoteDeviceStorage storage,
                                                   SecretStore& secrets, Scheduler& scheduler,
                                                   std::chrono::milliseconds deadline) {
  auto worker = std::make_shared<SerialWork>(
      scheduler, [&secrets] { secrets.cancelPending(); }, [&secrets] { secrets.resumeCalls(); });
  storage.run = [worker, deadline](std::function<void()> work, std::function<void(bool)> done) {
    worker->run(std::move(work), std::move(done), deadline);
  };
  return storage;
}

std::optional<RemotePairing> loadLegacyPairing(SecretStore& secrets) {
  const auto text = readSecretWithMigration(secrets, kLegacyPairingService, kLegacyPairingAccount);
  if (!text) return std::nullopt;
  try {
    return Json::parse(*text).get<RemotePairing>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<RemoteDevice>> migrateLegacyPairing(RemoteDeviceStorage& storage,
                                                              SecretStore& secrets,
                                                              RemoteDate now) {
  std::optional<std::vector<RemoteDevice>> devices = storage.load();
  // A failed load is passed on as nullopt, and a list that already has phones wins; in both cases
  // the legacy item stays untouched.
  if (!devices || !devices->empty()) return devices;
  const auto legacy = loadLegacyPairing(secrets);
  if (!legacy) return devices;
  devices = std::vector{RemoteDevice{*legacy, RemotePlatform::ios, RemoteTransportKind::icloud,
                                     "iPhone", now, std::nullopt, now}};
  // The legacy item is the only copy of this pairing until the list holds it.
  bool kept = static_cast<bool>(storage.save(*devices));
  if (kept) {
    // The list is read back through the same parsing a later start will use, so the legacy item
    // goes only if its pairing id really comes out again.
    const auto readBack = storage.load();
    kept = readBack && std::any_of(readBack->begin(), readBack->end(), [&](const RemoteDevice& d) {
             return d.pairing.id == legacy->id;
           });
  }
  if (kept) {
    removeSecretEverywhere(secrets, kLegacyPairingService, kLegacyPairingAccount);
  } else {
    logWarning("remote", "zembrol.remote the earlier pairing could not be moved; it is kept");
  }
  // The migrated phone is returned even if it was not kept, so it is usable now; the legacy item
  // remains for another attempt.
  return devices;
}

}  // namespace zembrol

namespace zembrol {

namespace {

// Accepts 1 to kMaxIDBytes ASCII letters, digits, hyphens and underscores: "a-b_9" passes, "" and
// "a b" do not.
bool plainID(std::string_view id) {
  if (id.empty() || id.size() > ForgottenPhones::kMaxIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

// Without a path the list lives in memory only. A missing file is an empty list, while anything
// else that cannot be read in full is set aside.
ForgottenPhones::ForgottenPhones(std::optional<std::string> path) : m_path(std::move(path)) {
  if (!m_path) return;
  const fileio::ReadResult read = fileio::readRegularFile(*m_path, kMaxFileBytes);
  if (read.status == fileio::ReadStatus::missing) return;
  const auto j = read.status == fileio::ReadStatus::ok && safeToParseJson(read.bytes)
                     ? nlohmann::json::parse(read.bytes, nullptr, /*allow_exceptions=*/false)
                     : nlohmann::json();
  const nlohmann::json* ids = j.is_object() && j.contains("forgotten") ? &j["forgotten"] : nullptr;
  // All or nothing: too many entries or one bad id rejects the file, and ids already taken in are
  // cleared below.
  bool readable = ids && ids->is_array() && ids->size() <= kMaxIDs;
  for (std::size_t i = 0; readable && i < ids->size(); ++i) {
    const auto& id = (*ids)[i];
    readable = id.is_string() && plainID(id.get<std::string>());
    if (readable) m_ids.push_back(id.get<std::string>());
  }
  if (readable) return;
  // Never written over unread: it goes aside, and the forgets it held are lost to the next start.
  m_ids.clear();
  logWarning("remote", "zembrol.remote the forgotten phones could not be read; set aside");
  // If the file cannot be moved aside, dropping the path makes write() do nothing, so the unread
  // file is not overwritten.
  if (::rename(m_path->c_str(), (*m_path + ".unreadable").c_str()) != 0) m_path.reset();
}

std::optional<std::string> ForgottenPhones::defaultPath() {
  const auto support = applicationSupportDirectory();
  if (!support) return std::nullopt;
  return *support + "/Zembrol/forgotten-phones.json";
}

bool ForgottenPhones::contains(const std::string& id) const {
  return std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end();
}

// A repeated id keeps its place. New ids go to the end, so when the list exceeds kMaxIDs the one
// at the front, the oldest, is dropped.
void ForgottenPhones::add(const std::string& id) {
  if (!plainID(id) || contains(id)) return;
  m_ids.push_back(id);
  if (m_ids.size() > kMaxIDs) m_ids.erase(m_ids.begin());
  write();
}

// Drops the ids that the stored list no longer contains: holding a and b with b and c stored
// leaves b. An empty `stored` clears everything, so a failed load must not be passed as an empty
// list.
void ForgottenPhones::settle(const std::vector<RemoteDevice>& stored) {
  const auto before = m_ids.size();
  std::erase_if(m_ids, [&](const std::string& id) {
    return std::none_of(stored.begin(), stored.end(),
                        [&](const RemoteDevice& d) { return d.pairing.id == id; });
  });
  if (m_ids.size() != before) write();
}

void ForgottenPhones::write() {
  if (!m_path) return;
  if (m_ids.empty()) {
    // No file stands for an empty list, so one that is already gone counts as success.
    if (::unlink(m_path->c_str()) != 0 && errno != ENOENT) {
      logWarning("remote",
                 "zembrol.remote forgotten phones not cleared errno=" + std::to_string(errno));
    }
    return;
  }
  const std::string bytes = nlohmann::json{{"forgotten", m_ids}}.dump();
  std::string why;
  // A failed write is only logged. The ids stay in memory, and the next change writes the whole
  // list again.
  if (!fileio::replacePrivateFile(*m_path, bytes, why)) {
    logWarning("remote", "zembrol.remote forgotten phones not saved: " + why);
  }
}

}  // namespace zembrol
