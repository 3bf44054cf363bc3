#pragma once
// The paired phones: one RemoteDevice per phone, the list's JSON form, where the list is kept
// (RemoteDeviceStorage over a secret store, never a plain file), the earlier single-pairing
// item and its one-time move into the list. No Qt. The storage's calls may wait on a keyring's
// prompt: its owner runs them where `run` says, never on the main thread when they can wait.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/raw_enum.h"
#include "model/secret_store.h"
#include "model/remote_date.h"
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

inline constexpr std::string_view kDeviceListService = "dev.zembrol.remote-devices";
inline constexpr std::string_view kDeviceListAccount = "devices";
inline constexpr std::string_view kLegacyPairingService = "dev.zembrol.remote-pairing";
inline constexpr std::string_view kLegacyPairingAccount = "iphone";

class Scheduler;

// The phones forgotten while the keyring may not have taken the forget: their pairing ids
// (never keys), in a small private file read before the keyring's list, so that a forget the
// keyring refused is not undone by the next start. At most kMaxIDs ids of kMaxIDBytes each.
// Owner thread only.
class ForgottenPhones {
 public:
  static constexpr std::size_t kMaxIDs = 256;
  static constexpr std::size_t kMaxIDBytes = 128;
  static constexpr std::size_t kMaxFileBytes = 64 * 1024;

  // Reads the file at `path`; none: kept in memory only. An unreadable file is set aside.
  explicit ForgottenPhones(std::optional<std::string> path);
  // <data folder>/Zembrol/forgotten-phones.json; none without a home folder.
  static std::optional<std::string> defaultPath();

  const std::vector<std::string>& ids() const { return m_ids; }
  bool contains(const std::string& id) const;
  // Kept before the keyring is asked to forget the phone.
  void add(const std::string& id);
  // The keyring stored `stored`: the ids it no longer holds are done with.
  void settle(const std::vector<RemoteDevice>& stored);

 private:
  void write();

  std::optional<std::string> m_path;
  std::vector<std::string> m_ids;  // oldest first
};

// Where the device list is loaded from and saved to. `load` gives nothing when the list could
// not be read (told apart from an empty list). `save` reports whether the list is stored, so
// that nothing is given up on a failed save, and whether the user cancelled the keyring's
// prompt. `isAvailable` tells whether anything can be kept at all (a keyring runs); none counts
// as available.
struct RemoteDeviceStorage {
  std::function<std::optional<std::vector<RemoteDevice>>()> load;
  std::function<WriteOutcome(const std::vector<RemoteDevice>&)> save;
  std::function<bool()> isAvailable;
  // Where the calls above run: `work` (any of them), then `done` on the owner thread, false
  // when it was given up (its deadline passed). None: in place, at once.
  std::function<void(std::function<void()> work, std::function<void(bool finished)> done)> run;

  // Phones forgotten before the keyring took it; none: nothing kept beyond the keyring.
  std::shared_ptr<ForgottenPhones> forgotten;

  // A keyring's prompt is given this long for an answer.
  static constexpr std::chrono::minutes kDeadline{3};

  // The list as one JSON array item in `secrets`, preferably in its data-protection keychain:
  // an item found only in the file keychain moves over once that keychain accepts it; a keyring
  // that cannot be read loads nothing; an item that does not parse loads as no phones and is
  // left as it is; a refused save keeps the stored
  // list and goes to the file keychain, unless its prompt was cancelled (then nothing more is
  // asked); an empty list removes the item from both keychains.
  static RemoteDeviceStorage over(SecretStore& secrets);
  // `storage` with its calls run one after the other on a worker thread, in the order given,
  // answered on `scheduler`'s thread, each given up after `deadline` (the call then waiting in
  // `secrets` is cancelled). The worker is joined when the last copy goes.
  static RemoteDeviceStorage offThread(RemoteDeviceStorage storage, SecretStore& secrets,
                                       Scheduler& scheduler,
                                       std::chrono::milliseconds deadline = kDeadline);
};

// An item read from the data-protection keychain, else from the file keychain, in which case it
// is copied to the data-protection keychain and, once the copy is stored, removed from the file
// keychain. Nothing when absent in both.
std::optional<std::string> readSecretWithMigration(SecretStore& secrets, std::string_view service,
                                                   std::string_view account);
// The same, failed when a keychain could not be read.
ReadOutcome readSecretWithMigrationChecked(SecretStore& secrets, std::string_view service,
                                           std::string_view account);
// Removes the item from both keychains.
void removeSecretEverywhere(SecretStore& secrets, std::string_view service,
                            std::string_view account);

// The single pairing of the earlier format; none when absent or unreadable.
std::optional<RemotePairing> loadLegacyPairing(SecretStore& secrets);

// At launch: a stored list is the result; nothing when it could not be read. Otherwise a
// legacy pairing becomes one device ("iPhone", ios, icloud, unenrolled, both dates `now`); the
// legacy item is removed only once the list is saved and reads back holding that pairing, so a
// failed save loses nothing.
std::optional<std::vector<RemoteDevice>> migrateLegacyPairing(RemoteDeviceStorage& storage,
                                                              SecretStore& secrets, RemoteDate now);

}  // namespace zembrol
