// The Notifications and Behavior tabs over settings in memory, with a folder of sound files and a
// player that records what it was asked to play; the pill sample is probed in rendered pixels.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QSlider>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/sound_player.h"
#include "shell/zembrol_settings.h"
#include "support/digit_widths.h"
#include "support/in_memory_user_defaults.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "windows/pill_size_preview.h"
#include "windows/settings_tabs.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using testing::InMemoryUserDefaults;
using testing::TempDir;

// Records what it is asked to play; `failing` stands for a desktop with no sound device, which
// a test machine may or may not be.
class RecordingSoundPlayer final : public SoundPlayer {
 public:
  // Holds requests in the order made, failed ones too, because play() adds the path before it
  // looks at the failure.
  std::vector<fs::path> played;
  // Takes effect at the next play() only; setting it emits nothing by itself.
  std::optional<SoundFailure> failing;
  // The new failure is stored before the signal goes out, so a slot that reads failure() sees the
  // current state. The signal marks a change, not each play: two plays in a row that both end in
  // noDevice emit it once, and a later play that works emits it again.
  bool play(const fs::path& file) override {
    played.push_back(file);
    const bool changed = m_failure != failing;
    m_failure = failing;
    if (changed) emit failureChanged();
    return !failing;
  }
  std::optional<SoundFailure> failure() const override { return m_failure; }

 private:
  // The outcome of the last play(), empty when it worked or nothing was played yet. It can differ
  // from `failing` until the next play.
  std::optional<SoundFailure> m_failure;
};

