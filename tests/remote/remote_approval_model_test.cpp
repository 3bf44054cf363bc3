/*
 * Checks RemoteApprovalModel without a real relay, keyring or timer: the model calls back into
 * lambdas that record what it asked for, and the tests give the answers. The base fixture lets the
 * relay probe and the storage answer inside the call, so a pairing is settled when addDevice
 * returns, while uploads wait until a test answers them. Time moves by hand through one clock that
 * the scheduler shares. The derived fixtures start further along: one with two stored devices
 * ready to enroll, one with a relay code's first upload under way. Storage is handed over in the
 * model's constructor, so a test that changes its callbacks builds a new model and sets that
 * model's callbacks again.
 */
#include "remote/remote_approval_model.h"

#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

#include <deque>

#include "remote/crypto.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

namespace zembrol {
namespace {

using Failure = OneTimePairingClient::Failure;
using testing::ManualClock;
using testing::ManualScheduler;
using namespace std::chrono_literals;

constexpr const char* kRelay = "https://relay.example.test";

// An upload the test answers when it likes.
struct Upload {
  RemotePairing pairing;
  OneTimePairingLink link;
  // Called with no value the upload succeeded, with a Failure it did not. Until it is called, the
  // model counts the upload as under way.
  std::function<void(std::optional<Failure>)> done;
};

// One half shown on screen, read back from its link.
struct ShownHalf {
  std::string half;
  std::int64_t seq = -1;
  RemoteBytes share;
};

// Takes the query items half, seq and r out of a shown link. An empty link gives an empty half,
// seq 0 and an empty share, because Qt's number parsing returns 0 for missing text.
ShownHalf readHalf(const std::string& link) {
  const QUrlQuery query(QUrl(QString::fromStdString(link)));
  ShownHalf half;
  half.half = query.queryItemValue("half").toStdString();
  half.seq = query.queryItemValue("seq").toLongLong();
  // The share is in the URL-safe base64 alphabet without trailing padding, so the decoder needs
  // both options to match.
  const QByteArray share =
      QByteArray::fromBase64(query.queryItemValue("r").toLatin1(),
                             QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  half.share.assign(share.begin(), share.end());
  return half;
}

// Holds the model together with what it was told and what it asked for. Tests read the recorded
// lists and often clear them before the step they check.
class RemoteApprovalModelTest : public ::testing::Test {
 protected:
  RemoteApprovalModelTest() {
    storage.load = [this] { return saved.empty() ? std::vector<RemoteDevice>{} : saved.back(); };
    // Each save adds a snapshot, so tests can count the writes as well as compare saved.back()
    // with the model's list.
    storage.save = [this](const std::vector<RemoteDevice>& devices) {
      saved.push_back(devices);
      return true;
    };
    // Reads the flag at call time, so a test can stop the keyring without building a new model.
    storage.isAvailable = [this] { return keyringRuns; };
    model = std::make_unique<RemoteApprovalModel>(storage, scheduler, clock);
    // Pairings differ by a counter: the first has the id PAIRING-1 and 32 bytes of value 1, the
    // second PAIRING-2 and 32 bytes of value 2.
    model->createPairing = [this] {
      ++pairings;
      return RemotePairing{"PAIRING-" + std::to_string(pairings),
                           RemoteBytes(32, std::uint8_t(pairings))};
    };
    // Keeps the callback instead of calling it, which leaves the model in its preparing state
    // until answerUpload.
    model->uploadPairing = [this](const RemotePairing& pairing, const OneTimePairingLink& link,
                                  std::function<void(std::optional<Failure>)> done) {
      uploads.push_back({pairing, link, std::move(done)});
    };
    model->cancelPairing = [this](const OneTimePairingLink& link) { withdrawn.push_back(link); };
    // Answers before returning, so addDevice goes straight on to the keyring. Tests about the
    // waiting itself put a held callback here.
    model->probeRelay = [](const std::string&, std::function<void(bool)> done) { done(true); };
    model->onChange = [this] { ++changes; };
  }

  // Until a test calls this, relayURL is not set and the model acts as if there were no relay. An
  // empty optional takes a relay away again.
  void setRelay(std::optional<std::string> url) {
    model->relayURL = [url] { return url; };
  }

  RemoteDate now() const { return RemoteDate(clock.now()); }

  // Answers the oldest upload not answered yet.
  Upload answerUpload(std::optional<Failure> failure = std::nullopt) {
    EXPECT_FALSE(uploads.empty());
    // Moved out and removed before done runs, so the queue is already right if the callback leads
    // to another upload.
    Upload upload = std::move(uploads.front());
    uploads.pop_front();
    upload.done(failure);
    return upload;
  }

  // Members are built in this order and destroyed in reverse: the scheduler needs the clock, and
  // the model needs both.
  ManualClock clock;
  ManualScheduler scheduler{clock};
  RemoteDeviceStorage storage;
  std::vector<std::vector<RemoteDevice>> saved;
  bool keyringRuns = true;
  int pairings = 0;
  int changes = 0;
  std::deque<Upload> uploads;
  std::vector<OneTimePairingLink> withdrawn;
  // Declared last so that it is destroyed first, while the lists and counters its callbacks write
  // to still exist.
  std::unique_ptr<RemoteApprovalModel> model;
};

std::vector<std::string> names(const std::vector<RemoteDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.name);
  return out;
}

// A name is the platform's word plus a number from the second device on. Devices of both
// transports count together, but an iCloud iPhone replaces only another iCloud iPhone.
TEST_F(RemoteApprovalModelTest, NamesCountThePlatformAndOneICloudPhonePerPlatformStays) {
  setRelay(kRelay);
  const auto first = model->addDevice(RemotePlatform::ios, RemoteTransportKind::icloud);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "iPhone");
  EXPECT_EQ(first->createdAt, now());
  EXPECT_EQ(first->lastContactAt, now());
  EXPECT_FALSE(first->keys);
  // One iPhone is listed already, so this one becomes number 2 although its transport differs.
  const auto second = model->addDevice(RemotePlatform::ios, RemoteTransportKind::relay);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "iPhone 2");
  const auto android = model->addDevice(RemotePlatform::android, std::nullopt);
  ASSERT_TRUE(android);
  EXPECT_EQ(android->name, "Android");
  EXPECT_EQ(android->transport, RemoteTransportKind::relay);  // a relay is set

