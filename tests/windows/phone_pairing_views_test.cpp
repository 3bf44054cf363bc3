// The Phones tab and the guide's phone step off screen, over the real pairing model: what they
// let the user change, what they say, and a pairing end to end against an HTTPS relay of our
// own, its QR code read back from a grab of the view.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <deque>
#include <set>

#include "platform/http_client.h"
#include "support/event_loop_wait.h"
#include "support/phone_simulator.h"
#include "support/qr_reader.h"
#include "support/test_relay.h"
#include "windows/onboarding_view.h"
#include "windows/phone_pairing_widgets.h"
#include "windows/phones_tab.h"
#include "windows/setup_fixture.h"
#include "windows/setup_widgets.h"

namespace zembrol {
namespace {

using Step = MacOnboardingView::Step;
using testing::scanQR;

// Builds a device record directly, without running a pairing, so a test can fill the model's list
// through setDevices(). The name follows the platform, and the keys stay unset unless `enrolled`
// is true.
RemoteDevice phone(RemotePlatform platform, const std::string& id, bool enrolled = false) {
  RemoteDevice device;
  device.pairing = {id, RemoteBytes(32, 0x11)};
  device.platform = platform;
  device.transport = RemoteTransportKind::relay;
  device.name = platform == RemotePlatform::ios ? "iPhone" : "Android";
  // Presence of keys is what matters to the views: a row whose device has none carries the warning
  // that it is not protected by keys yet.
  if (enrolled) device.keys = DeviceKeys{RemoteBytes(65, 4), RemoteBytes(65, 4)};
  return device;
}

// Relay phones pair through the relay address of the settings, as in the application.
void pairThroughSettings(RemoteApprovalModel& model, ZembrolSettings& settings) {
  // The lambda holds a reference, not a copy, so a model wired once sees each later change of the
  // address; `settings` must therefore outlive the model's use of it. An address that cannot be
  // used arrives as nullopt, not as an empty string.
  model.relayURL = [&settings]() -> std::optional<std::string> {
    const auto url = settings.relayURL();
    if (!url) return std::nullopt;
    return url->toString(QUrl::FullyEncoded).toStdString();
  };
  // Judges the stored text rather than the parsed URL, so there is still something to explain when
  // settings.relayURL() yields nothing.
  model.relayProblem = [&settings] {
    return ZembrolSettings::relayAddressProblem(settings.relayURLString());
  };
}

// Some pixel of the widget's own drawing is mostly `color`.
bool drawsIn(QWidget* widget, const QColor& color) {
  // grab() renders the widget into memory, so this works without a real screen.
  const QImage image = widget->grab().toImage();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      // The tolerance is per channel and exclusive: a wanted value of 200 accepts 161 to 239. That
      // leaves room for text smoothing, which blends the edges of letters with the background. One
      // matching pixel is enough.
      if (std::abs(pixel.red() - color.red()) < 40 &&
          std::abs(pixel.green() - color.green()) < 40 &&
          std::abs(pixel.blue() - color.blue()) < 40) {
        return true;
      }
    }
  }
  return false;
}

// Reads the colour the label is set to use, not what it paints. That suits views that are not
// shown; drawsIn() checks the painted result.
QColor textColor(const QLabel* label) { return label->palette().color(QPalette::WindowText); }

// Joins the tab and the guide to the settings, model and recorded writes inherited from
// SetupFixture. Both views work on the same `devices` model, so what one button does there can be
// checked in the other view as well.
class PhoneViewsTest : public testing::SetupFixture {
 protected:
  PhoneViewsTest() {
    pairThroughSettings(devices, settings);
    settings.setRelayURLString("");  // no relay unless a test sets one
  }

  // Builds the guide on first use and then returns the same one for the rest of the test. Later
  // calls therefore check that an existing guide follows the model, not that a new one starts out
  // right.
  MacOnboardingView& guide() {
    if (!m_guide) {
      m_guide = std::make_unique<MacOnboardingView>(
          manager(), settings, devices, environment(), 3, [] {}, [] {});
    }
    return *m_guide;
  }

  // How often "remote.enabled" was written, and with which values.
  std::vector<bool> remoteEnabledWrites() const {
    // Keeps order and repeats, so a second write of an unchanged value shows up as {true, true}.
    // An empty result means the key was not touched at all, which is stronger than the setting
    // merely being off.
    std::vector<bool> values;
    for (const auto& [key, value] : defaults.writes()) {
      if (key == "remote.enabled") values.push_back(std::get<bool>(value));
    }
    return values;
  }

 private:
  // As a member of the derived class it is destroyed before the inherited settings and model it
  // was given references to.
  std::unique_ptr<MacOnboardingView> m_guide;
};