// Keeps everything the tabs work on in memory or in a temporary folder. Tests compare the write
// log, the change count and the played files before and after a step, so a tab that stores or
// plays something unasked is noticed.
class BehaviorTabsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Five of the fifteen sounds can be loaded.
    for (const char* name :
         {"Basso", "Blow", "Morse", "Submarine", "codex-alert-codex-notification"}) {
      // The stream is a temporary, so each file is written and closed before the next one is made.
      // Four bytes are enough because the recording player never opens the file.
      std::ofstream(soundFolder.path() / (std::string(name) + ".wav")) << "RIFF";
    }
  }

  // The settings over what `defaults` holds when first asked for.
  ZembrolSettings& settings() {
    // Made on first use so that a test can first plant stored values in `defaults`. Later calls
    // return the same object, which is how a change made through settings() reaches a tab that is
    // already open.
    if (!m_settings) {
      m_settings = std::make_unique<ZembrolSettings>(defaults, colors, [this] { ++changes; });
    }
    return *m_settings;
  }

  // The tab gets pointers to the fixture's own library and player, so a test can remove sound
  // files or set a failure after the tab is made and see how it reacts.
  std::unique_ptr<QWidget> notificationsTab() {
    return makeNotificationsTab(settings(), &library, &player);
  }
  std::unique_ptr<QWidget> behaviorTab() { return makeBehaviorTab(settings()); }

  // Finds a control by its object name at any depth in the tab. The check is an EXPECT because
  // gtest's fatal assertions cannot be used in a function that returns a value.
  template <class T>
  static T* control(const QWidget& tab, const char* name) {
    T* found = tab.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  // The written keys since `from`, each with its value.
  std::vector<std::pair<std::string, DefaultsValue>> writesSince(std::size_t from) const {
    // One local copy, so that both iterators below come from the same vector. `from` must be a
    // size read earlier from this log; with 3 writes then and 5 now, the last two are returned.
    const auto all = defaults.writes();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  // Must build the name just as SetUp() does, since tests compare these paths with the played ones
  // and remove files through them.
  fs::path sound(const char* name) const {
    return soundFolder.path() / (std::string(name) + ".wav");
  }

  // Members are made from top to bottom, and the order matters: the library needs the folder's
  // path and the colour store needs the defaults. The library is made while the folder is still
  // empty, as SetUp() runs later.
  TempDir soundFolder;
  SoundLibrary library{soundFolder.path()};
  RecordingSoundPlayer player;
  InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  // Counts calls of the change handler given to the settings, so one stored change should raise it
  // by one.
  int changes = 0;

 private:
  // Declared last so that it is destroyed first, while the defaults, the colours and the counter
  // its handler refers to still exist.
  std::unique_ptr<ZembrolSettings> m_settings;
};

// Every row's title in form order: a switch's own text, else the title beside the field.
std::vector<QString> rowTitles(const QWidget& tab) {
  // A group with a title adds it in square brackets before its rows, so one flat list shows both
  // the grouping and the order.
  std::vector<QString> titles;
  for (const QGroupBox* group : tab.findChildren<QGroupBox*>()) {
    if (!group->title().isEmpty()) titles.push_back("[" + group->title() + "]");
    // Null when the group has no form layout; the loop below then does not run and the group adds
    // at most its title.
    const auto* rows = qobject_cast<QFormLayout*>(group->layout());
    for (int i = 0; rows && i < rows->rowCount(); ++i) {
      const QLayoutItem* label = rows->itemAt(i, QFormLayout::LabelRole);
      const QLayoutItem* field = rows->itemAt(i, QFormLayout::FieldRole);
      const QLayoutItem* spanning = rows->itemAt(i, QFormLayout::SpanningRole);
      // A title beside the field wins over the field itself, so a picker row reads "Approval
      // Popups" and not the picker's name.
      if (label && qobject_cast<QLabel*>(label->widget())) {
        titles.push_back(static_cast<QLabel*>(label->widget())->text());
      } else if (const QLayoutItem* item = spanning ? spanning : field) {
        // isHidden() is true for a widget hidden on purpose, not for one whose window has not been
        // shown yet. That makes the check work on a tab that was never shown; isVisible() would
        // drop every row.
        if (item->widget() && item->widget()->isHidden()) continue;  // a line shown only at need
        // A switch and a caption carry their own text. Another kind of widget has none to show, so
        // its object name stands in parentheses, as in "(pillSizeBlock)".
        if (auto* toggle = qobject_cast<QCheckBox*>(item->widget()))
          titles.push_back(toggle->text());
        else if (auto* caption = qobject_cast<QLabel*>(item->widget()))
          titles.push_back(caption->text());
        else
          titles.push_back("(" + item->widget()->objectName() + ")");
      }
    }
  }
  return titles;
}

// Texts come in index order, so a position in this list is the index to give to setCurrentIndex().
std::vector<QString> options(const QComboBox& picker) {
  std::vector<QString> texts;
  for (int i = 0; i < picker.count(); ++i) texts.push_back(picker.itemText(i));
  return texts;
}

// The tab shown at the settings window's size, so every part has its laid-out geometry.
void showLaidOut(QWidget& tab) {
  tab.resize(680, 760);
  tab.show();
  // Delivers the pending show, resize and layout events. Without this the geometry read or drawn
  // next could still be the one from before the layout.
  QApplication::processEvents();
}

// The widget drawn over white, as one image.
QImage renderOverWhite(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32);
  // The image starts with undefined contents, and the render flags leave out the window
  // background, so pixels the widget does not paint stay white. The colour sums for the faded
  // sample depend on that known white.
  image.fill(Qt::white);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// The tolerance is in steps of 0 to 255 for each channel and absorbs the rounding of blended 8-bit
// colours.
void expectColorNear(const QColor& actual, const QColor& expected, int tolerance = 3) {
  EXPECT_NEAR(actual.red(), expected.red(), tolerance) << actual.name().toStdString();
  EXPECT_NEAR(actual.green(), expected.green(), tolerance) << actual.name().toStdString();
  EXPECT_NEAR(actual.blue(), expected.blue(), tolerance) << actual.name().toStdString();
}

// The stored channels run from 0 to 255 while fromRgbF() takes 0 to 1. The colour is read anew on
// each call, so a result kept from earlier can be compared with the one after a change.
QColor codexPrimary(const ZembrolSettings& settings) {
  const RGBColor c = settings.primaryColor(AgentProvider::codex);
  return QColor::fromRgbF(float(c.red / 255), float(c.green / 255), float(c.blue / 255));
}

TEST_F(BehaviorTabsTest, NotificationsRowsAndOptionsInOrder) {
  const auto tab = notificationsTab();
  EXPECT_EQ(rowTitles(*tab),
            (std::vector<QString>{
                "Status animations", "Notify when an agent finishes", "Only if it worked at least",
                "Play a sound", "Error notifications", "Sound effects", "Approval request sound",
                "Critical request sound", "Agent finished sound", "Approval Popups"}));
  EXPECT_EQ(options(*control<QComboBox>(*tab, "completionMinimumSeconds")),
            (std::vector<QString>{"Always", "10 seconds", "30 seconds", "1 minute", "2 minutes",
                                  "5 minutes"}));
  EXPECT_EQ(options(*control<QComboBox>(*tab, "approvalPopupMode")),
            (std::vector<QString>{"Automatically Show", "Notify Only", "Manual Only"}));
  // Only the sounds with a file, in case order, Codex by its own name.
  for (const char* name : {"requestSound", "criticalSound", "finishedSound"}) {
    EXPECT_EQ(options(*control<QComboBox>(*tab, name)),
              (std::vector<QString>{"Basso", "Blow", "Morse", "Submarine", "Codex"}))
        << name;
  }
  // The defaults are shown; building the tab writes nothing and plays nothing.
  EXPECT_EQ(control<QComboBox>(*tab, "requestSound")->currentText(), "Morse");
  EXPECT_EQ(control<QComboBox>(*tab, "criticalSound")->currentText(), "Basso");
  EXPECT_EQ(control<QComboBox>(*tab, "finishedSound")->currentText(), "Blow");
  EXPECT_EQ(control<QComboBox>(*tab, "completionMinimumSeconds")->currentText(), "30 seconds");
  // Filling a picker and selecting the stored value both move its current index. If that counted
  // as the user's pick, opening the tab would store values and play sounds.
  EXPECT_TRUE(defaults.writes().empty());
  EXPECT_TRUE(player.played.empty());
  EXPECT_EQ(changes, 0);
}

// The long texts in this list are captions that span their row, so rowTitles() reports them like
// titles and their wording and place are checked too.
TEST_F(BehaviorTabsTest, BehaviorRowsInOrderWithTheLinuxWording) {
  const auto tab = behaviorTab();
  EXPECT_EQ(rowTitles(*tab),
            (std::vector<QString>{
                "Only on the laptop's built-in display", "[External display pill]",
                "Show the pill on external displays", "(pillSizeBlock)",
                "Changes the collapsed pill only. The expanded request card keeps its normal size.",
                "Compact session indicators", "Show request preview",
                "Show activity and questions from desktop chats",
                "Follows the Claude and ChatGPT desktop apps, which do not run on Linux: this "
                "does nothing here."}));
  EXPECT_TRUE(defaults.writes().empty());
}

// Each switch writes its own key with the new value and calls the change handler once.
TEST_F(BehaviorTabsTest, EverySwitchWritesItsKeyAndCallsTheHandler) {
  // `notifications` tells which of the two tabs holds the switch; `name` is its object name and
  // `key` the stored key it must write.
  struct Case {
    bool notifications;
    const char* name;
    std::string key;
  };
  const std::vector<Case> cases{
      {true, "statusAnimations", "notifications.statusAnimations"},
      {true, "completionNotifications", "notifications.completion"},
      {true, "completionSound", "notifications.completionSound"},
      {true, "errorNotifications", "notifications.error"},
      {true, "soundsEnabled", "notifications.sounds"},
      {false, "builtInDisplayOnly", "behavior.builtInDisplayOnly"},
      {false, "showExternalDisplayPill", "behavior.externalDisplayPill"},
      {false, "compactSessionIndicators", "behavior.compactIndicators"},
      {false, "showRequestPreview", "behavior.requestPreview"},
      {false, "glowForPlainChats", "integrations.glowForPlainChats"},
  };
  const auto notifications = notificationsTab();
  const auto behavior = behaviorTab();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* toggle = control<QCheckBox>(c.notifications ? *notifications : *behavior, c.name);
    // Read from the switch rather than assumed, so the same steps fit a switch that starts on and
    // one that starts off. For one that starts on, the log must gain false and then true.
    const bool before = toggle->isChecked();
    const std::size_t from = defaults.writes().size();
    const int handled = changes;
    // Off and on again (or the reverse), so no switch greys the next one out.
    toggle->click();
    EXPECT_EQ(toggle->isChecked(), !before);
    toggle->click();
    EXPECT_EQ(writesSince(from),
              (std::vector<std::pair<std::string, DefaultsValue>>{{c.key, DefaultsValue(!before)},
                                                                  {c.key, DefaultsValue(before)}}));
    EXPECT_EQ(changes, handled + 2);
  }
}

