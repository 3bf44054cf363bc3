// The paired phones in a real desktop keyring (gnome-keyring on a private session bus, in a
// temporary HOME; see with_keyring.sh), and on a bus where no keyring runs.

#include "platform/keyring_secret_store.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "remote/crypto.h"
#include "remote/remote_approval_model.h"
#include "support/child_process.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

namespace zembrol {
namespace {

using Json = nlohmann::ordered_json;

// argv[0] of this program, for the second process.
std::string g_self;

// Only the id and the key byte vary. The dates are constants, so a device built here compares
// equal to the same one after it has been stored and loaded by another process.
RemoteDevice phone(const std::string& id, std::uint8_t keyByte) {
  return RemoteDevice{{id, RemoteBytes(32, keyByte)}, RemotePlatform::android,
                      RemoteTransportKind::relay,     "Android",
                      remoteDate(1'800'000'000),      std::nullopt,
                      remoteDate(1'800'000'100)};
}

// What another process of this program loads from the keyring.
std::string loadInNewProcess() {
  // The child runs the --print-devices branch of main below, so its answer can come only from the
  // keyring and not from this process's memory. g_self must be set first, which main does before
  // it runs the tests. The exit check is an EXPECT because a fatal ASSERT cannot be used in a
  // function that returns a value.
  testing::ChildProcess child(g_self, {"--print-devices"});
  const auto result = child.wait();
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  return result.out;
}

// Every file under `root` whose bytes contain `needle`.
std::vector<std::string> filesHolding(const std::filesystem::path& root,
                                      const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied)) {
    // Sockets and pipes are passed over, since opening a pipe that has no writer would block the
    // test.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(needle) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

// SetUp stops a test before its body when there is no keyring, as a fatal failure there skips the
// test. The tests share one keyring, hence the empty save before each.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(secrets.available()) << "no Secret Service: run under with_keyring.sh keyring";
    storage.save({});  // each test starts with nothing stored
  }
  // Declared before storage, which is built over it and is destroyed first.
  KeyringSecretStore secrets;
  RemoteDeviceStorage storage = RemoteDeviceStorage::over(secrets);
};

TEST_F(KeyringTest, ASavedListLoadsInANewProcessAndNoFileHoldsItsKey) {
  const std::vector<RemoteDevice> devices{phone("A1", 0x5A), phone("B2", 0x6B)};
  ASSERT_TRUE(storage.save(devices));
  EXPECT_EQ(Json::parse(loadInNewProcess()), Json(devices));

  // The key as the JSON spells it, because that text is what a list written out in plain form
  // would contain.
  const std::string key = Json(devices[0].pairing)["key"].get<std::string>();
  EXPECT_EQ(filesHolding(std::getenv("HOME"), key), std::vector<std::string>{});
  // A second search by field name would catch a plain list even if its key were spelled
  // differently.
  EXPECT_EQ(filesHolding(std::getenv("HOME"), "\"pairing\""), std::vector<std::string>{});

  // Replaced in place by the next save; an empty save removes it from both keychains.
  ASSERT_TRUE(storage.save({devices[1]}));
  EXPECT_EQ(storage.load(), std::vector<RemoteDevice>{devices[1]});
  // Plants a copy in the other keychain too, so that the empty save has an item to remove from
  // each.
  secrets.write(kDeviceListService, kDeviceListAccount, /*dataProtection=*/false, "[]");
  ASSERT_TRUE(storage.save({}));
  EXPECT_FALSE(secrets.exists(kDeviceListService, kDeviceListAccount, true));
  EXPECT_FALSE(secrets.exists(kDeviceListService, kDeviceListAccount, false));
  // Holds whether the child's load gives nothing or an empty list, since main prints both as [].
  EXPECT_EQ(loadInNewProcess(), "[]");
}

TEST_F(KeyringTest, AListOnlyInTheFileKeychainMovesToTheDataProtectionKeychain) {
  const std::vector<RemoteDevice> devices{phone("C3", 0x7C)};
  ASSERT_TRUE(secrets.write(kDeviceListService, kDeviceListAccount, /*dataProtection=*/false,
                            Json(devices).dump()));
  // Loading is what moves the item, so the two checks of where it lies must come after this call.
  EXPECT_EQ(storage.load(), devices);
  EXPECT_TRUE(secrets.exists(kDeviceListService, kDeviceListAccount, true));
  EXPECT_FALSE(secrets.exists(kDeviceListService, kDeviceListAccount, false));
  EXPECT_EQ(Json::parse(loadInNewProcess()), Json(devices));
}

TEST_F(KeyringTest, ItemsAreFoundByServiceAccountAndKeychain) {
  ASSERT_TRUE(secrets.write("dev.zembrol.test", "one", true, "first"));
  ASSERT_TRUE(secrets.write("dev.zembrol.test", "one", false, "second"));
  // Same service, account and keychain as "first", so it replaces that value, while "second"
  // differs in the keychain flag and stays.
  ASSERT_TRUE(secrets.write("dev.zembrol.test", "one", true, "third"));
  EXPECT_EQ(secrets.read("dev.zembrol.test", "one", true), "third");
  EXPECT_EQ(secrets.read("dev.zembrol.test", "one", false), "second");
  EXPECT_FALSE(secrets.read("dev.zembrol.test", "two", true));
  secrets.remove("dev.zembrol.test", "one", true);
  EXPECT_FALSE(secrets.exists("dev.zembrol.test", "one", true));
  EXPECT_TRUE(secrets.exists("dev.zembrol.test", "one", false));
  // Takes away the last item written here, so that none is left in the keyring for later tests.
  secrets.remove("dev.zembrol.test", "one", false);
}

// Run under with_keyring.sh none.
TEST(NoKeyringTest, PairingSaysSoAndMakesNoDevice) {
  // Built by hand instead of through KeyringTest, whose SetUp would fail on a bus without a
  // keyring.
  KeyringSecretStore secrets;
  EXPECT_FALSE(secrets.available());
  EXPECT_FALSE(secrets.read(kDeviceListService, kDeviceListAccount, true));
  testing::ManualClock clock;
  testing::ManualScheduler scheduler(clock);
  RemoteApprovalModel model(RemoteDeviceStorage::over(secrets), scheduler, clock);
  // A refused pairing must leave no trace but the message: no device in the list and no id on
  // show.
  EXPECT_FALSE(model.addDevice(RemotePlatform::ios, std::nullopt));
  EXPECT_TRUE(model.devices().empty());
  EXPECT_EQ(model.pairingProblem(),
            "No keyring is running, so Zembrol cannot keep a phone\u2019s keys. Start your "
            "desktop\u2019s keyring and pair again.");
  EXPECT_FALSE(model.shownDeviceID());
}

}  // namespace
}  // namespace zembrol

// The program plays two parts: the test run, and the helper process that loadInNewProcess starts.
// The helper returns before GoogleTest is set up, so that nothing but the JSON reaches its
// standard output.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  zembrol::g_self = argv[0];
  if (argc > 1 && std::strcmp(argv[1], "--print-devices") == 0) {
    zembrol::KeyringSecretStore secrets;
    // No newline follows the JSON, because one caller compares the whole output with exactly "[]".
    std::cout << zembrol::Json(zembrol::RemoteDeviceStorage::over(secrets).load().value_or(
                                   std::vector<zembrol::RemoteDevice>{}))
                     .dump();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