// The switch depends on there being a phone, and the picker depends on the switch being on. The
// tab is built before any phone exists, so each later expectation also proves that it reacts to
// changes.
TEST_F(PhoneViewsTest, TheSwitchNeedsAPhoneAndThePickerFollowsTheSwitch) {
  PhonesTab tab(devices, settings);
  // The tab is not shown here, so isVisible() would be false for all its children.
  // isVisibleTo(&tab) asks whether the text would appear once the tab does.
  EXPECT_TRUE(tab.emptyText()->isVisibleTo(&tab));
  EXPECT_EQ(tab.emptyText()->text(), "No phones paired yet.");
  EXPECT_TRUE(tab.rows().empty());
  EXPECT_FALSE(tab.enabledSwitch()->isEnabled());
  // Qt ignores click() on a disabled button, so neither the setting nor the recorded writes may
  // change.
  tab.enabledSwitch()->click();
  EXPECT_FALSE(settings.remoteApprovalEnabled());
  EXPECT_TRUE(remoteEnabledWrites().empty());
  EXPECT_FALSE(tab.escalationPicker()->isEnabled());

  devices.setDevices({phone(RemotePlatform::android, "A")});
  EXPECT_FALSE(tab.emptyText()->isVisibleTo(&tab));
  ASSERT_EQ(tab.rows().size(), 1u);
  ASSERT_TRUE(tab.enabledSwitch()->isEnabled());
  // A phone alone does not open the picker: the switch is still off at this point.
  EXPECT_FALSE(tab.escalationPicker()->isEnabled());
  const int changesBefore = settingsChanges;
  tab.enabledSwitch()->click();
  EXPECT_EQ(remoteEnabledWrites(), std::vector<bool>{true});
  // Exactly one notification for one click; a higher count would mean the tab answers its own
  // change with another write.
  EXPECT_EQ(settingsChanges, changesBefore + 1);
  EXPECT_TRUE(tab.escalationPicker()->isEnabled());

  // Turned off elsewhere: the tab follows.
  settings.setRemoteApprovalEnabled(false);
  EXPECT_FALSE(tab.enabledSwitch()->isChecked());
  EXPECT_FALSE(tab.escalationPicker()->isEnabled());
}

// Checks text and stored value of each option together, so reordering the list without its values
// fails.
TEST_F(PhoneViewsTest, TheEscalationPickerWritesExactlyItsFiveValues) {
  devices.setDevices({phone(RemotePlatform::ios, "I")});
  settings.setRemoteApprovalEnabled(true);
  PhonesTab tab(devices, settings);
  QComboBox* picker = tab.escalationPicker();
  EXPECT_EQ(picker->currentIndex(), 2) << "30 seconds by default";
  const std::vector<std::pair<QString, double>> options{{"Immediately", 0},
                                                        {"15 seconds", 15},
                                                        {"30 seconds", 30},
                                                        {"1 minute", 60},
                                                        {"2 minutes", 120}};
  ASSERT_EQ(picker->count(), static_cast<int>(options.size()));
  // The order matters: the picker starts at index 2, and a combo box signals only a real change of
  // index. Beginning with 4 and ending with 2 makes each step a change and so a write; starting
  // with 2 would write nothing.
  for (int i : {4, 0, 3, 1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(picker->itemText(i), options[i].first);
    picker->setCurrentIndex(i);
    const auto writes = defaults.writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().first, "remote.escalationSeconds");
    // The value has to be stored as a double: std::get throws for any other type in the variant.
    // Index 3, for example, must give 60.0.
    EXPECT_EQ(std::get<double>(writes.back().second), options[i].second);
  }
  // A value of no option shows none and is kept.
  const auto writes = defaults.writes().size();
  settings.setRemoteEscalationSeconds(45);
  // 45 lies between the options 30 and 60, so nothing is selected. The single extra write is the
  // one made by the setter; clearing the selection must not write a value back over it.
  EXPECT_EQ(picker->currentIndex(), -1);
  EXPECT_EQ(defaults.writes().size(), writes + 1);
  EXPECT_EQ(settings.remoteEscalationSeconds(), 45);
}

// The tab's first button changes its title only once an iPhone is in the list, while the guide
// keeps one title and shows a count of all phones instead.
TEST_F(PhoneViewsTest, TheFirstButtonNamesAnotherIPhoneOnlyOnTheTabAndTheGuideCountsPhones) {
  struct Case {
    std::vector<RemoteDevice> devices;
    QString tabTitle;
    QString count;  // empty: no count shown
  };
  const std::vector<Case> cases{
      {{}, "Pair iPhone…", ""},
      {{phone(RemotePlatform::android, "A")}, "Pair iPhone…", "1 phone paired"},
      {{phone(RemotePlatform::android, "A"), phone(RemotePlatform::android, "B")},
       "Pair iPhone…",
       "2 phones paired"},
      {{phone(RemotePlatform::android, "A"), phone(RemotePlatform::ios, "I"),
        phone(RemotePlatform::android, "B")},
       "Pair another iPhone…",
       "3 phones paired"},
  };
  PhonesTab tab(devices, settings);
  // The tab and the guide live through all cases, so each setDevices() call has to update titles,
  // count and rows in place. Two Android phones keep "Pair iPhone…"; adding the iPhone switches
  // the tab's title.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count.toStdString());
    devices.setDevices(c.devices);
    EXPECT_EQ(tab.pairIPhoneButton()->text(), c.tabTitle);
    EXPECT_EQ(tab.pairAndroidButton()->text(), "Pair Android…");
    EXPECT_EQ(guide().pairIPhoneButton()->text(), "Pair iPhone…");
    EXPECT_EQ(guide().pairAndroidButton()->text(), "Pair Android…");
    // isHidden() looks at the widget's own hidden state, so it gives an answer although the guide
    // is not shown.
    EXPECT_EQ(guide().pairedCount()->isHidden(), c.count.isEmpty());
    if (!c.count.isEmpty()) {
      EXPECT_EQ(guide().pairedCountText()->text(), c.count);
    }
    EXPECT_EQ(tab.rows().size(), c.devices.size());
  }
  // Each row: its symbol, name and platform, in list order.
  ASSERT_EQ(tab.rows().size(), 3u);
  EXPECT_EQ(tab.rows()[1]->symbol()->symbol(), InspectorSymbol::iphone);
  EXPECT_EQ(tab.rows()[2]->symbol()->symbol(), InspectorSymbol::smartphone);
  EXPECT_EQ(tab.rows()[1]->platform()->text(), "iPhone");
  EXPECT_EQ(tab.rows()[2]->platform()->text(), "Android");
  EXPECT_EQ(tab.rows()[0]->device().pairing.id, "A");
}