TEST_F(BehaviorTabsTest, ThresholdAndPopupModeStoreTheirValues) {
  const auto tab = notificationsTab();
  auto* threshold = control<QComboBox>(*tab, "completionMinimumSeconds");
  // Matched to the picker's options by index: "Always" is 0, and "1 minute" at index 3 is stored
  // as 60 seconds. An option added in the middle needs its value here at the same place.
  const std::vector<double> seconds{0, 10, 30, 60, 120, 300};
  // Going up from 0 makes each step a real change, as the picker starts on "30 seconds" at index
  // 2. Setting an index that is already current emits nothing, so nothing would be written.
  for (int i = 0; i < threshold->count(); ++i) {
    const std::size_t from = defaults.writes().size();
    const int handled = changes;
    threshold->setCurrentIndex(i);
    EXPECT_EQ(writesSince(from), (std::vector<std::pair<std::string, DefaultsValue>>{
                                     {"notifications.completionMinimumSeconds",
                                      DefaultsValue(seconds[static_cast<std::size_t>(i)])}}))
        << threshold->itemText(i).toStdString();
    EXPECT_EQ(changes, handled + 1);
  }

  auto* popups = control<QComboBox>(*tab, "approvalPopupMode");
  // Index 0 comes after 2, so it too is reached by a change of index and must be written.
  for (const auto& [index, stored] : std::vector<std::pair<int, std::string>>{
           {1, "notifyOnly"}, {2, "manualOnly"}, {0, "automaticallyShow"}}) {
    const std::size_t from = defaults.writes().size();
    popups->setCurrentIndex(index);
    EXPECT_EQ(writesSince(from), (std::vector<std::pair<std::string, DefaultsValue>>{
                                     {"notifications.approvalPopupMode", DefaultsValue(stored)}}));
  }
}

