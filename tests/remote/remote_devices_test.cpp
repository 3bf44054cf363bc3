/*
 * Checks how the list of paired phones is read, saved and moved between two keychains of an
 * in-memory secret store, and how a single pairing in the older format becomes a device in that
 * list. Tests put items into the store, call RemoteDeviceStorage or migrateLegacyPairing, then
 * look at the store directly to see which copies remain. The boolean passed to read and write
 * picks the keychain: true for data protection, false for the file keychain. A copy is deleted
 * once its replacement is known to be stored, so a refused write must leave the earlier data
 * readable.
 */
#include "remote/remote_devices.h"

#include "remote/remote_approval_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zembrol {
namespace {

using Json = nlohmann::ordered_json;

// The key bytes are the same for all pairings, so two of them differ by their ID alone.
RemotePairing pairing(std::string id) { return {std::move(id), RemoteBytes(32, 7)}; }

std::string legacyItem(const RemotePairing& p) { return Json(p).dump(); }

TEST(RemoteDevicesTest, StoredDevicesReadWithTheirDefaultsAndABadOneEmptiesTheList) {
  const std::string key = Json(pairing("A")).dump();
  const auto read = [](const std::string& text) {
    return Json::parse(text).get<std::vector<RemoteDevice>>();
  };
  // The first entry has no transport, contact date or keys, so the reader fills them in: Android
  // gets relay, the contact date becomes the creation date, and the keys stay empty. The second
  // gets iCloud from its platform "ios" and keeps its own contact date, 9.
  const auto devices =
      read(R"([{"pairing":)" + key +
           R"(,"platform":"android","name":"Android","createdAt":100},)"
           R"({"pairing":)" +
           key + R"(,"platform":"ios","name":"iPhone","createdAt":5,"lastContactAt":9}])");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].transport, RemoteTransportKind::relay);
  EXPECT_EQ(devices[0].lastContactAt, devices[0].createdAt);
  EXPECT_FALSE(devices[0].keys);
  EXPECT_EQ(devices[1].transport, RemoteTransportKind::icloud);
  EXPECT_EQ(secondsSince1970(devices[1].lastContactAt), 9);
  EXPECT_EQ(read(Json(devices).dump()), devices);  // a saved list reads back the same

  InMemorySecretStore secrets;
  // The platform "windows" is unknown, and this one entry makes the whole list unreadable. The
  // load then yields an empty list but does not write it back, so the stored text survives.
  const std::string unreadable =
      R"([{"pairing":)" + key + R"(,"platform":"windows","name":"PC","createdAt":1}])";
  secrets.write(kDeviceListService, kDeviceListAccount, true, unreadable);
  auto storage = RemoteDeviceStorage::over(secrets);
  EXPECT_EQ(storage.load(), std::vector<RemoteDevice>{});
  EXPECT_EQ(secrets.read(kDeviceListService, kDeviceListAccount, true), unreadable);  // left alone
}

class DeviceStorageTest : public ::testing::Test {
 protected:
  std::optional<std::string> stored(bool dataProtection) {
    return secrets.read(kDeviceListService, kDeviceListAccount, dataProtection);
  }
  // Declared before storage because members are initialized in this order and storage is built
  // over secrets.
  InMemorySecretStore secrets;
  RemoteDeviceStorage storage = RemoteDeviceStorage::over(secrets);
  const std::vector<RemoteDevice> devices{{pairing("A"), RemotePlatform::ios,
                                           RemoteTransportKind::icloud, "iPhone", remoteDate(1),
                                           std::nullopt, remoteDate(2)}};
};

TEST_F(DeviceStorageTest, NothingStoredLoadsEmptyAndWritesNothing) {
  EXPECT_EQ(storage.load(), std::vector<RemoteDevice>{});
  // Loading an absent list must not store an empty one, since a write could bring up a keyring
  // prompt.
  EXPECT_EQ(secrets.writes, 0);
  EXPECT_TRUE(storage.isAvailable());
  secrets.unavailable = true;
  EXPECT_FALSE(storage.isAvailable());
}