// Runs once with phone approvals off and once with them on, because a failed pairing must leave
// the setting as it found it, in either state.
TEST_F(PhoneViewsTest, WithoutARelayNeitherViewPairsAnything) {
  for (const bool wasOn : {false, true}) {
    SCOPED_TRACE(wasOn);
    if (wasOn) settings.setRemoteApprovalEnabled(true);
    // Taken after the switch was set, so that the write made by the setup is not counted against
    // the buttons.
    const auto writes = defaults.writes().size();
    PhonesTab tab(devices, settings);
    for (QPushButton* button : {tab.pairIPhoneButton(), tab.pairAndroidButton(),
                                guide().pairIPhoneButton(), guide().pairAndroidButton()}) {
      // All four buttons act on the same model, whose problem both code blocks then show.
      button->click();
    }
    EXPECT_TRUE(devices.devices().empty());
    EXPECT_EQ(defaults.writes().size(), writes);
    EXPECT_EQ(settings.remoteApprovalEnabled(), wasOn);
    // Each says that no relay is set and where to set one.
    for (PairingCodeBlock* block : {tab.codeBlock(), guide().codeBlock()}) {
      EXPECT_FALSE(block->isHidden());
      EXPECT_FALSE(block->problem()->isHidden());
      EXPECT_EQ(block->problem()->text().toStdString(), RemoteApprovalModel::kNoRelayProblem);
      // The block is visible only to carry the problem; the area for the code stays hidden because
      // there is nothing to scan.
      EXPECT_TRUE(block->code()->isHidden());
    }
    EXPECT_TRUE(tab.emptyText()->isVisibleTo(&tab));
  }
}

// Settings › Phones › Relay server, where the no-relay problem sends the user.
TEST_F(PhoneViewsTest, TheRelayFieldSetsWherePhonesPair) {
  PhonesTab tab(devices, settings);
  ASSERT_NE(tab.relayField(), nullptr);
  EXPECT_TRUE(tab.relayField()->text().isEmpty());
  tab.relayField()->setText(" https://relay.example.test ");
  // setText() does not emit editingFinished, the signal on which the address is stored, so it is
  // sent by hand. The spaces around the address must be gone from the stored value.
  emit tab.relayField()->editingFinished();
  EXPECT_EQ(settings.relayURLString(), "https://relay.example.test");
  // Asks through the function wired by pairThroughSettings(), which shows that the model sees the
  // new address without being wired again.
  ASSERT_TRUE(devices.relayURL());
  settings.setRelayURLString(std::string(ZembrolSettings::kDefaultRelayURL));
  EXPECT_TRUE(tab.relayField()->text().isEmpty()) << "the built-in stand-in is no address";
  settings.setRelayURLString("https://other.example.test");
  EXPECT_EQ(tab.relayField()->text(), "https://other.example.test");
}