TEST_F(BehaviorTabsTest, FinishedSwitchGreysItsRowsAndKeepsTheirValues) {
  // Planted before the tab makes the settings. Values set this way do not enter the write log,
  // which the loop at the end relies on.
  defaults.setBehindTheStoresBack("notifications.completionMinimumSeconds", 120.0);
  defaults.setBehindTheStoresBack("notifications.completionSound", false);
  const auto tab = notificationsTab();
  auto* notify = control<QCheckBox>(*tab, "completionNotifications");
  auto* threshold = control<QComboBox>(*tab, "completionMinimumSeconds");
  auto* sound = control<QCheckBox>(*tab, "completionSound");
  // The title is a separate label that the form layout links to its field, so it has to be greyed
  // along with the picker. labelForField() gives null if the picker is not in that layout, hence
  // the check before use.
  auto* thresholdTitle = qobject_cast<QLabel*>(
      threshold->parentWidget()->findChild<QFormLayout*>()->labelForField(threshold));
  ASSERT_NE(thresholdTitle, nullptr);

  notify->click();
  EXPECT_FALSE(threshold->isEnabled());
  EXPECT_FALSE(thresholdTitle->isEnabled());
  EXPECT_FALSE(sound->isEnabled());
  EXPECT_EQ(threshold->currentText(), "2 minutes");
  EXPECT_FALSE(sound->isChecked());

  // Turned on from elsewhere (the settings are shared): the rows come back as they were.
  settings().setCompletionNotifications(true);
  // Here the change came through the settings and not from a click, so these checks show that the
  // open tab follows the settings in both the switch and the rows that depend on it.
  EXPECT_TRUE(notify->isChecked());
  EXPECT_TRUE(threshold->isEnabled());
  EXPECT_TRUE(thresholdTitle->isEnabled());
  EXPECT_TRUE(sound->isEnabled());
  EXPECT_EQ(threshold->currentText(), "2 minutes");
  EXPECT_FALSE(sound->isChecked());
  // Goes over the writes of the whole test. A greyed row that stored its value on being turned off
  // or on would appear here under its own key.
  for (const auto& [key, value] : defaults.writes()) {
    EXPECT_EQ(key, "notifications.completion") << "only the switch is written";
  }
}

TEST_F(BehaviorTabsTest, SoundEffectsSwitchGreysTheThreeSoundPickers) {
  const auto tab = notificationsTab();
  const std::vector<QComboBox*> pickers{control<QComboBox>(*tab, "requestSound"),
                                        control<QComboBox>(*tab, "criticalSound"),
                                        control<QComboBox>(*tab, "finishedSound")};
  control<QCheckBox>(*tab, "soundsEnabled")->click();
  for (QComboBox* picker : pickers)
    EXPECT_FALSE(picker->isEnabled()) << picker->objectName().toStdString();
  // Its row follows the sound pickers, but it does not depend on sound, so it stays usable.
  EXPECT_TRUE(control<QComboBox>(*tab, "approvalPopupMode")->isEnabled());
  control<QCheckBox>(*tab, "soundsEnabled")->click();
  for (QComboBox* picker : pickers) EXPECT_TRUE(picker->isEnabled());
  // Turning the pickers off and on must not count as picking their sound again.
  EXPECT_TRUE(player.played.empty());
}

