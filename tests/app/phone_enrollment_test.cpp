/*
 * Tests how a phone's enrollment is confirmed by typing a short code, mainly when the waiting
 * enrollment changes while an alert is open. A request goes into RemoteApprovalModel, whose
 * callback hands it to PhoneEnrollment; on a later scheduler turn that calls the real
 * EnrollmentPrompt, and the answer is settled in the model. The fixture plays the alert from a
 * queue of scripted steps, each able to act on the model before the alert ends. One enrollment
 * waits at a time, so many tests finish by checking that another phone can enroll. The last test
 * drives the actual Qt dialog.
 */
#include "app/phone_enrollment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <deque>

#include "remote/crypto.h"
#include "support/digit_widths.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

namespace zembrol {
namespace {

using Ending = EnrollmentPrompt::Ending;
using testing::ManualClock;
using testing::ManualScheduler;
using namespace std::chrono_literals;

// Makes recognisable keys: one is filled with n, the other with n + 1, so keys(1) holds bytes of 1
// and 2. Equal n gives equal keys, which the test that sends the same keys again relies on.
DeviceKeys keys(std::uint8_t n) { return {RemoteBytes(91, n), RemoteBytes(91, n + 1)}; }

// The handler over a real model and the real prompt; only the alert is played by the test.
class PhoneEnrollmentTest : public ::testing::Test {
 protected:
  // One scripted alert. `during` runs first, as if something happened while the alert was open;
  // then `typed` supplies the field's text. Either may be left empty, which means no event or no
  // text.
  struct Step {
    Ending ending;
    std::function<QString()> typed = {};  // read when the alert ends
    std::function<void()> during = {};
  };

  PhoneEnrollmentTest() {
    // Storage starts with no devices, and each save reports success after copying the list into
    // `saved`.
    RemoteDeviceStorage storage{[] { return std::vector<RemoteDevice>{}; },
                                [this](const std::vector<RemoteDevice>& d) {
                                  saved = d;
                                  return true;
                                },
                                {},
                                {},
                                {}};
    model = std::make_unique<RemoteApprovalModel>(storage, scheduler, clock);
    // Pairing uploads go nowhere and their callback is never called, while the relay address is
    // present and its probe succeeds at once. No test here touches a network.
    model->uploadPairing = [](const RemotePairing&, const OneTimePairingLink&,
                              std::function<void(std::optional<OneTimePairingClient::Failure>)>) {};
    model->cancelPairing = [](const OneTimePairingLink&) {};
    model->relayURL = [] { return std::optional<std::string>("https://relay.example.test"); };
    model->probeRelay = [](const std::string&, std::function<void(bool)> done) { done(true); };
    model->onWillForget = [this](const RemoteDevice& d) { told.push_back(d.pairing.id); };
    // `names` and `ages` grow once per call of the prompt, `alerts` once per alert it shows. The
    // model, scheduler and clock are held by the enrollment, so they are declared before it and
    // outlive it.
    enrollment = std::make_unique<PhoneEnrollment>(
        *model, scheduler, clock,
        [this](const std::string& name, double codeAge,
               const EnrollmentPrompt::ExpectedCodeSource& expected) {
          names.push_back(name);
          ages.push_back(codeAge);
          return EnrollmentPrompt(
                     [this](const EnrollmentPrompt::Alert&) {
                       ++alerts;
                       // With the script used up, an unexpected alert still counts but gets a
                       // default result, so a wrong number shows up in `alerts`.
                       if (steps.empty()) return EnrollmentPrompt::AlertResult{};
                       // The step is taken off the queue before `during` runs, so an alert opened
                       // as a consequence finds the next step at the front.
                       Step step = std::move(steps.front());
                       steps.pop_front();
                       if (step.during) step.during();
                       return EnrollmentPrompt::AlertResult{step.ending,
                                                            step.typed ? step.typed() : QString()};
                     },
                     clock)
              .confirmPhone(name, codeAge, expected);
        });
    model->onEnrollmentRequest = [this](const RemoteApprovalModel::PendingEnrollment& e) {
      enrollment->handleEnrollmentRequest(e);
    };
    phone = *model->addDevice(RemotePlatform::android, std::nullopt);
    other = *model->addDevice(RemotePlatform::ios, RemoteTransportKind::icloud);
    model->showCode(phone);
  }

