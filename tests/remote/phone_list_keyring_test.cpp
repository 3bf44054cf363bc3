// The paired phones over a keyring that holds, fails or refuses: the stored list is never
// written over before it was read, a change the keyring did not take is tried again, and a
// forgotten phone stays forgotten across a restart.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>

#include "model/secret_store.h"
#include "remote/remote_approval_model.h"
#include "remote/remote_devices.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using testing::ManualClock;
using testing::ManualScheduler;

RemoteDevice phone(const std::string& id) {
  return RemoteDevice{{id, RemoteBytes(32, 7)},
                      RemotePlatform::android,
                      RemoteTransportKind::relay,
                      id,
                      remoteDate(1),
                      std::nullopt,
                      remoteDate(1)};
}

std::vector<std::string> ids(const std::vector<RemoteDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.pairing.id);
  return out;
}

class PhoneListKeyringTest : public ::testing::Test {
 protected:
  // The keyring's calls wait until the test answers them, in order, as on the worker.
  struct Call {
    std::function<void()> work;
    std::function<void(bool)> done;
  };

  std::unique_ptr<RemoteApprovalModel> makeModel(std::shared_ptr<ForgottenPhones> forgotten = {},
                                                 bool held = true) {
    RemoteDeviceStorage storage = RemoteDeviceStorage::over(secrets);
    storage.forgotten = std::move(forgotten);
    if (held) {
      storage.run = [this](std::function<void()> work, std::function<void(bool)> done) {
        calls.push_back({std::move(work), std::move(done)});
      };
    }
    auto model = std::make_unique<RemoteApprovalModel>(storage, scheduler, clock);
    model->relayURL = [] { return std::optional<std::string>("https://relay.example.test"); };
    model->probeRelay = [](const std::string&, std::function<void(bool)> done) { done(true); };
    model->uploadPairing = [](const RemotePairing&, const OneTimePairingLink&,
                              std::function<void(std::optional<OneTimePairingClient::Failure>)>) {};
    model->cancelPairing = [](const OneTimePairingLink&) {};
    model->loadStoredDevices([load = RemoteDeviceStorage::over(secrets).load] { return load(); });
    return model;
  }
  // Runs the oldest call (unless the keyring holds it past its deadline) and answers it.
  void answerNext(bool finished = true) {
    ASSERT_FALSE(calls.empty());
    Call call = std::move(calls.front());
    calls.pop_front();
    if (finished) call.work();
    call.done(finished);
  }
  std::vector<std::string> stored() {
    return ids(RemoteDeviceStorage::over(secrets).load().value_or(std::vector<RemoteDevice>{}));
  }

  ManualClock clock;
  ManualScheduler scheduler{clock};
  InMemorySecretStore secrets;
  std::deque<Call> calls;
};