TEST_F(DeviceStorageTest, AListOnlyInTheFileKeychainMovesOverOnceTheCopyIsStored) {
  secrets.write(kDeviceListService, kDeviceListAccount, false, Json(devices).dump());
  secrets.refuseDataProtectionWrites = true;
  // The load returns the list even though its attempt to copy it was refused; the move is a side
  // effect that may fail without the caller noticing.
  EXPECT_EQ(storage.load(), devices);
  EXPECT_TRUE(stored(false));  // the copy was refused: it stays where it is
  EXPECT_FALSE(stored(true));

  secrets.refuseDataProtectionWrites = false;
  // The move is tried again on each load that still finds the list in the file keychain alone, so
  // no separate retry is needed. This time the copy is accepted and the old item goes.
  EXPECT_EQ(storage.load(), devices);
  EXPECT_EQ(stored(true), Json(devices).dump());
  EXPECT_FALSE(stored(false));
}

TEST_F(DeviceStorageTest, SavesPreferTheDataProtectionKeychainAndARefusalKeepsTheOldList) {
  ASSERT_TRUE(storage.save(devices));
  auto changed = devices;
  changed[0].name = "Renamed";

  // Refused by both: nothing is lost.
  secrets.refuseDataProtectionWrites = secrets.refuseFileWrites = true;
  EXPECT_FALSE(storage.save(changed));
  EXPECT_EQ(storage.load(), devices);

  // Refused by the data-protection keychain only: the file keychain holds it meanwhile.
  secrets.refuseFileWrites = false;
  // Counts as saved, although the preferred keychain refused. Two things happen: the file keychain
  // takes the new list, and the old list is removed from the data-protection keychain.
  EXPECT_TRUE(storage.save(changed));
  EXPECT_EQ(stored(false), Json(changed).dump());
  EXPECT_FALSE(stored(true));  // its older copy would be read first
  EXPECT_EQ(storage.load(), changed);

  // Accepted again: the file copy goes.
  secrets.refuseDataProtectionWrites = false;
  EXPECT_TRUE(storage.save(changed));
  EXPECT_FALSE(stored(false));
  EXPECT_EQ(storage.load(), changed);

  // An empty list removes the item from both.
  secrets.write(kDeviceListService, kDeviceListAccount, false, "[]");
  EXPECT_TRUE(storage.save({}));
  EXPECT_FALSE(stored(true));
  EXPECT_FALSE(stored(false));
}

// A cancelled keyring prompt is the user's no: the list is not offered to the file keychain,
// which would show the same prompt a second time.
TEST_F(DeviceStorageTest, ACancelledPromptIsNotAskedAgainThroughTheFileKeychain) {
  ASSERT_TRUE(storage.save(devices));
  auto changed = devices;
  changed[0].name = "Renamed";
  secrets.dismissWrites = true;
  // The counter includes attempts that fail, which is why a second try through the file keychain
  // would show up as before + 2.
  const int before = secrets.writes;
  const WriteOutcome outcome = storage.save(changed);
  EXPECT_FALSE(outcome);
  // Separates a cancelled prompt from an ordinary refusal; the outcome converts to false in both
  // cases, and an ordinary refusal does lead on to the file keychain.
  EXPECT_TRUE(outcome.dismissed);
  EXPECT_EQ(secrets.writes, before + 1);
  EXPECT_EQ(storage.load(), devices);
  EXPECT_FALSE(stored(false));
}

