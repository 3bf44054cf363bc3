#pragma once
// The paired phones: one RemoteDevice per phone, the list's JSON form, where the list is kept
// (RemoteDeviceStorage over a secret store, never a plain file), the earlier single-pairing
// item and its one-time move into the list. Pure, no Qt; main thread in practice.

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/raw_enum.h"
#include "remote/remote_date.h"
#include "remote/remote_pairing.h"

namespace zembrol {

enum class RemotePlatform { ios, android };
enum class RemoteTransportKind { icloud, relay };

template <>
struct RawEnumNames<RemotePlatform> {
  static constexpr std::array<std::string_view, 2> names{"ios", "android"};
};
template <>
struct RawEnumNames<RemoteTransportKind> {
  static constexpr std::array<std::string_view, 2> names{"icloud", "relay"};
};

struct RemoteDevice {
  RemotePairing pairing;  // pairing.id is the device's identity
  RemotePlatform platform = RemotePlatform::ios;
  RemoteTransportKind transport = RemoteTransportKind::icloud;
  std::string name;
  RemoteDate createdAt;
  std::optional<DeviceKeys> keys;  // absent until the user confirms the phone's enrollment
  RemoteDate lastContactAt;
  friend bool operator==(const RemoteDevice&, const RemoteDevice&) = default;
};

// "pairing", "platform", "name", "createdAt" are required; a missing "transport" follows the
// platform (icloud for ios, relay for android), a missing "lastContactAt" is "createdAt".
// Throws RemotePayloadError.
void to_json(nlohmann::ordered_json& j, const RemoteDevice& device);
void from_json(const nlohmann::ordered_json& j, RemoteDevice& device);

// The operating system's store of secrets (the desktop keyring), item by service and account.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;
  // True when the item is stored.
  virtual bool write(std::string_view service, std::string_view account,
                     const std::string& secret) = 0;
  virtual void remove(std::string_view service, std::string_view account) = 0;
};

// Kept in memory only, for the life of the process: what the application uses until it talks
// to the desktop keyring, and what tests use.
class InMemorySecretStore final : public SecretStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override;
  bool write(std::string_view service, std::string_view account,
             const std::string& secret) override;
  void remove(std::string_view service, std::string_view account) override;
  // Makes every later write fail, as a locked keyring does.
  bool refuseWrites = false;

 private:
  std::map<std::pair<std::string, std::string>, std::string> m_items;
};

inline constexpr std::string_view kDeviceListService = "dev.zembrol.remote-devices";
inline constexpr std::string_view kDeviceListAccount = "devices";
inline constexpr std::string_view kLegacyPairingService = "dev.zembrol.remote-pairing";
inline constexpr std::string_view kLegacyPairingAccount = "iphone";

// Where the device list is loaded from and saved to. `save` reports whether the list is
// stored, so that nothing is given up on a failed save.
struct RemoteDeviceStorage {
  std::function<std::vector<RemoteDevice>()> load;
  std::function<bool(const std::vector<RemoteDevice>&)> save;

  // The list as one JSON array item in `secrets`: an unreadable item loads as no phones and
  // is left as it is; an empty list removes the item.
  static RemoteDeviceStorage over(SecretStore& secrets);
};

// The single pairing of the earlier format; none when absent or unreadable.
std::optional<RemotePairing> loadLegacyPairing(SecretStore& secrets);

// At launch: a stored list is the result. Otherwise a legacy pairing becomes one device
// ("iPhone", ios, icloud, unenrolled, both dates `now`); the legacy item is removed only once
// the list is saved and reads back holding that pairing, so a failed save loses nothing.
std::vector<RemoteDevice> migrateLegacyPairing(RemoteDeviceStorage& storage, SecretStore& secrets,
                                               RemoteDate now);

// The least pairing model the shell needs: the paired phones and a change callback.
class RemoteApprovalModel {
 public:
  explicit RemoteApprovalModel(RemoteDeviceStorage storage) : m_storage(std::move(storage)) {}

  const std::vector<RemoteDevice>& devices() const { return m_devices; }
  // Replaces the list; onChange runs only when it differs.
  void setDevices(std::vector<RemoteDevice> devices);
  RemoteDeviceStorage& storage() { return m_storage; }

  std::function<void()> onChange;

 private:
  RemoteDeviceStorage m_storage;
  std::vector<RemoteDevice> m_devices;
};

}  // namespace zembrol