  // A new iCloud iPhone: counted before the old iCloud one goes; the relay iPhone stays.
  const auto replacement = model->addDevice(RemotePlatform::ios, RemoteTransportKind::icloud);
  ASSERT_TRUE(replacement);
  EXPECT_EQ(replacement->name, "iPhone 3");
  EXPECT_EQ(names(model->devices()), (std::vector<std::string>{"iPhone 2", "Android", "iPhone 3"}));
  EXPECT_EQ(saved.back(), model->devices());
  // Four additions make four changes: dropping the replaced iPhone belongs to the fourth and is
  // not reported on its own.
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(model->shownDeviceID(), replacement->pairing.id);  // its code is on screen
}

// No relay is set here, so an iPhone added without a transport gets iCloud. The second is numbered
// while the first is still listed, which leaves a single device called "iPhone 2".
TEST_F(RemoteApprovalModelTest, ANewICloudIPhoneReplacesTheOldOneUnderTheNextName) {
  ASSERT_TRUE(model->addDevice(RemotePlatform::ios, std::nullopt));
  const auto second = model->addDevice(RemotePlatform::ios, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->transport, RemoteTransportKind::icloud);
  EXPECT_EQ(names(model->devices()), std::vector<std::string>{"iPhone 2"});
}

TEST_F(RemoteApprovalModelTest, WithoutARelayOrAKeyringNoDeviceIsMade) {
  struct Case {
    const char* name;
    RemotePlatform platform;
    std::optional<RemoteTransportKind> transport;
    bool keyring;
    bool made;
    // A null pointer means that no problem text is expected.
    const char* problem;
  };
  const Case cases[] = {
      {"relay asked, no URL", RemotePlatform::ios, RemoteTransportKind::relay, true, false,
       RemoteApprovalModel::kNoRelayProblem},
      {"android, no transport, no URL", RemotePlatform::android, std::nullopt, true, false,
       RemoteApprovalModel::kNoRelayProblem},
      {"iphone, no transport, no URL", RemotePlatform::ios, std::nullopt, true, true, nullptr},
      {"no keyring", RemotePlatform::ios, std::nullopt, false, false,
       RemoteApprovalModel::kNoKeyringProblem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    saved.clear();
    changes = 0;
    // The cases share one model, so the list and the shown code of the case before must go.
    // Assigning the list neither saves nor reports a change, so the counters cleared above stay at
    // zero.
    model->setDevices({});
    model->stopShowingCode();
    keyringRuns = c.keyring;
    const auto device = model->addDevice(c.platform, c.transport);
    EXPECT_EQ(device.has_value(), c.made);
    EXPECT_EQ(model->devices().size(), c.made ? 1u : 0u);
    EXPECT_EQ(saved.size(), c.made ? 1u : 0u);
    EXPECT_EQ(changes, c.made ? 1 : 0);
    EXPECT_EQ(model->shownDeviceID().has_value(), c.made);
    // The third case also shows that a successful pairing clears the problem the second one left.
    EXPECT_EQ(model->pairingProblem(),
              c.problem ? std::optional<std::string>(c.problem) : std::nullopt);
    if (device) {
      // The one case that makes a device is an iPhone without a relay, hence iCloud.
      EXPECT_EQ(device->transport, RemoteTransportKind::icloud);
    }
  }
}

// Cancelled keyring prompts: the keyring runs but refuses the write.
TEST_F(RemoteApprovalModelTest, APhoneTheKeyringRefusedIsNotPairedAndNoCodeShows) {
  storage.save = [this](const std::vector<RemoteDevice>& devices) {
    saved.push_back(devices);
    return false;
  };
  // The new model has none of the fixture's callbacks, so the ones this test relies on are set
  // again below.
  model = std::make_unique<RemoteApprovalModel>(storage, scheduler, clock);
  model->onChange = [this] { ++changes; };
  model->probeRelay = [](const std::string&, std::function<void(bool)> done) { done(true); };
  setRelay(kRelay);
  int announced = 0;
  QObject::connect(model.get(), &RemoteApprovalModel::devicesChanged, [&] { ++announced; });
  // The probe and the storage both answer inside the call, so the refusal is known in time to
  // return nothing. When an answer comes later, addDevice returns the entry first and the failure
  // shows in pairingProblem.
  EXPECT_FALSE(model->addDevice(RemotePlatform::android, RemoteTransportKind::relay));
  EXPECT_EQ(saved.size(), 1u);  // it was tried
  EXPECT_TRUE(model->devices().empty());
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(model->shownDeviceID());
  EXPECT_TRUE(model->qrImage().isNull());
  EXPECT_EQ(model->pairingProblem(), std::string(RemoteApprovalModel::kNotStoredProblem));
}

// The user cancelled the keyring's prompt: the pairing ends saying so, asking nothing more.
TEST_F(RemoteApprovalModelTest, ACancelledKeyringPromptEndsThePairingSayingSo) {
  storage.save = [this](const std::vector<RemoteDevice>& devices) {
    saved.push_back(devices);
    // A dismissal is a different outcome from false: false gives kNotStoredProblem, a dismissal
    // gives kPromptCancelledProblem. Neither lists the phone.
    return WriteOutcome::dismissal();
  };
  model = std::make_unique<RemoteApprovalModel>(storage, scheduler, clock);
  model->onChange = [this] { ++changes; };
  model->probeRelay = [](const std::string&, std::function<void(bool)> done) { done(true); };
  setRelay(kRelay);
  EXPECT_FALSE(model->addDevice(RemotePlatform::android, RemoteTransportKind::relay));
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_TRUE(model->devices().empty());
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(model->shownDeviceID());
  EXPECT_FALSE(model->isWaitingForKeyring());
  EXPECT_EQ(model->pairingProblem(), std::string(RemoteApprovalModel::kPromptCancelledProblem));
}

// The relay is asked before the keyring: an unreachable relay costs the user no password.
TEST_F(RemoteApprovalModelTest, TheRelayAnswersBeforeTheKeyringIsAsked) {
  model->uploadPairing = [](const RemotePairing&, const OneTimePairingLink&,
                            std::function<void(std::optional<Failure>)>) {};
  std::vector<std::string> probed;
  // The probe's callback is held here, so the test can look at the model between the question and
  // the answer.
  std::function<void(bool)> answer;
  model->probeRelay = [&](const std::string& relay, std::function<void(bool)> done) {
    probed.push_back(relay);
    answer = std::move(done);
  };
  setRelay(kRelay);

  // An entry returned here means that the pairing has begun, not that the phone is listed or
  // stored. Both wait for the relay's answer.
  ASSERT_TRUE(model->addDevice(RemotePlatform::android, RemoteTransportKind::relay));
  EXPECT_EQ(probed, std::vector<std::string>{kRelay});
  EXPECT_FALSE(model->isWaitingForKeyring()) << "the relay first";
  EXPECT_FALSE(model->addDevice(RemotePlatform::android, RemoteTransportKind::relay))
      << "one pairing at a time";
  EXPECT_TRUE(model->isPreparingCode());
  EXPECT_TRUE(saved.empty()) << "the keyring is not asked to keep anything yet";
  answer(false);
  EXPECT_TRUE(saved.empty());
  EXPECT_FALSE(model->isPreparingCode());
  EXPECT_TRUE(model->devices().empty());
  // A relay that fails the probe is reported in the same words as a default Failure from an
  // upload.
  EXPECT_EQ(model->pairingProblem(), pairingProblemText(Failure{}));

  // A relay that answers: then the keyring, then the code.
  const auto entry = model->addDevice(RemotePlatform::android, RemoteTransportKind::relay);
  ASSERT_TRUE(entry);
  // The new attempt clears the old problem at once, before the relay has answered.
  EXPECT_FALSE(model->pairingProblem());
  EXPECT_TRUE(saved.empty());
  // This model's storage answers inside the call, so the save, the list entry and the shown code
  // all follow from this one answer.
  answer(true);
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(model->devices(), std::vector<RemoteDevice>{*entry});
  EXPECT_EQ(model->shownDeviceID(), entry->pairing.id);
}

// Storage calls that answer later, as a keyring's on its worker: they run in the order given,
// the new phone joins the list as it is when the keyring answers, and that list is saved.
TEST_F(RemoteApprovalModelTest, ANewPhoneJoinsTheListAsItIsWhenTheKeyringAnswers) {
  std::deque<std::pair<std::function<void()>, std::function<void(bool)>>> calls;
  // Each storage job comes as two parts: work does the storing, done says whether it finished in
  // time. Queuing both lets the test choose when each job ends.
  storage.run = [&](std::function<void()> work, std::function<void(bool)> done) {
    calls.emplace_back(std::move(work), std::move(done));
  };
  const auto answerNext = [&](bool finished = true) {
    ASSERT_FALSE(calls.empty());
    // Taken off the queue before it runs, because done may queue the next job: the answer that a
    // keyring runs leads to the save.
    auto [work, done] = std::move(calls.front());
    calls.pop_front();
    // With finished false the work is skipped and done hears false, as when the keyring stays
    // silent until the deadline.
    if (finished) work();
    done(finished);
  };
  model = std::make_unique<RemoteApprovalModel>(storage, scheduler, clock);
  model->onChange = [this] { ++changes; };
  model->probeRelay = [](const std::string&, std::function<void(bool)> done) { done(true); };
  model->uploadPairing = [](const RemotePairing&, const OneTimePairingLink&,
                            std::function<void(std::optional<Failure>)>) {};
  setRelay(kRelay);

  // The stored list comes in later; nothing was set meanwhile, so it is the list.
  const RemoteDevice old{{"OLD", RemoteBytes(32, 9)},
                         RemotePlatform::ios,
                         RemoteTransportKind::relay,
                         "iPhone",
                         now(),
                         std::nullopt,
                         now()};
  // The loader goes through the same queue, so the list stays empty until its job is answered.
  model->loadStoredDevices([&] { return std::vector<RemoteDevice>{old}; });
  EXPECT_TRUE(model->devices().empty());
  answerNext();
  EXPECT_EQ(model->devices(), std::vector<RemoteDevice>{old});
  EXPECT_EQ(changes, 1);

  const auto entry = model->addDevice(RemotePlatform::android, RemoteTransportKind::relay);
  ASSERT_TRUE(entry);
  // The probe has answered already, so the pairing now waits on its first storage job, the check
  // that a keyring runs.
  EXPECT_TRUE(model->isWaitingForKeyring());
  EXPECT_FALSE(model->addDevice(RemotePlatform::ios, RemoteTransportKind::relay))
      << "one pairing at a time";
  answerNext();  // a keyring runs
  EXPECT_EQ(calls.size(), 1u);
  // The old phone is heard from while the keyring is asked.
  clock.advance(5s);
  model->recordContact("OLD", now());
  // Two jobs wait now: the new phone's save, then the save of the old phone's contact time.
  EXPECT_EQ(calls.size(), 2u);
  answerNext();  // the new phone's save
  ASSERT_EQ(model->devices().size(), 2u);
  // The contact recorded during the wait survives. A list copied when the pairing began would have
  // put the older time back.
  EXPECT_EQ(model->devices()[0].lastContactAt, now());
  // The clock has moved 5 seconds since addDevice, yet the listed phone equals the entry returned
  // then, so its dates are not taken anew when the save ends.
  EXPECT_EQ(model->devices()[1], *entry);
  EXPECT_EQ(model->shownDeviceID(), entry->pairing.id);
  while (!calls.empty()) answerNext();
  EXPECT_EQ(saved.back(), model->devices()) << "the last save holds both";

  // Given up at the deadline: not paired, and the list stays.
  const auto late = model->addDevice(RemotePlatform::android, RemoteTransportKind::relay);
  ASSERT_TRUE(late);
  // The first job, the keyring check, succeeds. The second, the save, is given up, so its work
  // never runs and nothing new is stored.
  answerNext();
  answerNext(/*finished=*/false);
  EXPECT_EQ(model->devices().size(), 2u);
  EXPECT_EQ(model->pairingProblem(), std::string(RemoteApprovalModel::kKeyringSilentProblem));
}

// devicesChanged follows the list itself, while onChange and the saves follow changes the model
// makes on its own. Assigning a list from outside therefore emits the signal and does nothing
// more.
TEST_F(RemoteApprovalModelTest, OnlyADifferentListIsAnnouncedAndAssigningNeitherSavesNorChanges) {
  int announced = 0;
  QObject::connect(model.get(), &RemoteApprovalModel::devicesChanged, [&] { ++announced; });
  const RemoteDevice phone{{"P", RemoteBytes(32, 1)},
                           RemotePlatform::ios,
                           RemoteTransportKind::icloud,
                           "iPhone",
                           remoteDate(1),
                           std::nullopt,
                           remoteDate(1)};
  model->setDevices({phone});
  model->setDevices({phone});
  // The second assignment equals the first, so the signal came once for the two calls.
  EXPECT_EQ(announced, 1);
  model->setDevices({});
  EXPECT_EQ(announced, 2);
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(changes, 0);
}

// Five days are 5 × 86400 = 432000 seconds. A phone silent for exactly that long is kept, and one
// second more removes it.
TEST_F(RemoteApprovalModelTest, SilentPhonesAreForgottenStrictlyAfterFiveDaysTellingThemFirst) {
  const RemoteDate start = now();
  // The id serves as the name too, so names() can be compared with the ids.
  const auto device = [&](const char* id, double silentSeconds) {
    return RemoteDevice{{id, RemoteBytes(32, 1)},
                        RemotePlatform::ios,
                        RemoteTransportKind::relay,
                        id,
                        start,
                        std::nullopt,
                        start - std::chrono::duration<double>(silentSeconds)};
  };
  model->setDevices({device("KEPT", 432000), device("GONE", 432001), device("FRESH", 3)});
  std::vector<std::string> told;
  model->onWillForget = [&](const RemoteDevice& d) {
    told.push_back(d.pairing.id);
    EXPECT_EQ(model->devices().size(), 3u);  // still listed while its phone is told
  };
  model->forgetInactiveDevices(start);
  EXPECT_EQ(told, std::vector<std::string>{"GONE"});
  EXPECT_EQ(names(model->devices()), (std::vector<std::string>{"KEPT", "FRESH"}));
  EXPECT_EQ(saved.back(), model->devices());
  EXPECT_EQ(changes, 1);
}

// A contact time is written to storage but does not call onChange. Repeating the same time saves
// nothing more, and an unknown id is ignored, so the three calls make one save.
TEST_F(RemoteApprovalModelTest, ARecordedContactSavesOnceAndIsNoChange) {
  const auto phone = model->addDevice(RemotePlatform::ios, std::nullopt);
  ASSERT_TRUE(phone);
  saved.clear();
  changes = 0;
  const RemoteDate heard = now() + 10s;
  model->recordContact(phone->pairing.id, heard);
  model->recordContact(phone->pairing.id, heard);
  model->recordContact("UNKNOWN", heard);
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(model->devices()[0].lastContactAt, heard);
  EXPECT_EQ(changes, 0);
}

TEST_F(RemoteApprovalModelTest, ForgettingThePhoneOnScreenTakesItsCodeAway) {
  const auto phone = model->addDevice(RemotePlatform::ios, std::nullopt);
  ASSERT_TRUE(phone);
  ASSERT_FALSE(model->qrImage().isNull());
  int told = 0;
  model->onWillForget = [&](const RemoteDevice&) { ++told; };
  // With notifyPhone false the device goes without onWillForget being called, but the shorter list
  // is still saved.
  model->forget(model->devices()[0], /*notifyPhone=*/false);
  EXPECT_TRUE(model->devices().empty());
  EXPECT_TRUE(saved.back().empty());
  EXPECT_FALSE(model->shownDeviceID());
  EXPECT_TRUE(model->qrImage().isNull());
  EXPECT_EQ(told, 0);
}

// Starts with two devices that have no keys yet, the iPhone first in the list and the Android
// phone second. The scheduler is not run, so no relay upload starts for the Android code.
class EnrollmentTest : public RemoteApprovalModelTest {
 protected:
  EnrollmentTest() {
    model->onEnrollmentRequest = [this](const RemoteApprovalModel::PendingEnrollment& e) {
      requests.push_back(e);
    };
    model->onEnrolled = [this](const RemoteDevice& d) { enrolled.push_back(d); };
    model->onWillForget = [this](const RemoteDevice& d) { told.push_back(d.pairing.id); };
    // Added before the relay is set, so it becomes an iCloud phone. The Android phone comes after
    // setRelay because without a relay it would not be made.
    phone = *model->addDevice(RemotePlatform::ios, std::nullopt);
    model->stopShowingCode();
    setRelay(kRelay);
    other = *model->addDevice(RemotePlatform::android, std::nullopt);
    model->stopShowingCode();
  }

  // Gives two byte strings that differ from each other and from those of another n: keys(1) is
  // filled with 1 and 101, keys(2) with 2 and 102. Keep n at 155 or below so that n + 100 fits a
  // byte.
  static DeviceKeys keys(std::uint8_t n) { return {RemoteBytes(91, n), RemoteBytes(91, n + 100)}; }

  // These are copies from the moment of adding. They do not follow later changes in the model, so
  // tests read the current state from model->devices().
  RemoteDevice phone;
  RemoteDevice other;
  std::vector<RemoteApprovalModel::PendingEnrollment> requests;
  std::vector<RemoteDevice> enrolled;
  std::vector<std::string> told;
};

// The window is measured from the entry's createdAt to the time passed in, and its last second
// still counts: 1800 is accepted, 1801 is not.
TEST_F(EnrollmentTest, APhoneMayEnrollUpTo1800SecondsAfterItsEntryWasMade) {
  EXPECT_TRUE(
      model->requestEnrollment(phone.pairing.id, keys(1), "Anna's phone", phone.createdAt + 1800s));
  // Ends the waiting enrollment. Otherwise the refusals below could come from another phone
  // waiting and not from the window.
  model->finishEnrollment(false, phone.createdAt + 1800s);
  requests.clear();

  EXPECT_FALSE(
      model->requestEnrollment(other.pairing.id, keys(1), "Late", other.createdAt + 1801s));
  EXPECT_FALSE(model->requestEnrollment("UNKNOWN", keys(1), "Nobody", now()));
  EXPECT_FALSE(model->pendingEnrollment());
  EXPECT_TRUE(requests.empty());
}

// One enrollment waits at a time. The same device may send its request again or change its keys
// and name without a second prompt, while a request from another device is refused.
TEST_F(EnrollmentTest, TheSamePhoneReplacesItsEnrollmentAndAnotherPhoneWaits) {
  ASSERT_TRUE(model->requestEnrollment(phone.pairing.id, keys(1), "A", now()));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(model->requestEnrollment(phone.pairing.id, keys(1), "A", now()));  // the same again
  EXPECT_TRUE(model->requestEnrollment(phone.pairing.id, keys(2), "B", now()));
  EXPECT_EQ(requests.size(), 1u);  // no second prompt
  EXPECT_EQ(model->pendingEnrollment(),
            (RemoteApprovalModel::PendingEnrollment{phone.pairing.id, keys(2), "B"}));
  EXPECT_FALSE(model->requestEnrollment(other.pairing.id, keys(3), "Other", now()));
  EXPECT_EQ(model->pendingEnrollment()->deviceID, phone.pairing.id);
}

TEST_F(EnrollmentTest, AcceptingStoresTheKeysUnderTheDevicesOwnName) {
  ASSERT_TRUE(model->requestEnrollment(phone.pairing.id, keys(1), "Anna's phone", now()));
  saved.clear();
  changes = 0;
  model->finishEnrollment(true, now());
  EXPECT_FALSE(model->pendingEnrollment());
  ASSERT_EQ(enrolled.size(), 1u);
  EXPECT_EQ(enrolled[0].keys, keys(1));
  // The name sent with the request appears in the prompt, but the stored device keeps the name it
  // got when it was added.
  EXPECT_EQ(enrolled[0].name, "iPhone");
  EXPECT_EQ(model->devices()[0], enrolled[0]);
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(changes, 1);
  // An enrolled phone never enrolls again.
  EXPECT_FALSE(model->requestEnrollment(phone.pairing.id, keys(2), "Again", now()));
}

// The window is checked again on acceptance: the request at 1700 seconds is in time, the answer at
// 1801 is not. The device stays listed without keys and nothing is saved.
TEST_F(EnrollmentTest, AnAcceptancePastTheWindowStoresNothing) {
  ASSERT_TRUE(model->requestEnrollment(phone.pairing.id, keys(1), "A", phone.createdAt + 1700s));
  saved.clear();
  model->finishEnrollment(true, phone.createdAt + 1801s);
  EXPECT_FALSE(model->pendingEnrollment());
  EXPECT_FALSE(model->devices()[0].keys);
  EXPECT_TRUE(enrolled.empty());
  EXPECT_TRUE(saved.empty());
}

TEST_F(EnrollmentTest, RefusingForgetsTheDeviceAndTellsItsPhone) {
  ASSERT_TRUE(model->requestEnrollment(other.pairing.id, keys(1), "A", now()));
  model->finishEnrollment(false, now());
  EXPECT_EQ(told, std::vector<std::string>{other.pairing.id});
  EXPECT_EQ(names(model->devices()), std::vector<std::string>{"iPhone"});
  EXPECT_FALSE(model->pendingEnrollment());
  model->finishEnrollment(false, now());  // nothing waits: nothing happens
  EXPECT_EQ(told.size(), 1u);
}

// A waiting enrollment refers to a listed device, so it must end however that device leaves. If it
// stayed, it would block the other phones.
TEST_F(EnrollmentTest, AnEnrollmentStopsWaitingWhenItsDeviceLeavesTheList) {
  // Each way removes the last device of the list, which is the one the loop has just added.
  const auto leave = std::vector<std::pair<const char*, std::function<void()>>>{
      {"forgotten", [&] { model->forget(model->devices().back(), /*notifyPhone=*/true); }},
      {"a phone's own unpair", [&] { model->forget(model->devices().back(), false); }},
      {"the list replaced", [&] {
         std::vector<RemoteDevice> kept = model->devices();
         kept.pop_back();
         model->setDevices(kept);
       }}};
  for (const auto& [name, leaveList] : leave) {
    SCOPED_TRACE(name);
    const RemoteDevice fresh = *model->addDevice(RemotePlatform::android, std::nullopt);
    ASSERT_TRUE(model->requestEnrollment(fresh.pairing.id, keys(1), "A", now()));
    int announced = 0;
    const auto connection = QObject::connect(
        model.get(), &RemoteApprovalModel::pendingEnrollmentChanged, [&] { ++announced; });
    leaveList();
    // Disconnected before the next request, which changes the pending enrollment too. The lambda
    // also refers to a counter that ends with this turn of the loop.
    QObject::disconnect(connection);
    EXPECT_FALSE(model->pendingEnrollment());
    EXPECT_EQ(announced, 1);
    // Another phone may enroll at once.
    EXPECT_TRUE(model->requestEnrollment(phone.pairing.id, keys(2), "B", now()));
    // Refusing forgets the phone, so the next line adds a new one for the next turn and for the
    // check after the loop.
    model->finishEnrollment(false, now());
    phone = *model->addDevice(RemotePlatform::ios, std::nullopt);
  }
  // Another device leaving keeps the enrollment waiting.
  ASSERT_TRUE(model->requestEnrollment(phone.pairing.id, keys(1), "A", now()));
  model->forget(other, false);
  EXPECT_TRUE(model->pendingEnrollment());
}

// Starts with one Android device whose first code has been handed to uploadPairing and waits there
// unanswered, so a test begins by answering it or by hiding the code.
class RelayCodeTest : public RemoteApprovalModelTest {
 protected:
  RelayCodeTest() {
    setRelay(kRelay);
    device = *model->addDevice(RemotePlatform::android, std::nullopt);
    // Adding the device only schedules the rotation. Without this step uploads would still be
    // empty.
    scheduler.runPending();  // the rotation starts on the next turn
  }
  ShownHalf shown() const { return readHalf(model->shownLink().value_or("")); }
  RemoteDevice device;
};

// Each code shows half a for 500 ms, then half b. After 500 ms more the next upload starts, and b
// stays on screen until it is answered. Both halves carry the same sequence number, and only
// together do they give the secret.
TEST_F(RelayCodeTest, HalvesAlternateUnderOneSequenceNumberAndXorToTheUploadedSecret) {
  EXPECT_TRUE(model->isPreparingCode());
  EXPECT_TRUE(model->qrImage().isNull());
  EXPECT_FALSE(model->shownLink());
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].pairing, device.pairing);
  EXPECT_EQ(uploads[0].link.relay, kRelay);

  for (std::int64_t seq = 0; seq < 3; ++seq) {
    SCOPED_TRACE(seq);
    const Upload upload = answerUpload();
    EXPECT_FALSE(model->isPreparingCode());
    const ShownHalf a = shown();
    EXPECT_EQ(a.half, "a");
    EXPECT_EQ(a.seq, seq);
    EXPECT_FALSE(model->qrImage().isNull());
    scheduler.advance(499ms);
    EXPECT_EQ(shown().half, "a");
    scheduler.advance(1ms);
    const ShownHalf b = shown();
    EXPECT_EQ(b.half, "b");
    EXPECT_EQ(b.seq, seq);
    EXPECT_EQ(xorBytes(a.share, b.share), upload.link.secret);
    // A half on its own must not be the secret, or one look at the screen would be enough.
    EXPECT_NE(a.share, upload.link.secret);
    EXPECT_TRUE(uploads.empty());  // the next code is made after b's half second
    scheduler.advance(500ms);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(shown().half, "b");  // b stays while the next code uploads
  }
  // Three codes uploaded, so the first is withdrawn and the second and third stay registered.
  ASSERT_EQ(withdrawn.size(), 1u);
  ASSERT_TRUE(model->previousOneTime() && model->shownOneTime());
  EXPECT_NE(withdrawn[0], *model->previousOneTime());
  EXPECT_NE(withdrawn[0], *model->shownOneTime());

  // Showing the code again starts over at 0.
  model->showCode(device);
  scheduler.runPending();
  answerUpload();  // the old flow's upload: withdrawn at once
  // One from the rotation, two from the restart and the old flow's late upload make 4.
  EXPECT_EQ(withdrawn.size(), 4u);
  answerUpload();
  EXPECT_EQ(shown().seq, 0);
}