// A stored value that is not among the options stays as it is and selects nothing.
TEST_F(BehaviorTabsTest, AValueThatIsNoOptionSelectsNothingAndIsKept) {
  // 45 lies between the offered 30 and 60 seconds, and "frog" is a sound the settings know but for
  // which the folder has no file. One is missing from a fixed list, the other from a list built
  // from the files.
  defaults.setBehindTheStoresBack("notifications.completionMinimumSeconds", 45.0);
  defaults.setBehindTheStoresBack("notifications.sound.request", std::string("frog"));
  const auto tab = notificationsTab();
  auto* threshold = control<QComboBox>(*tab, "completionMinimumSeconds");
  auto* request = control<QComboBox>(*tab, "requestSound");
  EXPECT_EQ(threshold->currentIndex(), -1);
  EXPECT_EQ(request->currentIndex(), -1);

  // Redrawn after another change: still nothing selected, nothing written for them.
  control<QCheckBox>(*tab, "statusAnimations")->click();
  EXPECT_EQ(threshold->currentIndex(), -1);
  EXPECT_EQ(request->currentIndex(), -1);
  EXPECT_EQ(settings().completionMinimumSeconds(), 45);
  EXPECT_EQ(settings().requestSound(), AgentSound::frog);
  EXPECT_EQ(defaults.values().at("notifications.completionMinimumSeconds"), DefaultsValue(45.0));
  // The one write belongs to the status switch just clicked, so redrawing the pickers has not
  // stored an empty selection over the kept values.
  EXPECT_EQ(defaults.writes().size(), 1u);

  // The user's pick then replaces it, and plays.
  request->setCurrentIndex(request->findText("Submarine"));
  EXPECT_EQ(settings().requestSound(), AgentSound::submarine);
  EXPECT_EQ(player.played, std::vector<fs::path>{sound("Submarine")});
}

TEST_F(BehaviorTabsTest, PickingASoundStoresItAndPlaysItOnce) {
  const auto tab = notificationsTab();
  auto* finished = control<QComboBox>(*tab, "finishedSound");
  const std::size_t from = defaults.writes().size();
  finished->setCurrentIndex(finished->findText("Codex"));
  EXPECT_EQ(finished->currentText(), "Codex");
  EXPECT_EQ(writesSince(from),
            (std::vector<std::pair<std::string, DefaultsValue>>{
                {"notifications.sound.finished", DefaultsValue(std::string("codex"))}}));
  EXPECT_EQ(changes, 1);
  // The stored name is "codex" while the file has a longer name, so the player must be given the
  // file's path and not one made from the stored name.
  EXPECT_EQ(player.played, std::vector<fs::path>{sound("codex-alert-codex-notification")});

  // A listed sound whose file has gone plays Morse; with Morse gone too nothing plays.
  auto* critical = control<QComboBox>(*tab, "criticalSound");
  // Removed after the tab was made, so the picker still offers the sound although its file is
  // gone.
  fs::remove(sound("Submarine"));
  critical->setCurrentIndex(critical->findText("Submarine"));
  EXPECT_EQ(settings().criticalSound(), AgentSound::submarine);
  // Only the playing falls back: the setting keeps submarine, the sound the user picked.
  EXPECT_EQ(player.played.back(), sound("Morse"));
  fs::remove(sound("Morse"));
  fs::remove(sound("Blow"));
  critical->setCurrentIndex(critical->findText("Blow"));
  EXPECT_EQ(settings().criticalSound(), AgentSound::blow);
  // The two plays are Codex and the Morse fallback. The pick of Blow is stored but adds no play,
  // as neither its own file nor the fallback is left.
  EXPECT_EQ(player.played.size(), 2u);
}

// A sound that cannot play is told in the tab, in one quiet line, not only in the log.
TEST_F(BehaviorTabsTest, ASoundThatCannotPlayIsToldInOneQuietLine) {
  const auto tab = notificationsTab();
  auto* line = control<QLabel>(*tab, "soundFailure");
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->isHidden());
  player.failing = SoundFailure::noDevice;
  auto* finished = control<QComboBox>(*tab, "finishedSound");
  finished->setCurrentIndex(finished->findText("Submarine"));
  // The player was asked although it then failed, so the message comes from the result of a real
  // attempt.
  ASSERT_EQ(player.played.size(), 1u);
  EXPECT_FALSE(line->isHidden());
  EXPECT_EQ(line->text().toStdString(),
            "No sound device answered, so alert sounds stay silent. Check that a sound device is "
            "connected and that the sound service (PipeWire or PulseAudio) is running.");

  // The failure came from the tray's sounds: a tab opened later shows it at once.
  const auto later = notificationsTab();
  // This tab was made after the failure signal had gone out, so it can only know of it by asking
  // the player's failure() while being built.
  EXPECT_FALSE(control<QLabel>(*later, "soundFailure")->isHidden());

  // Once sounds play again, the line goes.
  player.failing.reset();
  finished->setCurrentIndex(finished->findText("Basso"));
  EXPECT_TRUE(line->isHidden());
  // Both tabs listen to the same player, so one sound that plays clears the line in each, not just
  // in the tab where it was picked.
  EXPECT_TRUE(control<QLabel>(*later, "soundFailure")->isHidden());
}