// An address the relay cannot be reached at is refused beside the field as it is typed, and
// pairing then says what is wrong with it rather than that no relay is set.
TEST_F(PhoneViewsTest, TheRelayFieldSaysAtOnceWhyAnAddressIsRefused) {
  // Feedback while typing and storing on leaving the field are two separate paths, and both are
  // checked: the first needs no stored value, the second must not store a refused one.
  PhonesTab tab(devices, settings);
  tab.resize(640, 900);
  // Shown for real, because isVisible() is true only when the window itself is visible.
  tab.show();
  QLabel* refusal = tab.relayProblem();
  ASSERT_NE(refusal, nullptr);
  EXPECT_FALSE(refusal->isVisible());

  struct Case {
    QString typed;
    std::optional<std::string> reason;  // a piece of what is said; none: accepted
  };
  // Refused addresses come first and accepted ones after them, so the message has to disappear
  // again as well as appear. An empty field counts as accepted: it means no relay, not a wrong
  // one.
  const Case cases[] = {
      {"relay.example.com", "https://relay.example.com"},
      {"http://relay.example.com", "only over https"},
      {"HTTPS://relay.example.com", std::nullopt},
      {"https://relay.example.com/r", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // setText() emits textChanged but not editingFinished, so only the check made while typing
    // runs here.
    tab.relayField()->setText(c.typed);  // typed, not yet left
    EXPECT_EQ(refusal->isVisible(), c.reason.has_value()) << c.typed.toStdString();
    if (c.reason) {
      EXPECT_NE(refusal->text().toStdString().find(*c.reason), std::string::npos)
          << refusal->text().toStdString();
    }
  }

  // A refused address is not stored, and pairing says what is wrong with it, with either button.
  tab.relayField()->setText("http://relay.example.com");
  emit tab.relayField()->editingFinished();
  // Still the empty address set by the fixture's constructor.
  EXPECT_EQ(settings.relayURLString(), "");
  EXPECT_FALSE(devices.relayURL());
  for (QPushButton* pair : {tab.pairAndroidButton(), tab.pairIPhoneButton()}) {
    pair->click();
    EXPECT_TRUE(devices.devices().empty());
    const std::string said = tab.codeBlock()->problem()->text().toStdString();
    // rfind(text, 0) == 0 tests for a prefix: the general sentence comes first and the particular
    // reason follows it, which the next expectation looks for.
    EXPECT_EQ(said.rfind(RemoteApprovalModel::kRefusedRelayProblem, 0), 0u)
        << pair->text().toStdString() << ": " << said;
    EXPECT_NE(said.find("only over https"), std::string::npos) << said;
  }
  EXPECT_TRUE(refusal->isVisible());

  // The scheme in capitals is an address like any other.
  tab.relayField()->setText("HTTPS://relay.example.com");
  emit tab.relayField()->editingFinished();
  EXPECT_FALSE(refusal->isVisible());
  ASSERT_TRUE(devices.relayURL());
  // The typed scheme was in capitals, but the model gets the address through QUrl, which puts
  // schemes in lower case.
  EXPECT_EQ(*devices.relayURL(), "https://relay.example.com");
}

// After a refused address, typing another takes the stale pairing problem away at the first
// key, and only an address that can be used reaches defaults.json; a later change of another
// setting leaves what the user typed in the field.
TEST_F(PhoneViewsTest, ARefusedRelayAddressIsNeverStoredAndItsProblemGoesWithIt) {
  settings.setRelayURLString("https://old.example.test");
  // Marks where the writes of this test's typing begin, so that the old address stored by the
  // setup is left out of the final count.
  const std::size_t before = defaults.writes().size();
  PhonesTab tab(devices, settings);
  tab.resize(640, 900);
  tab.show();
  // The typing below depends on focus: Return and leaving the field are what finish an edit, and a
  // widget gets focus only in an active window. The events are processed so that the change of
  // focus has taken effect before the first key.
  QApplication::setActiveWindow(&tab);
  QLineEdit* field = tab.relayField();
  field->setFocus();
  QApplication::processEvents();
  // Selects the old address so that typing replaces it instead of adding to it.
  field->selectAll();
  QTest::keyClicks(field, "http://relay.example.com");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(settings.relayURLString(), "https://old.example.test");
  EXPECT_TRUE(tab.relayProblem()->isVisible());

  tab.pairAndroidButton()->click();
  QLabel* problem = tab.codeBlock()->problem();
  ASSERT_TRUE(problem->isVisible());
  EXPECT_EQ(problem->text().toStdString().rfind(RemoteApprovalModel::kRefusedRelayProblem, 0), 0u);
  EXPECT_TRUE(devices.devices().empty()) << "nothing paired through the older address";

  // Another setting's change does not put the stored address back over the typed one.
  field->clearFocus();
  settings.setRemoteEscalationSeconds(60);
  // The field has lost focus by now, so the text cannot be surviving just because the user is
  // still editing. Changing the escalation time must not refresh the field from the stored
  // address.
  EXPECT_EQ(field->text(), "http://relay.example.com");

  field->setFocus();
  QApplication::processEvents();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_H);
  EXPECT_FALSE(problem->isVisible()) << problem->text().toStdString();
  EXPECT_FALSE(tab.codeBlock()->problem()->isVisibleTo(&tab));
  QTest::keyClicks(field, "ttps://relay.example.com");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(settings.relayURLString(), "https://relay.example.com");
  EXPECT_FALSE(tab.relayProblem()->isVisible());
  std::vector<std::string> stored;
  const auto writes = defaults.writes();
  // Looks only at writes made after `before`. The result must hold the finished address once, with
  // neither the refused one nor a half-typed "h" among them.
  for (std::size_t i = before; i < writes.size(); ++i) {
    const auto& [key, value] = writes[i];
    if (key == "remote.relayURL") stored.push_back(std::get<std::string>(value));
  }
  EXPECT_EQ(stored, std::vector<std::string>{"https://relay.example.com"});
}

TEST_F(PhoneViewsTest, WithoutAKeyringAPairButtonAddsNothingAndSaysSoInRed) {
  // An address that passes the relay check is needed here; without one, pairing would stop at the
  // no-relay problem and not get as far as the keyring.
  settings.setRelayURLString("https://127.0.0.1:9/r");  // never reached: refused before
  secrets.unavailable = true;
  PhonesTab tab(devices, settings);
  tab.resize(640, 900);
  tab.show();
  tab.pairIPhoneButton()->click();
  EXPECT_TRUE(devices.devices().empty());
  EXPECT_TRUE(remoteEnabledWrites().empty());
  QLabel* problem = tab.codeBlock()->problem();
  ASSERT_TRUE(problem->isVisible());
  EXPECT_EQ(problem->text().toStdString(), RemoteApprovalModel::kNoKeyringProblem);
  EXPECT_EQ(textColor(problem), setupcolors::red());
  // The palette check above says which colour is set; this one confirms that red really reaches
  // the pixels.
  EXPECT_TRUE(drawsIn(problem, setupcolors::red()));
  EXPECT_TRUE(tab.codeBlock()->preparing()->isHidden());

  guide().pairAndroidButton()->click();
  EXPECT_TRUE(devices.devices().empty());
  // The guide is not shown, so its block is checked by text and hidden state. Its wording must be
  // the same as the tab's.
  EXPECT_EQ(guide().codeBlock()->problem()->text(), problem->text());
  EXPECT_FALSE(guide().codeBlock()->problem()->isHidden());
  EXPECT_EQ(textColor(guide().codeBlock()->problem()), setupcolors::red());
}