class LegacyPairingTest : public ::testing::Test {
 protected:
  InMemorySecretStore secrets;
  RemoteDeviceStorage storage = RemoteDeviceStorage::over(secrets);
  RemoteDate now = remoteDate(1'800'000'000.5);
};

TEST_F(LegacyPairingTest, ALegacyPairingAloneBecomesOneIPhoneAndTheOldItemGoes) {
  secrets.write(kLegacyPairingService, kLegacyPairingAccount, true, legacyItem(pairing("LEGACY")));
  const auto devices = migrateLegacyPairing(storage, secrets, now).value();
  ASSERT_EQ(devices.size(), 1u);
  // The old item holds nothing but the pairing, so the rest is assumed: an iPhone on iCloud, with
  // the time of the move as both creation and last contact.
  EXPECT_EQ(devices[0],
            (RemoteDevice{pairing("LEGACY"), RemotePlatform::ios, RemoteTransportKind::icloud,
                          "iPhone", now, std::nullopt, now}));
  // The new list has to be readable before the old item may go, otherwise the pairing would exist
  // nowhere.
  EXPECT_EQ(storage.load(), devices);
  EXPECT_FALSE(secrets.read(kLegacyPairingService, kLegacyPairingAccount, true));
}

TEST_F(LegacyPairingTest, ALegacyPairingInTheFileKeychainGoesFromBothOnceMoved) {
  secrets.write(kLegacyPairingService, kLegacyPairingAccount, false, legacyItem(pairing("OLD")));
  // Loading already has an effect: a pairing found in the file keychain is written to the
  // data-protection keychain. The migration that follows finds it there.
  EXPECT_EQ(RemoteApprovalModel::loadLegacyPairing(secrets), pairing("OLD"));
  EXPECT_TRUE(secrets.read(kLegacyPairingService, kLegacyPairingAccount, true));  // moved
  const auto devices = migrateLegacyPairing(storage, secrets, now).value();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].transport, RemoteTransportKind::icloud);
  EXPECT_FALSE(devices[0].keys);
  // Both places are checked, because a copy left in either could be migrated again later and bring
  // back a phone the user has removed.
  for (const bool dataProtection : {true, false}) {
    EXPECT_FALSE(secrets.read(kLegacyPairingService, kLegacyPairingAccount, dataProtection));
  }
  // Unreadable: nothing, and the item stays.
  secrets.write(kLegacyPairingService, kLegacyPairingAccount, true, "{\"id\":1}");
  EXPECT_FALSE(RemoteApprovalModel::loadLegacyPairing(secrets));
  EXPECT_TRUE(secrets.read(kLegacyPairingService, kLegacyPairingAccount, true));
}

TEST_F(LegacyPairingTest, AFailedSaveOrAReadBackWithoutThePairingKeepsTheOnlyCopy) {
  secrets.write(kLegacyPairingService, kLegacyPairingAccount, true, legacyItem(pairing("LEGACY")));
  secrets.refuseDataProtectionWrites = secrets.refuseFileWrites = true;
  // The phone is returned although it could not be saved. The legacy item stays, so the next start
  // can try again.
  EXPECT_EQ(migrateLegacyPairing(storage, secrets, now).value().size(), 1u);  // shown this session
  EXPECT_TRUE(secrets.read(kLegacyPairingService, kLegacyPairingAccount, true));

  // A store that says it saved, but holds something else.
  secrets.refuseDataProtectionWrites = secrets.refuseFileWrites = false;
  // Claims success on save and then loads an empty list. The migration must therefore read the
  // list back and find the pairing in it before it deletes the old item; the result of save is not
  // enough.
  RemoteDeviceStorage lying{[] { return std::vector<RemoteDevice>{}; },
                            [](const std::vector<RemoteDevice>&) { return true; },
                            {},
                            {},
                            {}};
  migrateLegacyPairing(lying, secrets, now);
  EXPECT_TRUE(secrets.read(kLegacyPairingService, kLegacyPairingAccount, true));
}

TEST_F(LegacyPairingTest, AStoredListLeavesTheLegacyItemAlone) {
  const RemoteDevice stored{pairing("NEW"),
                            RemotePlatform::android,
                            RemoteTransportKind::relay,
                            "Android",
                            now,
                            std::nullopt,
                            now};
  ASSERT_TRUE(storage.save({stored}));
  secrets.write(kLegacyPairingService, kLegacyPairingAccount, true, legacyItem(pairing("LEGACY")));
  // A stored list wins outright: the legacy pairing is neither merged into it nor deleted.
  EXPECT_EQ(migrateLegacyPairing(storage, secrets, now), std::vector<RemoteDevice>{stored});
  EXPECT_TRUE(secrets.read(kLegacyPairingService, kLegacyPairingAccount, true));

  // Nothing anywhere: no phones, nothing written.
  InMemorySecretStore empty;
  auto emptyStorage = RemoteDeviceStorage::over(empty);
  EXPECT_EQ(migrateLegacyPairing(emptyStorage, empty, now), std::vector<RemoteDevice>{});
  EXPECT_FALSE(empty.read(kDeviceListService, kDeviceListAccount, true));
  EXPECT_EQ(empty.writes, 0);
}

}  // namespace
}  // namespace zembrol