// The tray's alert sounds that fail while the tab is already made (shown or hidden behind
// the window's other tabs) show the line at once, in words for each kind of failure.
TEST_F(BehaviorTabsTest, AlertSoundsThatFailLaterAreToldInAnOpenTab) {
  const auto tab = notificationsTab();
  auto* line = control<QLabel>(*tab, "soundFailure");
  ASSERT_TRUE(line->isHidden());
  // Each failure differs from the one before, so the recording player emits its signal in every
  // round and the line's text has to be replaced, not merely shown.
  const std::pair<SoundFailure, const char*> cases[] = {
      {SoundFailure::noDevice, "No sound device answered"},
      {SoundFailure::turnedOff, "Event sounds are off in your desktop's settings"},
      {SoundFailure::unreadable, "The chosen sound's file could not be read"},
  };
  for (const auto& [failure, words] : cases) {
    player.failing = failure;
    // Goes past the tab's pickers, straight to the player, so the tab can learn of the failure
    // through the player's signal alone.
    ASSERT_FALSE(playSound(player, library, AgentSound::morse));  // a request's sound
    EXPECT_FALSE(line->isHidden()) << words;
    EXPECT_TRUE(line->text().startsWith(words)) << line->text().toStdString();
    EXPECT_FALSE(line->text().contains("not found")) << "no raw library text";
  }
  player.failing.reset();
  ASSERT_TRUE(playSound(player, library, AgentSound::morse));
  EXPECT_TRUE(line->isHidden());
}

TEST_F(BehaviorTabsTest, WithoutSoundsOrPlayerTheTabStillBinds) {
  // With no library there are no sounds to list and with no player there is no failure to follow,
  // yet the switches must still store their values.
  const auto tab = makeNotificationsTab(settings(), nullptr, nullptr);
  auto* request = control<QComboBox>(*tab, "requestSound");
  EXPECT_EQ(request->count(), 0);
  EXPECT_EQ(request->currentIndex(), -1);
  control<QCheckBox>(*tab, "soundsEnabled")->click();
  EXPECT_FALSE(settings().soundsEnabled());
}

TEST_F(BehaviorTabsTest, PillSwitchGreysTheSizeBlockButNotTheCaption) {
  const auto tab = behaviorTab();
  // Looked up by type, as the tab is expected to hold a single sample.
  auto* preview = tab->findChild<ExternalPillSizePreview*>();
  ASSERT_NE(preview, nullptr);
  auto* slider = control<QSlider>(*tab, "externalDisplayPillScale");
  auto* percent = control<QLabel>(*tab, "pillScalePercent");
  auto* caption = control<QLabel>(*tab, "pillCaption");
  showLaidOut(*tab);
  // Drawn before the switch is clicked, because the faded picture is later compared with these
  // full colours.
  const QImage enabled = renderOverWhite(*preview);

  control<QCheckBox>(*tab, "showExternalDisplayPill")->click();
  EXPECT_FALSE(settings().showExternalDisplayPill());
  for (QWidget* part : std::vector<QWidget*>{preview, slider, percent}) {
    EXPECT_FALSE(part->isEnabled()) << part->objectName().toStdString();
  }
  // Takes every label inside the block, so the size title is covered as well as the percentage.
  // The caption lies outside the block and must stay readable.
  const auto sizeTitle = tab->findChild<QWidget*>("pillSizeBlock")->findChildren<QLabel*>();
  for (QLabel* label : sizeTitle) EXPECT_FALSE(label->isEnabled()) << label->text().toStdString();
  EXPECT_TRUE(caption->isEnabled());
  EXPECT_EQ(caption->text(),
            "Changes the collapsed pill only. The expanded request card keeps its normal size.");

  // The sample itself is drawn faded as one picture: its dot at 40 % over the white behind.
  const QImage disabled = renderOverWhite(*preview);
  // The dot's rectangle is in the sample's own coordinates, which are those of the rendered image.
  // At 40 % over white a channel becomes 0.6 + 0.4 times its value, so 0.5 turns into 0.8.
  const QPoint dot = preview->dotRect().center().toPoint();
  const QColor codex = enabled.pixelColor(dot);
  expectColorNear(codex, codexPrimary(settings()));
  expectColorNear(disabled.pixelColor(dot), QColor::fromRgbF(float(0.6 + 0.4 * codex.redF()),
                                                             float(0.6 + 0.4 * codex.greenF()),
                                                             float(0.6 + 0.4 * codex.blueF())));
}