TEST_F(RelayCodeTest, After120SecondsTheImageGoesAndBothLinksAreWithdrawn) {
  answerUpload();
  // One second is both halves of the first code, after which the second upload starts.
  scheduler.advance(1s);
  answerUpload();
  // Copied now because the end of the showing clears both.
  const auto previous = *model->previousOneTime();
  const auto current = *model->shownOneTime();
  // 1 + 118 = 119 seconds since the first code, one short of the limit. The open upload does not
  // hold the limit back.
  scheduler.advance(119s - 1s);  // the third upload is still unanswered
  EXPECT_FALSE(model->qrImage().isNull());
  scheduler.advance(1s);
  EXPECT_TRUE(model->qrImage().isNull());
  EXPECT_FALSE(model->shownDeviceID());
  EXPECT_FALSE(model->shownOneTime());
  EXPECT_FALSE(model->previousOneTime());
  EXPECT_EQ(withdrawn, (std::vector<OneTimePairingLink>{current, previous}));
  // A late success has registered a link that nobody will see, so it is withdrawn as well: 2 + 1 =
  // 3.
  answerUpload();  // it succeeds late: withdrawn too
  EXPECT_EQ(withdrawn.size(), 3u);
  EXPECT_TRUE(model->qrImage().isNull());
}

TEST_F(RelayCodeTest, HidingDuringTheFirstUploadShowsNothingWhateverItsOutcome) {
  int imageChanges = 0;
  QObject::connect(model.get(), &RemoteApprovalModel::qrImageChanged, [&] { ++imageChanges; });
  model->stopShowingCode();
  EXPECT_FALSE(model->isPreparingCode());
  // The upload succeeds after the hiding, so its link is withdrawn and no image appears.
  const Upload late = answerUpload();
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0], late.link);
  EXPECT_EQ(imageChanges, 0);

  model->showCode(device);
  scheduler.runPending();
  model->stopShowingCode();
  answerUpload(Failure{Failure::Kind::server, 500});
  // A failure that arrives after the hiding sets no problem text, since the user no longer waits
  // for that code.
  EXPECT_FALSE(model->pairingProblem());
  EXPECT_EQ(imageChanges, 0);
  // Well past the 120 seconds of a showing, to see that no timer left over starts another upload.
  scheduler.advance(200s);
  EXPECT_TRUE(uploads.empty());
}