// The first phone has no keys and the second has them, so one list covers a row with the warning
// and a row without.
TEST_F(PhoneViewsTest, KeyWarningsAndNotesSayWhatIsTrueHere) {
  devices.setDevices({phone(RemotePlatform::ios, "I"), phone(RemotePlatform::android, "A", true)});
  PhonesTab tab(devices, settings);
  ASSERT_EQ(tab.rows().size(), 2u);
  ASSERT_NE(tab.rows()[0]->keyWarning(), nullptr);
  EXPECT_EQ(tab.rows()[0]->keyWarning()->text(),
            "Not protected by keys yet. Open Zembrol on the phone, or connect it again.");
  EXPECT_EQ(textColor(tab.rows()[0]->keyWarning()), setupcolors::orange());
  // For an enrolled phone the row has no warning label at all, rather than a hidden one, so
  // callers of keyWarning() must check for null.
  EXPECT_EQ(tab.rows()[1]->keyWarning(), nullptr);
  EXPECT_EQ(tab.note()->text(),
            "Requests are end-to-end encrypted with a key that stays in your keyring and on your "
            "phone. Risky (red) requests need Face ID or a fingerprint on the phone and never "
            "offer Allow Session.");
  EXPECT_EQ(guide().phoneNote()->text(),
            "A window will ask on this computer whether the phone is yours. You can pair phones "
            "later in Settings › Phones.");
}

// The same views against an HTTPS relay of our own on 127.0.0.1, which the pairing model's
// client trusts.
class PhonePairingRelayTest : public PhoneViewsTest {
 protected:
  // The members are constructed before this body runs, so the relay already has its address. The
  // settings lose the empty address set by the base class, and `remote` is wired to them just as
  // `devices` was.
  PhonePairingRelayTest() {
    settings.setRelayURLString(relay.url());
    pairThroughSettings(remote, settings);
  }
  // Withdrawing a code can start a request. The condition is constantly false, so the event loop
  // runs for the full 50 ms and gives that request time to leave while the client and the relay
  // still exist.
  ~PhonePairingRelayTest() override {
    remote.stopShowingCode();
    testing::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
  }

  // Static because it runs in the initializer of `http`, before the object is complete; it needs
  // only the relay. If the certificate cannot be read it returns nullopt, and the client is then
  // built without this configuration.
  static std::optional<QSslConfiguration> trusting(const testing::TestRelay& relay) {
    QFile pem(QString::fromStdString(relay.certificateFile()));
    if (!pem.open(QIODevice::ReadOnly)) return std::nullopt;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the list of authorities instead of adding to it, so a client with this
    // configuration accepts only certificates that lead to the relay's own.
    tls.setCaCertificates(QSslCertificate::fromData(pem.readAll()));
    return tls;
  }

  // Lets the first upload of the code on screen finish.
  bool codeUploaded() {
    // The scheduler moves only when told to, so it is run once to start the upload and again on
    // each check, since replies may schedule further work. The result says that preparing has
    // ended, not that it succeeded: callers look at pairingProblem() for that.
    scheduler.runPending();
    return testing::processEventsUntil([&] {
      scheduler.runPending();
      return !remote.isPreparingCode();
    });
  }

  // The one QR code readable in a grab of `view`.
  std::string readCode(QWidget* view) {
    // Gives an empty string for no code and also for several, so a comparison with the shown link
    // fails in both cases.
    const auto codes = scanQR(view->grab().toImage());
    return codes.size() == 1 ? codes.front() : std::string();
  }

  // The order of these members is needed: `http` reads the relay's certificate, and `remote` uses
  // both the secret store and `http`. Destruction runs the other way round, so the model goes
  // before what it depends on.
  testing::TestRelay relay{testing::TestRelay::Options{true, ""}};
  HttpClient http{trusting(relay)};
  InMemorySecretStore relaySecrets;
  RemoteApprovalModel remote{RemoteDeviceStorage::over(relaySecrets), scheduler, clock, &http};
};