TEST_F(BehaviorTabsTest, SizeSliderStepsAndPercentage) {
  const auto tab = behaviorTab();
  auto* slider = control<QSlider>(*tab, "externalDisplayPillScale");
  auto* percent = control<QLabel>(*tab, "pillScalePercent");
  auto* preview = tab->findChild<ExternalPillSizePreview*>();
  EXPECT_EQ(slider->minimum(), 0);
  EXPECT_EQ(slider->maximum(), 15);
  // Each step is 0.05 and step 0 stands for 0.75, so step 5 is 0.75 + 0.25 = 1.0 and step 15 is
  // 1.5.
  EXPECT_EQ(slider->value(), 5);
  EXPECT_EQ(percent->text(), "100%");
  // With digits of equal width the text stays as wide when it goes from "100%" to "105%".
  EXPECT_TRUE(testing::digitsOfEqualWidth(percent->font()));
  // The label has to keep the system's font family only where that font's digits are already
  // equally wide; otherwise another family may be needed.
  if (testing::digitsOfEqualWidth(QApplication::font())) {
    EXPECT_EQ(percent->font().family(), QApplication::font().family()) << "the system font";
  }

  struct Case {
    int step;
    double scale;
    const char* shown;
  };
  // The first case is 6, not 5, because the slider already stands at 5 and setting the same value
  // would emit nothing.
  for (const Case& c : std::vector<Case>{
           {6, 1.05, "105%"}, {0, 0.75, "75%"}, {15, 1.5, "150%"}, {11, 1.3, "130%"}}) {
    const std::size_t from = defaults.writes().size();
    slider->setValue(c.step);
    EXPECT_EQ(writesSince(from),
              (std::vector<std::pair<std::string, DefaultsValue>>{
                  {"appearance.externalDisplayPillScale", DefaultsValue(c.scale)}}));
    EXPECT_EQ(percent->text(), c.shown);
    // An exact comparison, so the scale worked out from the step must be the very double of the
    // literal, such as 1.05, without a rounding remainder.
    EXPECT_EQ(preview->scale(), c.scale);
  }

  // Dragged: every position on the way is written, each with the change handler.
  slider->setValue(0);
  // Taken after the slider went back to 0, so that write is not counted with those of the drag.
  const std::size_t from = defaults.writes().size();
  const int handled = changes;
  slider->setSliderDown(true);
  // While the slider is held down, a new position becomes the value at once only if tracking is
  // on. Without tracking there would be a single write on release instead of one for each of 0.8,
  // 0.85 and 0.9.
  for (int step = 1; step <= 3; ++step) slider->setSliderPosition(step);
  slider->setSliderDown(false);
  EXPECT_EQ(writesSince(from), (std::vector<std::pair<std::string, DefaultsValue>>{
                                   {"appearance.externalDisplayPillScale", DefaultsValue(0.8)},
                                   {"appearance.externalDisplayPillScale", DefaultsValue(0.85)},
                                   {"appearance.externalDisplayPillScale", DefaultsValue(0.9)}}));
  EXPECT_EQ(changes, handled + 3);
  EXPECT_EQ(percent->text(), "90%");
}

TEST(PillPreviewMetrics, ScaleEverySizeAndKeepTheBorderVisible) {
  // The dot and the gap after it share one expected value, as both measure 7 at scale 1.
  struct Case {
    double scale, dotAndSpacing, text, insetX, insetY, border, shadow;
  };
  // Sizes grow in proportion, so text at 0.75 is 11 * 0.75 = 8.25. The border alone has a floor:
  // at 0.5 it would be 1.2 * 0.5 = 0.6 and is held at 0.8.
  for (const Case& c : std::vector<Case>{{0.75, 5.25, 8.25, 9, 4.5, 0.9, 5.25},
                                         {1.0, 7, 11, 12, 6, 1.2, 7},
                                         {1.5, 10.5, 16.5, 18, 9, 1.8, 10.5},
                                         {0.5, 3.5, 5.5, 6, 3, 0.8, 3.5}}) {
    SCOPED_TRACE(c.scale);
    const PillPreviewMetrics m = pillPreviewMetrics(c.scale);
    EXPECT_DOUBLE_EQ(m.dotSize, c.dotAndSpacing);
    EXPECT_DOUBLE_EQ(m.spacing, c.dotAndSpacing);
    EXPECT_DOUBLE_EQ(m.textSize, c.text);
    EXPECT_DOUBLE_EQ(m.horizontalInset, c.insetX);
    EXPECT_DOUBLE_EQ(m.verticalInset, c.insetY);
    EXPECT_NEAR(m.borderWidth, c.border, 1e-12);
    EXPECT_DOUBLE_EQ(m.shadowRadius, c.shadow);
  }
  // Runs down to scale 0, far below the slider's least value. The floor takes over below two
  // thirds, where 1.2 times the scale drops under 0.8.
  for (double scale = 0; scale <= 1.5; scale += 0.01) {
    EXPECT_GE(pillPreviewMetrics(scale).borderWidth, 0.8) << scale;
  }
}