// Logged in with a locked keyring: the start-up read is left unanswered or fails. A pairing
// made later reads the list again first, so the phones stored before are kept; while the
// keyring stays locked nothing is written and the pairing says why.
TEST_F(PhoneListKeyringTest, StoredPhonesSurviveAnUnreadFirstListFollowedByAPairing) {
  struct Case {
    const char* name;
    bool readAbandoned;       // else the read fails (the keyring stays locked)
    bool unlockedForPairing;  // the user unlocks the keyring before pairing
  };
  const Case cases[] = {
      {"held past its deadline, then unlocked", true, true},
      {"refused, then unlocked", false, true},
      {"held past its deadline, still locked", true, false},
      {"refused, still locked", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    secrets = InMemorySecretStore();
    calls.clear();
    ASSERT_TRUE(RemoteDeviceStorage::over(secrets).save({phone("OLD-1"), phone("OLD-2")}));
    secrets.refuseReads = true;
    auto model = makeModel();
    answerNext(/*finished=*/!c.readAbandoned);
    EXPECT_TRUE(model->isListUnread());
    EXPECT_TRUE(model->devices().empty());

    secrets.refuseReads = !c.unlockedForPairing;
    const int writesBefore = secrets.writes;
    bool paired = false;
    QObject::connect(model.get(), &RemoteApprovalModel::pairingFinished,
                     [&](const std::string&, bool ok) { paired = ok; });
    const auto entry = model->addDevice(RemotePlatform::android, RemoteTransportKind::relay);
    ASSERT_TRUE(entry);
    while (!calls.empty()) answerNext();
    if (c.unlockedForPairing) {
      EXPECT_TRUE(paired);
      EXPECT_FALSE(model->isListUnread());
      EXPECT_EQ(ids(model->devices()),
                (std::vector<std::string>{"OLD-1", "OLD-2", entry->pairing.id}));
      EXPECT_EQ(stored(), ids(model->devices()));
    } else {
      EXPECT_FALSE(paired);
      EXPECT_TRUE(model->isListUnread());
      EXPECT_EQ(model->pairingProblem(), std::string(RemoteApprovalModel::kListUnreadProblem));
      EXPECT_EQ(secrets.writes, writesBefore) << "nothing written over the stored phones";
      secrets.refuseReads = false;
      EXPECT_EQ(stored(), (std::vector<std::string>{"OLD-1", "OLD-2"}));
    }
  }
}

// A list read late lands on nothing that was set meanwhile; a pairing started meanwhile waits
// for the read and joins what it gives.
TEST_F(PhoneListKeyringTest, AReadThatFinishesLateKeepsWhatWasSetOrPairedMeanwhile) {
  ASSERT_TRUE(RemoteDeviceStorage::over(secrets).save({phone("OLD")}));
  auto model = makeModel();
  model->setDevices({phone("SET")});
  answerNext();
  EXPECT_EQ(ids(model->devices()), std::vector<std::string>{"SET"});
  EXPECT_FALSE(model->isListUnread());

  calls.clear();
  model = makeModel();
  const auto entry = model->addDevice(RemotePlatform::android, RemoteTransportKind::relay);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(model->isWaitingForKeyring());
  while (!calls.empty()) answerNext();
  EXPECT_FALSE(model->isWaitingForKeyring());
  EXPECT_EQ(ids(model->devices()), (std::vector<std::string>{"OLD", entry->pairing.id}));
  EXPECT_EQ(stored(), ids(model->devices()));
}

// The keyring refuses the forget of a lost phone: the user is told, it is tried again while
// the program runs, and a restart before the keyring took it does not trust the phone again.
TEST_F(PhoneListKeyringTest, AForgetTheKeyringRefusesDoesNotComeBackAfterARestart) {
  testing::TempDir data;
  const std::string record = (data.path() / "Zembrol" / "forgotten-phones.json").string();
  ASSERT_TRUE(RemoteDeviceStorage::over(secrets).save({phone("LOST"), phone("KEPT")}));

  auto model = makeModel(std::make_shared<ForgottenPhones>(record), /*held=*/false);
  ASSERT_EQ(ids(model->devices()), (std::vector<std::string>{"LOST", "KEPT"}));
  secrets.refuseDataProtectionWrites = true;
  secrets.refuseFileWrites = true;
  model->forget(*model->device("LOST"), /*notifyPhone=*/false);
  EXPECT_EQ(ids(model->devices()), std::vector<std::string>{"KEPT"});
  EXPECT_EQ(model->keyringProblem(), std::string(RemoteApprovalModel::kChangeNotStoredProblem));
  EXPECT_EQ(stored(), (std::vector<std::string>{"LOST", "KEPT"}));
  ASSERT_TRUE(std::filesystem::exists(record));
  EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Still refused when tried again.
  const int writes = secrets.writes;
  scheduler.advance(RemoteApprovalModel::kSaveRetryFirst);
  EXPECT_GT(secrets.writes, writes);
  EXPECT_TRUE(model->keyringProblem());

  // A restart: the keyring still holds the lost phone, which is not listed again.
  model.reset();
  model = makeModel(std::make_shared<ForgottenPhones>(record), /*held=*/false);
  EXPECT_EQ(ids(model->devices()), std::vector<std::string>{"KEPT"});
  EXPECT_TRUE(model->keyringProblem());

  // The keyring takes writes again: the next try stores the forget and the record goes.
  secrets.refuseDataProtectionWrites = false;
  secrets.refuseFileWrites = false;
  scheduler.advance(RemoteApprovalModel::kSaveRetryLast);
  EXPECT_EQ(stored(), std::vector<std::string>{"KEPT"});
  EXPECT_FALSE(model->keyringProblem());
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace zembrol