// Follows one tab through the whole life of two phones: pair, show, move, hide and forget. Rows
// are fetched again through tab.rows() for each step, so no step relies on a row widget surviving
// a change of the list.
TEST_F(PhonePairingRelayTest, TheTabPairsShowsAndMovesTheCodeAndForgetsPhones) {
  PhonesTab tab(remote, settings);
  tab.resize(640, 1400);
  tab.show();

  const int changesBefore = settingsChanges;
  tab.pairIPhoneButton()->click();
  // The relay is asked to answer before the keyring keeps the phone.
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return remote.devices().size() == 1 || remote.pairingProblem(); }));
  // The wait also ends when a problem is reported, so this line is what tells a stored phone from
  // a failed pairing.
  ASSERT_EQ(remote.devices().size(), 1u);
  // A copy, because the list changes when the Android phone is added; its id is compared further
  // down.
  const RemoteDevice iPhone = remote.devices()[0];
  EXPECT_EQ(iPhone.platform, RemotePlatform::ios);
  EXPECT_EQ(iPhone.transport, RemoteTransportKind::relay);
  // Phone approvals are turned on as soon as the phone is stored, while its code is still being
  // prepared.
  EXPECT_EQ(remoteEnabledWrites(), std::vector<bool>{true});
  EXPECT_EQ(settingsChanges, changesBefore + 1);
  EXPECT_TRUE(tab.codeBlock()->preparing()->isVisible());
  auto* spinner = tab.codeBlock()->preparing()->findChild<SymbolLabel*>();
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isTurning()) << "\"Preparing code…\" turns its spinner";
  EXPECT_TRUE(tab.codeBlock()->code()->isHidden());
  ASSERT_EQ(tab.rows().size(), 1u);
  EXPECT_EQ(tab.rows()[0]->codeButton()->text(), "Hide code");
  EXPECT_EQ(tab.pairIPhoneButton()->text(), "Pair another iPhone…");
  EXPECT_TRUE(tab.enabledSwitch()->isChecked());
  EXPECT_TRUE(tab.enabledSwitch()->isEnabled());

  ASSERT_TRUE(codeUploaded());
  EXPECT_FALSE(remote.pairingProblem());
  EXPECT_TRUE(tab.codeBlock()->preparing()->isHidden());
  EXPECT_FALSE(spinner->isTurning()) << "hidden, it stops";
  ASSERT_TRUE(tab.codeBlock()->code()->isVisible());
  EXPECT_EQ(tab.codeBlock()->codeImage()->size(), QSize(200, 200));
  // Scaled without smoothing: every pixel is a module's black or white, never a blend.
  const QImage drawn = tab.codeBlock()->codeImage()->pixmap().toImage();
  ASSERT_FALSE(drawn.isNull());
  // Collects the distinct colours of the whole image. Alpha is forced to opaque so that only red,
  // green and blue count; a single grey from smoothing would add a third entry.
  std::set<QRgb> shades;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x) shades.insert(drawn.pixel(x, y) | 0xFF000000u);
  }
  EXPECT_EQ(shades, (std::set<QRgb>{0xFF000000u, 0xFFFFFFFFu}));
  EXPECT_EQ(tab.codeBlock()->hideButton()->text(), "Hide code");
  QLabel* caption = tab.codeBlock()->caption();
  EXPECT_GT(caption->width(), 400);
  // heightForWidth() is the height the wrapped text needs at this width, so a smaller label would
  // cut off its last line.
  EXPECT_GE(caption->height(), caption->heightForWidth(caption->width()));
  const std::string link = readCode(&tab);
  EXPECT_EQ(link.rfind("zembrol://pair?v=4&", 0), 0u) << link;
  // Read from the picture and compared with the model's link, so drawing, scaling and content are
  // checked in one go.
  EXPECT_EQ(link, *remote.shownLink());

  // Already on: pairing writes it again and tells the application.
  tab.pairAndroidButton()->click();
  // The relay is asked to answer before the keyring keeps the phone.
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return remote.devices().size() == 2 || remote.pairingProblem(); }));
  ASSERT_EQ(remote.devices().size(), 2u);
  EXPECT_EQ(remoteEnabledWrites(), (std::vector<bool>{true, true}));
  EXPECT_EQ(settingsChanges, changesBefore + 2);
  ASSERT_EQ(tab.rows().size(), 2u);
  // Pairing the second phone moves the code to it by itself: only one row at a time says "Hide
  // code".
  EXPECT_EQ(tab.rows()[0]->codeButton()->text(), "Show code");
  EXPECT_EQ(tab.rows()[1]->codeButton()->text(), "Hide code");
  ASSERT_TRUE(codeUploaded());

  // "Show code" on the iPhone's row moves the code there.
  tab.rows()[0]->codeButton()->click();
  EXPECT_EQ(remote.shownDeviceID(), iPhone.pairing.id);
  EXPECT_EQ(tab.rows()[0]->codeButton()->text(), "Hide code");
  EXPECT_EQ(tab.rows()[1]->codeButton()->text(), "Show code");
  ASSERT_TRUE(codeUploaded());
  // readCode() wants exactly one code in the grab, so this also shows that the Android phone's
  // code is gone.
  EXPECT_EQ(readCode(&tab), *remote.shownLink());

  // "Hide code" on the row takes the code away; the block's own button too.
  tab.rows()[0]->codeButton()->click();
  EXPECT_FALSE(remote.shownDeviceID());
  EXPECT_TRUE(tab.codeBlock()->code()->isHidden());
  EXPECT_EQ(tab.rows()[0]->codeButton()->text(), "Show code");
  tab.rows()[1]->codeButton()->click();
  ASSERT_TRUE(codeUploaded());
  tab.codeBlock()->hideButton()->click();
  EXPECT_FALSE(remote.shownDeviceID());
  // With neither a code nor a problem left to show, the whole block goes, not only the picture.
  EXPECT_TRUE(tab.codeBlock()->isHidden());

  // Forgetting the phone on screen takes its code away; the last one turns remote approval off.
  tab.rows()[1]->codeButton()->click();
  ASSERT_TRUE(codeUploaded());
  // The phone is forgotten while its own code is on screen, so the code has to go along with the
  // row.
  tab.rows()[1]->forgetButton()->click();
  ASSERT_EQ(remote.devices().size(), 1u);
  EXPECT_TRUE(remote.qrImage().isNull());
  EXPECT_TRUE(tab.codeBlock()->code()->isHidden());
  // One phone is left, so approvals stay on; the false that ends the list of writes below comes
  // only with the last phone.
  EXPECT_TRUE(settings.remoteApprovalEnabled());
  ASSERT_EQ(tab.rows().size(), 1u);
  tab.rows()[0]->forgetButton()->click();
  EXPECT_TRUE(remote.devices().empty());
  EXPECT_EQ(remoteEnabledWrites(), (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(tab.enabledSwitch()->isChecked());
  EXPECT_FALSE(tab.enabledSwitch()->isEnabled());
  EXPECT_FALSE(tab.escalationPicker()->isEnabled());
  EXPECT_TRUE(tab.emptyText()->isVisible());
}

// Takes one phone from paired to enrolled and then makes the relay refuse its next code, which
// covers the two coloured messages of the tab as they are painted.
TEST_F(PhonePairingRelayTest, AnEnrolledPhoneLosesItsWarningAndARefusedUploadShowsWhyInRed) {
  PhonesTab tab(remote, settings);
  tab.resize(640, 1400);
  tab.show();
  tab.pairAndroidButton()->click();
  // The relay is asked to answer before the keyring keeps the phone.
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return !remote.devices().empty() || remote.pairingProblem(); }));
  ASSERT_TRUE(codeUploaded());
  ASSERT_EQ(tab.rows().size(), 1u);
  ASSERT_NE(tab.rows()[0]->keyWarning(), nullptr);
  EXPECT_TRUE(drawsIn(tab.rows()[0]->keyWarning(), setupcolors::orange()));

  const RemotePairing pairing = remote.devices()[0].pairing;
  const testing::PhoneSimulator simulator(pairing);
  const RemoteDate now(clock.now());
  // Enrollment takes two steps: the phone's request with its keys, then the answer on this
  // computer, given here as true. The row loses its warning after the second.
  ASSERT_TRUE(remote.requestEnrollment(pairing.id, simulator.keys(), "Pixel", now));
  remote.finishEnrollment(true, now);
  ASSERT_EQ(tab.rows().size(), 1u);
  EXPECT_EQ(tab.rows()[0]->keyWarning(), nullptr);

  // Enough refusals that withdrawing the code on screen cannot use them all up.
  relay.fail(testing::TestRelay::Route::pair, testing::TestRelay::Fault::status, 3, 429);
  remote.stopShowingCode();
  // Asking for the code again after hiding it starts a new upload, which meets the refusals set up
  // above.
  tab.rows()[0]->codeButton()->click();
  scheduler.runPending();
  ASSERT_TRUE(testing::processEventsUntil([&] { return remote.pairingProblem().has_value(); }));
  QLabel* problem = tab.codeBlock()->problem();
  ASSERT_TRUE(problem->isVisible());
  EXPECT_EQ(problem->text().toStdString(), *remote.pairingProblem());
  EXPECT_TRUE(drawsIn(problem, setupcolors::red()));
  EXPECT_TRUE(tab.codeBlock()->preparing()->isHidden());
  EXPECT_TRUE(tab.codeBlock()->code()->isHidden());
}