// A server failure names its error number. The gone and unavailable kinds share one text about the
// connection, whatever their number.
TEST_F(RelayCodeTest, AFailedUploadEndsTheShowingWithItsProblemText) {
  struct Case {
    Failure failure;
    std::string text;
  };
  const std::string unreachable =
      "Couldn\u2019t reach the server. Check the internet connection, VPN or firewall, then show "
      "the code again.";
  const Case cases[] = {
      {{Failure::Kind::server, 429},
       "The server refused the code (error 429). Wait a minute and show the code again."},
      {{Failure::Kind::gone, 404}, unreachable},
      {{Failure::Kind::unavailable, 0}, unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The first case answers the upload started by the fixture. Each later one answers the upload
    // begun at the end of the case before.
    answerUpload(c.failure);
    EXPECT_EQ(model->pairingProblem(), c.text);
    EXPECT_FALSE(model->shownDeviceID());
    EXPECT_FALSE(model->isPreparingCode());
    EXPECT_TRUE(model->qrImage().isNull());
    model->showCode(device);  // clears it and tries again
    EXPECT_FALSE(model->pairingProblem());
    scheduler.runPending();
  }
}

TEST_F(RelayCodeTest, AnICloudCodeShowsAtOnceEndsTheRelayFlowAndGoesAfter120Seconds) {
  const auto iphone = model->addDevice(RemotePlatform::ios, RemoteTransportKind::icloud);
  ASSERT_TRUE(iphone);
  EXPECT_FALSE(model->isPreparingCode());
  // An iCloud code is one link made from the pairing itself, with no halves and no upload, so it
  // is on screen as soon as addDevice returns.
  EXPECT_EQ(model->shownLink(), pairingURL(iphone->pairing));
  EXPECT_FALSE(model->qrImage().isNull());
  EXPECT_EQ(model->shownDeviceID(), iphone->pairing.id);
  const Upload late = answerUpload();  // the relay flow's upload, after the iCloud code
  EXPECT_EQ(withdrawn, std::vector<OneTimePairingLink>{late.link});
  // The late answer belongs to the ended flow and must not replace the code now shown.
  EXPECT_EQ(model->shownLink(), pairingURL(iphone->pairing));
  scheduler.advance(119s);
  EXPECT_FALSE(model->qrImage().isNull());
  scheduler.advance(1s);
  EXPECT_TRUE(model->qrImage().isNull());
  EXPECT_FALSE(model->shownLink());
}

TEST_F(RelayCodeTest, ARelayCodeWithoutARelayOnlyClearsTheProblem) {
  // Leaves a problem text behind, so that the check after showCode has something to see cleared.
  answerUpload(Failure{Failure::Kind::server, 503});
  setRelay(std::nullopt);
  model->showCode(device);
  EXPECT_FALSE(model->pairingProblem());
  EXPECT_FALSE(model->shownDeviceID());
  // Runs whatever is due, to show that no rotation was scheduled without a relay.
  scheduler.runPending();
  EXPECT_TRUE(uploads.empty());
}

TEST(XorBytesTest, CoversTheShorterLength) {
  // 0xF0 ^ 0xFF = 0x0F and 0x0F ^ 0xFF = 0xF0. The third byte, 0xAA, has no partner and is
  // dropped.
  EXPECT_EQ(xorBytes({0xF0, 0x0F, 0xAA}, {0xFF, 0xFF}), (RemoteBytes{0x0F, 0xF0}));
}

}  // namespace
}  // namespace zembrol