  // Computes the code the phone would show, from its pairing key and both of its keys. The device
  // and keys are captured by value, so the code can still be typed after the phone has been
  // forgotten.
  std::function<QString()> codeOf(const RemoteDevice& device, const DeviceKeys& k) const {
    return [device, k] {
      return QString::fromStdString(
          RemoteCrypto::shortAuthenticationCode(device.pairing.key, k.deviceKey, k.riskKey));
    };
  }
  // Keeps just the pointer, so pass string literals: the text is read later, when the alert ends.
  std::function<QString()> typed(const char* text) const {
    return [text] { return QString(text); };
  }
  // The phone enrolls and the alert opens on the next turn.
  void enroll(const RemoteDevice& device, const DeviceKeys& k) {
    // The request alone opens no alert; running the scheduler does. A failed ASSERT leaves this
    // helper but not the calling test.
    ASSERT_TRUE(model->requestEnrollment(device.pairing.id, k, "Pixel", RemoteDate(clock.now())));
    scheduler.runPending();
  }
  // Searches by pairing id in the model's current list, because the fixture's `phone` and `other`
  // are copies that don't pick up new keys. Null means the model no longer has the device.
  const RemoteDevice* stored(const RemoteDevice& device) const {
    for (const auto& d : model->devices()) {
      if (d.pairing.id == device.pairing.id) return &d;
    }
    return nullptr;
  }