TEST_F(PhonePairingRelayTest, TheGuidePairsAndShowsTheCodeWithoutAHideButton) {
  // Built here because guide() works on `devices`, the model that is not connected to the relay;
  // this one gets `remote`.
  MacOnboardingView view(
      manager(), settings, remote, environment(), 3, [] {}, [] {});
  view.show();
  ASSERT_EQ(view.step(), Step::phone);
  EXPECT_EQ(view.primaryButton()->text(), "Skip for now");
  view.pairIPhoneButton()->click();
  // The relay is asked to answer before the keyring keeps the phone.
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return remote.devices().size() == 1 || remote.pairingProblem(); }));
  ASSERT_EQ(remote.devices().size(), 1u);
  EXPECT_EQ(remoteEnabledWrites(), std::vector<bool>{true});
  EXPECT_TRUE(view.codeBlock()->preparing()->isVisible());
  EXPECT_EQ(view.pairedCountText()->text(), "1 phone paired");
  // The button changes from "Skip for now" to "Continue" once a phone is stored, without waiting
  // for its code to be uploaded.
  EXPECT_EQ(view.primaryButton()->text(), "Continue");
  ASSERT_TRUE(codeUploaded());
  EXPECT_EQ(view.codeBlock()->hideButton(), nullptr);
  // hideButton() being null covers only the block, so the whole view is searched for a button with
  // that text.
  for (QPushButton* button : view.findChildren<QPushButton*>()) {
    EXPECT_NE(button->text(), "Hide code");
  }
  EXPECT_EQ(view.codeBlock()->codeImage()->size(), QSize(190, 190));
  // The caption's lines use the width they may have, and no more.
  EXPECT_EQ(view.codeBlock()->caption()->width(), 320);
  EXPECT_GE(view.codeBlock()->caption()->height(),
            view.codeBlock()->caption()->heightForWidth(320));
  EXPECT_EQ(view.pairIPhoneButton()->text(), "Pair iPhone…");
  // Only the page of the phone step is grabbed, so the code must be drawn there and not elsewhere
  // in the guide.
  const std::string link = readCode(view.stepPage(Step::phone));
  EXPECT_EQ(link.rfind("zembrol://pair?v=4&", 0), 0u) << link;
}

}  // namespace
}  // namespace zembrol