TEST_F(BehaviorTabsTest, PillSampleIsDrawnInTheCodexColour) {
  // A scale below 1 gives sizes such as 5.25 that are not whole, so rounding to whole pixels in
  // the metrics would be noticed.
  defaults.setBehindTheStoresBack("appearance.externalDisplayPillScale", 0.75);
  const auto tab = behaviorTab();
  auto* preview = tab->findChild<ExternalPillSizePreview*>();
  ASSERT_NE(preview, nullptr);
  const PillPreviewMetrics m = preview->metrics();
  EXPECT_DOUBLE_EQ(m.dotSize, 5.25);
  // The font holds points, while the metrics are in pixels: pixels are points times dots per inch
  // over 72. At 96 dots per inch, 8.25 pixels are 6.1875 points.
  EXPECT_NEAR(
      preview->labelFont().pointSizeF() * QApplication::primaryScreen()->logicalDotsPerInchY() / 72,
      8.25, 0.01);
  EXPECT_EQ(preview->labelFont().weight(), QFont::DemiBold);

  // The dot is solid Codex, the capsule dark with a 30 % Codex tint.
  showLaidOut(*tab);
  const QColor codex = codexPrimary(settings());
  QImage image = renderOverWhite(*preview);
  const QRectF capsule = preview->capsuleRect();
  EXPECT_EQ(capsule.top(), ExternalPillSizePreview::kVerticalMargin);
  // Rounded up, so a capsule with a fractional height still has its full margins.
  EXPECT_EQ(preview->height(), std::ceil(capsule.height() + 16));
  EXPECT_NEAR(capsule.center().x(), preview->width() / 2.0, 0.5);
  // The left inset of 12 at this scale: 12 * 0.75 = 9.
  EXPECT_DOUBLE_EQ(preview->dotRect().left() - capsule.left(), 9);
  expectColorNear(image.pixelColor(preview->dotRect().center().toPoint()), codex);
  // Halfway across the left inset, clear of the border and the dot.
  const QPoint tint(static_cast<int>(capsule.left() + m.horizontalInset / 2),
                    static_cast<int>(capsule.center().y()));
  // The capsule's own dark colour counts for 70 % and Codex for 30 %. A Codex channel of 1.0 gives
  // a red of 0.0315 + 0.3 = 0.3315.
  const QColor expectedTint = QColor::fromRgbF(float(0.045 * 0.7 + codex.redF() * 0.3),
                                               float(0.045 * 0.7 + codex.greenF() * 0.3),
                                               float(0.05 * 0.7 + codex.blueF() * 0.3));
  expectColorNear(image.pixelColor(tint), expectedTint);

  // A new Codex colour from the Appearance tab reaches the sample.
  settings().setColorChoice(AgentColorChoice(AgentColorChoice::Kind::brightOrange),
                            AgentProvider::codex);
  image = renderOverWhite(*preview);
  expectColorNear(image.pixelColor(preview->dotRect().center().toPoint()),
                  codexPrimary(settings()));
  // Makes sure the choice did change the colour; otherwise the check above would pass with a
  // sample that never updated.
  EXPECT_NE(codexPrimary(settings()), codex);
}

TEST_F(BehaviorTabsTest, AShownSampleEasesToItsNewSize) {
  const auto tab = behaviorTab();
  auto* preview = tab->findChild<ExternalPillSizePreview*>();
  tab->show();
  // Read before the slider moves, as the size hint grows with the drawn scale.
  const int before = preview->sizeHint().height();
  control<QSlider>(*tab, "externalDisplayPillScale")->setValue(15);
  // scale() is the target and jumps at once, while shownScale() follows it during the animation.
  EXPECT_EQ(preview->scale(), 1.5);
  EXPECT_TRUE(preview->isAnimating());
  // The animation advances only when events are handled, so the wait has to process them in each
  // round.
  EXPECT_TRUE(testing::waitUntil([&] {
    QApplication::processEvents();
    return !preview->isAnimating();
  }));
  EXPECT_EQ(preview->shownScale(), 1.5);
  EXPECT_GT(preview->sizeHint().height(), before);
}

}  // namespace
}  // namespace zembrol
