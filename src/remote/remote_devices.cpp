#include "remote/remote_devices.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "model/log.h"
#include "model/serial_work.h"
#include "remote/payload_json.h"
#include "remote/remote_payloads.h"

namespace zembrol {

namespace {

using Json = nlohmann::ordered_json;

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
  device.transport = payloadjson::member(j, "transport")
                         ? requiredCase<RemoteTransportKind>(j, "transport")
                         : (device.platform == RemotePlatform::ios ? RemoteTransportKind::icloud
                                                                   : RemoteTransportKind::relay);
  device.name = payloadjson::requiredString(j, "name");
  device.createdAt = payloadjson::requiredDate(j, "createdAt");
  device.keys.reset();
  if (const Json* keys = payloadjson::member(j, "keys")) device.keys = keys->get<DeviceKeys>();
  device.lastContactAt = payloadjson::optionalDate(j, "lastContactAt").value_or(device.createdAt);
}

std::optional<std::string> readSecretWithMigration(SecretStore& secrets, std::string_view service,
                                                   std::string_view account) {
  if (auto data = secrets.read(service, account, /*dataProtection=*/true)) return data;
  if (!secrets.exists(service, account, /*dataProtection=*/false)) return std::nullopt;
  auto data = secrets.read(service, account, /*dataProtection=*/false);
  if (!data) return std::nullopt;
  // The file copy goes only once the preferred keychain holds the item.
  if (secrets.write(service, account, /*dataProtection=*/true, *data)) {
    secrets.remove(service, account, /*dataProtection=*/false);
  }
  return data;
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
  storage.load = [&secrets] {
    const auto text = readSecretWithMigration(secrets, kDeviceListService, kDeviceListAccount);
    if (!text) return std::vector<RemoteDevice>{};
    try {
      return Json::parse(*text).get<std::vector<RemoteDevice>>();
    } catch (const std::exception&) {
      // Left as it is: the next save replaces it.
      logWarning("remote", "zembrol.remote the paired phones could not be read");
      return std::vector<RemoteDevice>{};
    }
  };
  storage.save = [&secrets](const std::vector<RemoteDevice>& devices) -> WriteOutcome {
    if (devices.empty()) {
      removeSecretEverywhere(secrets, kDeviceListService, kDeviceListAccount);
      return true;
    }
    const std::string text = Json(devices).dump();
    const WriteOutcome preferred =
        secrets.write(kDeviceListService, kDeviceListAccount, /*dataProtection=*/true, text);
    if (preferred) {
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
    if (!fallback) return fallback;
    secrets.remove(kDeviceListService, kDeviceListAccount, /*dataProtection=*/true);
    return true;
  };
  storage.isAvailable = [&secrets] { return secrets.available(); };
  return storage;
}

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

std::vector<RemoteDevice> migrateLegacyPairing(RemoteDeviceStorage& storage, SecretStore& secrets,
                                               RemoteDate now) {
  std::vector<RemoteDevice> devices = storage.load();
  if (!devices.empty()) return devices;
  const auto legacy = loadLegacyPairing(secrets);
  if (!legacy) return devices;
  devices = {RemoteDevice{*legacy, RemotePlatform::ios, RemoteTransportKind::icloud, "iPhone", now,
                          std::nullopt, now}};
  // The legacy item is the only copy of this pairing until the list holds it.
  bool kept = static_cast<bool>(storage.save(devices));
  if (kept) {
    const auto readBack = storage.load();
    kept = std::any_of(readBack.begin(), readBack.end(),
                       [&](const RemoteDevice& device) { return device.pairing.id == legacy->id; });
  }
  if (kept) {
    removeSecretEverywhere(secrets, kLegacyPairingService, kLegacyPairingAccount);
  } else {
    logWarning("remote", "zembrol.remote the earlier pairing could not be moved; it is kept");
  }
  return devices;
}

}  // namespace zembrol