  ManualClock clock;
  ManualScheduler scheduler{clock};
  std::vector<RemoteDevice> saved;
  std::unique_ptr<RemoteApprovalModel> model;
  std::unique_ptr<PhoneEnrollment> enrollment;
  std::deque<Step> steps;
  std::vector<std::string> names;
  std::vector<double> ages;
  std::vector<std::string> told;
  int alerts = 0;
  RemoteDevice phone;
  RemoteDevice other;
};

TEST_F(PhoneEnrollmentTest, TheRightCodeStoresTheKeysAndHidesThatPhonesCode) {
  // The code was first shown at time zero by the fixture. Showing it again 75.9 s later must not
  // restart its age, so the prompt is expected to receive about 75.9.
  clock.advance(75'900ms);
  model->showCode(*stored(phone));
  steps = {{Ending::allow, codeOf(phone, keys(1))}};
  enroll(phone, keys(1));
  EXPECT_EQ(names, std::vector<std::string>{"Pixel"});
  ASSERT_EQ(ages.size(), 1u);
  EXPECT_NEAR(ages[0], 75.9, 1e-6);
  ASSERT_TRUE(stored(phone));
  EXPECT_EQ(stored(phone)->keys, keys(1));
  EXPECT_EQ(stored(phone)->name, "Android");  // the device keeps its own name
  EXPECT_FALSE(model->pendingEnrollment());
  // This phone's code was the one on screen, so accepting the phone takes it down. The next test
  // covers a different phone's code being shown.
  EXPECT_FALSE(model->shownDeviceID());
}

TEST_F(PhoneEnrollmentTest, AcceptingLeavesAnotherPhonesCodeOnScreen) {
  model->showCode(other);
  steps = {{Ending::allow, codeOf(phone, keys(1))}};
  enroll(phone, keys(1));
  EXPECT_EQ(stored(phone)->keys, keys(1));
  EXPECT_EQ(model->shownDeviceID(), other.pairing.id);
}

TEST_F(PhoneEnrollmentTest, TheOldCodeTypedAfterAReEnrollmentAsksAgainForTheNewerKeys) {
  struct Case {
    const char* name;
    Ending second;  // how the newer keys' own alert ends
    bool stored;    // the new code typed and allowed
  };
  for (const Case& c : {Case{"the new code allowed", Ending::allow, true},
                        Case{"don't allow", Ending::dontAllow, false},
                        Case{"left open", Ending::timedOut, false}}) {
    SCOPED_TRACE(c.name);
    // A refusal or time-out removes the phone, so each case adds its own and restarts the alert
    // count.
    const RemoteDevice fresh = *model->addDevice(RemotePlatform::android, std::nullopt);
    alerts = 0;
    // The first alert opens for keys(1), and keys(2) arrive while it is open. The old code is then
    // typed and allowed, but it vouches for keys that no longer wait, so a second alert must ask
    // about keys(2).
    steps = {{Ending::allow, codeOf(fresh, keys(1)),
              [&] {
                EXPECT_TRUE(model->requestEnrollment(fresh.pairing.id, keys(2), "Pixel",
                                                     RemoteDate(clock.now())));
              }},
             {c.second, c.stored ? codeOf(fresh, keys(2)) : typed("")}};
    enroll(fresh, keys(1));
    scheduler.runPending();
    EXPECT_EQ(alerts, 2);
    EXPECT_FALSE(model->pendingEnrollment());
    if (c.stored) {
      ASSERT_TRUE(stored(fresh));
      EXPECT_EQ(stored(fresh)->keys, keys(2));  // never the older keys
    } else {
      EXPECT_FALSE(stored(fresh));
    }
    // No restart needed: another phone may enroll now.
    EXPECT_TRUE(
        model->requestEnrollment(other.pairing.id, keys(3), "iPhone", RemoteDate(clock.now())));
    // Ends the other phone's enrollment before its alert could open, freeing the single waiting
    // place. The phone is then added again, so the next case starts with a known device under a
    // fresh pairing.
    model->finishEnrollment(false, RemoteDate(clock.now()));
    other = *model->addDevice(RemotePlatform::ios, RemoteTransportKind::icloud);
  }
}

TEST_F(PhoneEnrollmentTest, APhoneForgottenWhileItsAlertIsOpenLeavesNothingWaiting) {
  struct Case {
    const char* name;
    Ending ending;
    bool typedCode;
    bool notifyPhone;
  };
  for (const Case& c : {Case{"don't allow", Ending::dontAllow, false, true},
                        Case{"allow with its code", Ending::allow, true, true},
                        Case{"time-out", Ending::timedOut, false, false}}) {
    SCOPED_TRACE(c.name);
    const RemoteDevice fresh = *model->addDevice(RemotePlatform::android, std::nullopt);
    alerts = 0;
    // The phone is forgotten before the alert's result is returned. Even the right code with
    // "Allow" must then store nothing, since the device it belonged to is gone.
    steps = {{c.ending, c.typedCode ? codeOf(fresh, keys(1)) : typed(""),
              [&] { model->forget(*stored(fresh), c.notifyPhone); }}};
    enroll(fresh, keys(1));
    // Gives any turn still scheduled a chance to run, so the count of 1 also rules out a late
    // second alert.
    scheduler.runPending();
    EXPECT_EQ(alerts, 1);
    EXPECT_FALSE(model->pendingEnrollment());
    EXPECT_FALSE(stored(fresh));
    EXPECT_TRUE(
        model->requestEnrollment(other.pairing.id, keys(3), "iPhone", RemoteDate(clock.now())));
    model->finishEnrollment(false, RemoteDate(clock.now()));
    other = *model->addDevice(RemotePlatform::ios, RemoteTransportKind::icloud);
  }
}

TEST_F(PhoneEnrollmentTest, AWrongCodeAfterAReEnrollmentAsksForTheNewCode) {
  // The typed text is wrong and the keys have changed as well. The attempt must not end the
  // enrollment: the second alert expects the code of keys(2), and those are the keys stored.
  steps = {{Ending::allow, typed("0000"),
            [&] {
              model->requestEnrollment(phone.pairing.id, keys(2), "Pixel", RemoteDate(clock.now()));
            }},
           {Ending::allow, codeOf(phone, keys(2))}};
  enroll(phone, keys(1));
  EXPECT_EQ(alerts, 2);
  EXPECT_EQ(stored(phone)->keys, keys(2));
  EXPECT_FALSE(model->pendingEnrollment());
}

TEST_F(PhoneEnrollmentTest, RefusalsFinishTheEnrollmentWaitingWhenTheAlertEnded) {
  struct Case {
    const char* name;
    Ending ending;
    bool reEnroll;
  };
  for (const Case& c : {Case{"don't allow", Ending::dontAllow, false},
                        Case{"don't allow after a re-enrollment", Ending::dontAllow, true},
                        Case{"time-out", Ending::timedOut, false}}) {
    SCOPED_TRACE(c.name);
    const RemoteDevice fresh = *model->addDevice(RemotePlatform::android, std::nullopt);
    // `told` collects across cases, so it is cleared to let the check below prove exactly one
    // forget notice for this phone.
    told.clear();
    steps = {{c.ending, typed(""), [&] {
                // Here the newer keys are waiting when "Don't allow" comes back. The refusal must
                // cover them too, not just the keys the alert was opened for.
                if (c.reEnroll) {
                  model->requestEnrollment(fresh.pairing.id, keys(2), "Pixel",
                                           RemoteDate(clock.now()));
                }
              }}};
    enroll(fresh, keys(1));
    EXPECT_FALSE(model->pendingEnrollment());
    EXPECT_FALSE(stored(fresh));
    EXPECT_EQ(told, std::vector<std::string>{fresh.pairing.id});
  }
}

TEST_F(PhoneEnrollmentTest, AStaleAlertNeverClearsAnotherPhonesEnrollment) {
  bool otherStillWaiting = false;
  steps = {{Ending::dontAllow, typed(""),
            [&] {
              // The phone's enrollment ends elsewhere and another phone's starts waiting.
              model->finishEnrollment(false, RemoteDate(clock.now()));
              EXPECT_TRUE(model->requestEnrollment(other.pairing.id, keys(5), "iPhone",
                                                   RemoteDate(clock.now())));
            }},
           // The other phone's own alert, after the stale one answered.
           {Ending::allow, codeOf(other, keys(5)), [&] {
              // Recorded while the second alert is open, because by the end of the test the
              // enrollment has been accepted and nothing waits any more.
              otherStillWaiting = model->pendingEnrollment() &&
                                  model->pendingEnrollment()->deviceID == other.pairing.id;
            }}};
  enroll(phone, keys(1));
  EXPECT_EQ(alerts, 2);
  EXPECT_TRUE(otherStillWaiting);
  ASSERT_TRUE(stored(other));
  EXPECT_EQ(stored(other)->keys, keys(5));
}

TEST_F(PhoneEnrollmentTest, TheSameKeysSentAgainAreStillAccepted) {
  // The repeated request carries equal keys, so the code for keys(1) still matches what is waiting
  // and "Allow" goes through.
  steps = {{Ending::allow, codeOf(phone, keys(1)), [&] {
              EXPECT_TRUE(model->requestEnrollment(phone.pairing.id, keys(1), "Pixel",
                                                   RemoteDate(clock.now())));
            }}};
  enroll(phone, keys(1));
  EXPECT_EQ(stored(phone)->keys, keys(1));
}

TEST_F(PhoneEnrollmentTest, AnEnrollmentWhosePhoneIsForgottenBeforeItsAlertAsksNothing) {
  // Calls the model directly instead of enroll(), which would run the scheduler and open the alert
  // before the phone could be forgotten.
  ASSERT_TRUE(
      model->requestEnrollment(phone.pairing.id, keys(1), "Pixel", RemoteDate(clock.now())));
  model->forget(*stored(phone), /*notifyPhone=*/false);
  scheduler.runPending();
  EXPECT_EQ(alerts, 0);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(model->pendingEnrollment());
  EXPECT_TRUE(
      model->requestEnrollment(other.pairing.id, keys(3), "iPhone", RemoteDate(clock.now())));
}

TEST_F(PhoneEnrollmentTest, TheExpectedCodeFollowsTheWaitingKeysOfThatPhoneOnly) {
  EXPECT_FALSE(enrollment->expectedEnrollmentCode(phone.pairing.id));
  ASSERT_TRUE(
      model->requestEnrollment(phone.pairing.id, keys(1), "Pixel", RemoteDate(clock.now())));
  // The scheduler hasn't run, so the enrollment is still waiting and no alert has opened. The code
  // comes with the keys it was computed from, letting a caller tell whether they have changed.
  const auto code = enrollment->expectedEnrollmentCode(phone.pairing.id);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->keys, keys(1));
  EXPECT_EQ(QString::fromStdString(code->code), codeOf(phone, keys(1))());
  EXPECT_FALSE(enrollment->expectedEnrollmentCode(other.pairing.id));
}

// The dialog itself, off screen: typing is filtered, "Allow" answers with the field's text.
TEST(EnrollmentAlertTest, TypingKeepsFourDigitsAndAllowAnswersWithThem) {
  EnrollmentPrompt::Alert alert{"Is this your phone?", "Type the 4 digits", 120s};
  // showEnrollmentAlert blocks until the dialog ends, so the typing is queued first and runs
  // inside the dialog's own event loop. A failed ASSERT leaves just this lambda, and the dialog
  // then stays until its timer closes it.
  QTimer::singleShot(0, [] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_TRUE(dialog);
    auto* field = dialog->findChild<QLineEdit*>("codeField");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->placeholderText(), "0000");
    EXPECT_TRUE(testing::digitsOfEqualWidth(field->font()));
    // The system font is required only when its digits are already equally wide; otherwise the
    // field may use another family.
    if (testing::digitsOfEqualWidth(QApplication::font())) {
      EXPECT_EQ(field->font().family(), QApplication::font().family()) << "the system font";
    }
    // Letters and the hyphen are dropped, leaving 1, 2, 3 and 4; the field is then full, so 5 and
    // 6 are ignored.
    QTest::keyClicks(field, "12ab3-456");
    EXPECT_EQ(field->text(), "1234");
    dialog->findChild<QPushButton*>("allow")->click();
  });
  const auto result = showEnrollmentAlert(alert);
  EXPECT_EQ(result.ending, Ending::allow);
  EXPECT_EQ(result.typed, "1234");

  QTimer::singleShot(0, [] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_TRUE(dialog);
    dialog->findChild<QPushButton*>("dontAllow")->click();
  });
  EXPECT_EQ(showEnrollmentAlert(alert).ending, Ending::dontAllow);

  // Its own timer ends it (given no time left here; the prompt never gives less than 1 s).
  alert.closeAfter = 0ms;
  EXPECT_EQ(showEnrollmentAlert(alert).ending, Ending::timedOut);
}

}  // namespace
}  // namespace zembrol