namespace zembrol {
namespace {

// The keyring refuses the new phone: the pairing fails, and phone approvals stay as they were.
TEST_F(PhonePairingRelayTest, APairingTheKeyringRefusesLeavesPhoneApprovalsOff) {
  PhonesTab tab(remote, settings);
  tab.show();
  // Both kinds of write are refused, so the store cannot save the phone by one way when the other
  // fails.
  relaySecrets.refuseDataProtectionWrites = relaySecrets.refuseFileWrites = true;
  tab.pairAndroidButton()->click();
  ASSERT_TRUE(testing::processEventsUntil([&] { return remote.pairingProblem().has_value(); }));
  EXPECT_EQ(remote.pairingProblem(), std::string(RemoteApprovalModel::kNotStoredProblem));
  EXPECT_TRUE(remote.devices().empty());
  // Stronger than the setting being off: a true that was quickly taken back by a false would leave
  // two writes here.
  EXPECT_TRUE(remoteEnabledWrites().empty());
  EXPECT_FALSE(settings.remoteApprovalEnabled());
}

// A locked keyring: Settings › Phones says why no phone is listed and asks again when it
// opens; while a pairing waits on the keyring's prompt it says to answer that prompt first.
TEST_F(PhoneViewsTest, PhonesSaysWhatTheKeyringHoldsBack) {
  // Hides the fixture's store of the same name, so refusing reads below affects this test's model
  // alone.
  InMemorySecretStore secrets;
  const RemoteDevice stored{{"STORED", RemoteBytes(32, 3)},
                            RemotePlatform::ios,
                            RemoteTransportKind::relay,
                            "iPhone",
                            remoteDate(1),
                            std::nullopt,
                            remoteDate(1)};
  // Saved while the store still works, so the phone really is there and only reading it fails
  // later.
  ASSERT_TRUE(RemoteDeviceStorage::over(secrets).save({stored}));
  // Keyring calls wait here as pairs of work and completion until the test answers them, which
  // makes the time between asking and answering something the test can look at.
  std::deque<std::pair<std::function<void()>, std::function<void(bool)>>> calls;
  const auto answerAll = [&] {
    while (!calls.empty()) {
      auto [work, done] = std::move(calls.front());
      // Taken off the queue before it runs, since the work or its completion may queue another
      // call. The loop goes on until such follow-up calls are answered too.
      calls.pop_front();
      work();
      done(true);
    }
  };
  RemoteDeviceStorage storage = RemoteDeviceStorage::over(secrets);
  storage.run = [&](std::function<void()> work, std::function<void(bool)> done) {
    calls.emplace_back(std::move(work), std::move(done));
  };
  RemoteApprovalModel model(storage, scheduler, clock);
  model.relayURL = [] { return std::optional<std::string>("https://relay.example.test"); };
  model.probeRelay = [](const std::string&, std::function<void(bool)> done) { done(true); };
  // Drops its callback, so the upload gets no answer and the outcome depends on the keyring alone.
  // The probe above answers yes at once, so pairing gets straight to the keyring.
  model.uploadPairing = [](const RemotePairing&, const OneTimePairingLink&,
                           std::function<void(std::optional<OneTimePairingClient::Failure>)>) {};
  model.cancelPairing = [](const OneTimePairingLink&) {};
  secrets.refuseReads = true;
  model.loadStoredDevices([load = RemoteDeviceStorage::over(secrets).load] { return load(); });
  // Answers this first read, which is refused, so the model starts with a list it could not read.
  answerAll();

  PhonesTab tab(model, settings);
  tab.resize(640, 1400);
  tab.show();
  EXPECT_EQ(calls.size(), 1u) << "opening the tab reads the list again";
  EXPECT_TRUE(tab.emptyText()->isVisible());
  EXPECT_EQ(tab.emptyText()->text().toStdString(), RemoteApprovalModel::kListUnreadText);
  answerAll();
  // The read started by opening the tab was refused as well, so the stored phone is still not
  // listed.
  EXPECT_TRUE(tab.rows().empty());

  secrets.refuseReads = false;
  tab.pairAndroidButton()->click();
  // Pairing has reached the keyring and waits there: nothing goes on until answerAll(), so the
  // waiting text can be checked in between.
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(tab.codeBlock()->keyringWait()->isVisible());
  EXPECT_EQ(tab.codeBlock()->keyringWait()->text().toStdString(),
            RemoteApprovalModel::kWaitingForKeyringText);
  EXPECT_TRUE(remoteEnabledWrites().empty()) << "approvals wait for the stored phone";
  answerAll();
  EXPECT_FALSE(tab.codeBlock()->keyringWait()->isVisible());
  // Reads work again by now, so the list holds the phone stored at the start together with the new
  // one. Had the new phone been saved over the unread list, only one row would be left.
  ASSERT_EQ(tab.rows().size(), 2u);
  EXPECT_FALSE(tab.emptyText()->isVisible());
  EXPECT_EQ(remoteEnabledWrites(), std::vector<bool>{true});
}

}  // namespace
}  // namespace zembrol
