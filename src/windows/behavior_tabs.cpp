// The Notifications and Behavior tabs: grouped forms whose every control writes its setting at
// once. The controls follow the settings object, so a switch that others depend on greys them
// out as soon as it is flipped, here or anywhere else.

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "shell/sound_player.h"
#include "approval/panel_style.h"
#include "shell/zembrol_settings.h"
#include "platform/qt_values.h"
#include "windows/pill_size_preview.h"
#include "windows/settings_tabs.h"
#include "windows/setup_widgets.h"
#include "windows/setup_wording.h"

namespace zembrol {

namespace {

using Setting = ZembrolSettings::Setting;

// The scroll page of a grouped form; sections are stacked in `column`.
struct FormPage {
  // Owns the whole widget tree until the tab is returned. `page` and `column` are plain pointers
  // into that tree, so they stay usable only while the widget behind `tab` lives.
  std::unique_ptr<QWidget> tab;
  QWidget* page = nullptr;
  QVBoxLayout* column = nullptr;
};

// The outer layout has no margins, so the scroll area reaches the tab's edges. Sections go into
// `column` through addSection, and each tab ends with a stretch that keeps them at the top.
FormPage makeFormPage(const QString& objectName) {
  FormPage form;
  form.tab = std::make_unique<QWidget>();
  form.tab->setObjectName(objectName);
  auto* outer = new QVBoxLayout(form.tab.get());
  outer->setContentsMargins(0, 0, 0, 0);
  const ScrollingColumn scrolling = makeScrollingColumn(form.tab.get(), {20, 20, 20, 20});
  outer->addWidget(scrolling.scroll);
  form.page = scrolling.page;
  form.column = scrolling.column;
  return form;
}

// The form layout is installed on the group box, so `rows->parentWidget()` gives that box. The
// helpers below rely on this to parent their controls.
QFormLayout* addSection(FormPage& form, const QString& header = {}) {
  auto* group = new QGroupBox(header, form.page);
  auto* rows = new QFormLayout(group);
  // Both policies are set explicitly because Qt's defaults for them depend on the platform style.
  // Fields fill the width, and titles stay beside their fields however narrow the page gets.
  rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  rows->setRowWrapPolicy(QFormLayout::DontWrapRows);
  form.column->addWidget(group);
  return rows;
}

// The switch fills a row of its own across both columns and carries its title itself. The form
// therefore has no separate label for it, and greying the switch alone is enough.
QCheckBox* addToggle(QFormLayout* rows, std::string_view title, const char* name) {
  auto* toggle = new QCheckBox(qtext(title), rows->parentWidget());
  toggle->setObjectName(QString::fromLatin1(name));
  rows->addRow(toggle);
  return toggle;
}

// A menu picker with its title beside it; each option carries its value as item data.
QComboBox* addPicker(QFormLayout* rows, std::string_view title, const char* name,
                     const std::vector<std::pair<QString, QVariant>>& options) {
  auto* picker = new QComboBox(rows->parentWidget());
  picker->setObjectName(QString::fromLatin1(name));
  picker->setAccessibleName(qtext(title));
  for (const auto& [text, value] : options) picker->addItem(text, value);
  auto* label = new QLabel(qtext(title), rows->parentWidget());
  // The title is a separate label, so the buddy ties it to the picker for keyboard shortcuts.
  // Passing the label to addRow is what later lets setRowEnabled find it.
  label->setBuddy(picker);
  rows->addRow(label, picker);
  return picker;
}

// A picker row greys out as a whole: its title with it.
void setRowEnabled(QFormLayout* rows, QWidget* field, bool enabled) {
  field->setEnabled(enabled);
  // labelForField gives null for a field that spans its row, so such a field is greyed without a
  // title.
  if (QWidget* label = rows->labelForField(field)) label->setEnabled(enabled);
}

// Writes a switch's changes to its boolean setting; the tab's show() brings the setting back.
void bindToggle(QCheckBox* toggle, ZembrolSettings& settings, Setting setting) {
  // `toggled` fires for changes made in code as well as for clicks. The switch is also the context
  // object, so the connection ends with it, but `settings` is held by reference and must outlive
  // the switch.
  QObject::connect(toggle, &QCheckBox::toggled, toggle,
                   [&settings, setting](bool on) { settings.setValue(setting, on); });
}

// The pill's size: the slider counts 0.05 steps from 0.75 up to 1.5.
constexpr double kPillScaleMin = 0.75;
// (1.5 − 0.75) / 0.05 = 15, so the slider has the sixteen positions 0 … 15. The lower bound, this
// count and the formula in pillScaleAt must change together.
constexpr int kPillScaleSteps = 15;

// Counts in whole hundredths and divides once, so rounding errors do not add up over the steps:
// step 5 gives 100 / 100 = 1.0 and step 15 gives 150 / 100 = 1.5.
double pillScaleAt(int step) { return (75.0 + 5.0 * step) / 100.0; }

// The nearest step for a stored scale, which need not lie on one: 1.02 gives 5.4 and so step 5.
// Rounding also absorbs a quotient that falls just below a whole number. A scale out of range
// stops at an end, so 2.0 gives 25 and then 15.
int pillStepOf(double scale) {
  const long step = std::lround((scale - kPillScaleMin) / 0.05);
  return static_cast<int>(std::clamp(step, 0L, static_cast<long>(kPillScaleSteps)));
}

// Rounds because the product can fall just short: 1.15 * 100 is slightly under 115 in binary and
// would be cut to 114.
QString percentText(double scale) { return QString::number(std::lround(scale * 100)) + "%"; }

QString soundFailureText(SoundFailure failure) {
  switch (failure) {
    case SoundFailure::noDevice:
      return qtext(
          "No sound device answered, so alert sounds stay silent. Check that a sound device is "
          "connected and that the sound service (PipeWire or PulseAudio) is running.");
    case SoundFailure::turnedOff:
      return qtext("Event sounds are off in your desktop's settings, so alert sounds stay silent.");
    case SoundFailure::unreadable:
      return qtext("The chosen sound's file could not be read, so it stays silent.");
  }
  // Reached only by a value that matches no case. Leaving out a default lets the compiler warn
  // when a new failure has no text.
  return {};
}

QColor codexColor(const ZembrolSettings& settings) {
  return setupcolors::agent(settings.primaryColor(AgentProvider::codex));
}

}  // namespace

// Builds the rows first, then connects them, then fills them from the settings. `sounds` and
// `player` may be null: the sound pickers are then empty, or no sample plays and the failure line
// stays hidden. Whatever is passed is kept in the handlers and must outlive the tab.
std::unique_ptr<QWidget> makeNotificationsTab(ZembrolSettings& settings, const SoundLibrary* sounds,
                                              SoundPlayer* player) {
  FormPage form = makeFormPage(QStringLiteral("notificationsTab"));
  QFormLayout* rows = addSection(form);

  QCheckBox* statusAnimations = addToggle(rows, "Status animations", "statusAnimations");
  QCheckBox* completion =
      addToggle(rows, "Notify when an agent finishes", "completionNotifications");
  QComboBox* threshold = addPicker(rows, "Only if it worked at least", "completionMinimumSeconds",
                                   {{qtext("Always"), 0.0},
                                    {qtext("10 seconds"), 10.0},
                                    {qtext("30 seconds"), 30.0},
                                    {qtext("1 minute"), 60.0},
                                    {qtext("2 minutes"), 120.0},
                                    {qtext("5 minutes"), 300.0}});
  QCheckBox* completionSound = addToggle(rows, "Play a sound", "completionSound");
  QCheckBox* errors = addToggle(rows, "Error notifications", "errorNotifications");
  QCheckBox* soundsEnabled = addToggle(rows, "Sound effects", "soundsEnabled");

  // Only sounds that can be loaded now are offered, in case order.
  std::vector<std::pair<QString, QVariant>> soundOptions;
  if (sounds) {
    for (AgentSound sound : sounds->availableSounds()) {
      // The enum value travels as an int in the item data, and the pick handler casts it back. The
      // list is made once, so a sound that becomes loadable later is not offered until the tab is
      // built again.
      soundOptions.emplace_back(qs(soundTitle(sound)), static_cast<int>(sound));
    }
  }
  struct SoundRow {
    QComboBox* picker;
    Setting setting;
  };
  // Elements of a braced list are evaluated from left to right, so the addPicker calls also fix
  // the order of the three rows on the form.
  const std::vector<SoundRow> soundRows{
      {addPicker(rows, "Approval request sound", "requestSound", soundOptions),
       Setting::requestSound},
      {addPicker(rows, "Critical request sound", "criticalSound", soundOptions),
       Setting::criticalSound},
      {addPicker(rows, "Agent finished sound", "finishedSound", soundOptions),
       Setting::finishedSound},
  };

  // One quiet line when the desktop cannot play sounds; the log alone tells no one.
  QLabel* soundFailure = secondaryFootnote({}, rows->parentWidget());
  soundFailure->setObjectName(QStringLiteral("soundFailure"));
  rows->addRow(soundFailure);
  const auto showSoundFailure = [soundFailure, player] {
    const std::optional<SoundFailure> failure = player ? player->failure() : std::nullopt;
    soundFailure->setVisible(failure.has_value());
    if (failure) soundFailure->setText(soundFailureText(*failure));
  };
  // Runs after addRow has put the label inside the group box. Showing a label that had no parent
  // would open it as a window.
  showSoundFailure();
  // The tray's alert sounds fail too, with or without this tab on screen.
  if (player) {
    // The label is the context object, so the player may outlive the tab without calling into a
    // deleted widget.
    QObject::connect(player, &SoundPlayer::failureChanged, soundFailure, showSoundFailure);
  }

  QComboBox* popups = addPicker(
      rows, "Approval Popups", "approvalPopupMode",
      {{qtext("Automatically Show"), static_cast<int>(ApprovalPopupMode::automaticallyShow)},
       {qtext("Notify Only"), static_cast<int>(ApprovalPopupMode::notifyOnly)},
       {qtext("Manual Only"), static_cast<int>(ApprovalPopupMode::manualOnly)}});
  form.column->addStretch(1);

  // Handlers are attached only now that the pickers are filled. Adding the first item to an empty
  // picker moves its index from -1 to 0, which would otherwise write that item over the stored
  // setting.
  bindToggle(statusAnimations, settings, Setting::statusAnimations);
  bindToggle(completion, settings, Setting::completionNotifications);
  bindToggle(completionSound, settings, Setting::completionSound);
  bindToggle(errors, settings, Setting::errorNotifications);
  bindToggle(soundsEnabled, settings, Setting::soundsEnabled);
  QObject::connect(threshold, &QComboBox::currentIndexChanged, threshold,
                   [&settings, threshold](int index) {
                     // An index of -1 means nothing is selected. Its item data is invalid and
                     // reads as 0.0, which would store "Always".
                     if (index < 0) return;
                     settings.setCompletionMinimumSeconds(threshold->itemData(index).toDouble());
                   });
  QObject::connect(popups, &QComboBox::currentIndexChanged, popups, [&settings, popups](int index) {
    // Without this check an index of -1 would read as 0 and be cast to whichever mode has that
    // number.
    if (index >= 0) {
      settings.setApprovalPopupMode(
          static_cast<ApprovalPopupMode>(popups->itemData(index).toInt()));
    }
  });
  // The handler copies `row`, since `soundRows` is local and gone by the time a pick is made. The
  // picker it points to belongs to the page and lives on.
  for (const SoundRow& row : soundRows) {
    // A sample plays only for a pick that changes the sound; showing the tab plays nothing.
    QObject::connect(
        row.picker, &QComboBox::currentIndexChanged, row.picker,
        [&settings, row, sounds, player, showSoundFailure](int index) {
          if (index < 0) return;
          const auto sound = static_cast<AgentSound>(row.picker->itemData(index).toInt());
          // Must be compared before the write below; afterwards the stored value would equal the
          // pick and no sample would ever play.
          const bool changed = settings.value(row.setting) != ZembrolSettings::Value(sound);
          settings.setValue(row.setting, sound);
          if (changed && sounds && player) {
            playSound(*player, *sounds, sound);
            // Reads the player's state again right after the sample, so the line reflects this
            // attempt without waiting for the signal.
            showSoundFailure();
          }
        });
  }

  // Brings every control on the tab up to date from the settings. A control only writes its
  // setting; the `changed` signal then leads back here, so a change made elsewhere takes the same
  // path. The widget pointers and `soundRows` are captured by copy because this outlives the
  // function.
  auto show = [&settings, rows, statusAnimations, completion, threshold, completionSound, errors,
               soundsEnabled, soundRows, popups] {
    showValue(statusAnimations, settings.statusAnimations());
    showValue(completion, settings.completionNotifications());
    showValue(threshold, settings.completionMinimumSeconds());
    showValue(completionSound, settings.completionSound());
    showValue(errors, settings.errorNotifications());
    showValue(soundsEnabled, settings.soundsEnabled());
    for (const SoundRow& row : soundRows) {
      // std::get throws if the setting holds another type, so each setting listed in `soundRows`
      // must hold an AgentSound.
      showValue(row.picker, static_cast<int>(std::get<AgentSound>(settings.value(row.setting))));
      setRowEnabled(rows, row.picker, settings.soundsEnabled());
    }
    showValue(popups, static_cast<int>(settings.approvalPopupMode()));
    // Greyed rows keep their values; they come back as they were.
    setRowEnabled(rows, threshold, settings.completionNotifications());
    // Follows the completion switch only, not "Sound effects". A switch has no separate title, so
    // it needs no setRowEnabled.
    completionSound->setEnabled(settings.completionNotifications());
  };
  QObject::connect(&settings, &ZembrolSettings::changed, form.tab.get(), show);
  // The connection only reports later changes, so the first fill has to be made by hand.
  show();
  // `form.tab` is a member, not a local variable, so it is not moved implicitly and a unique_ptr
  // cannot be copied. The widget itself stays where it is, which keeps the pointers held by the
  // handlers valid.
  return std::move(form.tab);
}

// Built in the same order as the Notifications tab. The slider never touches the percentage or the
// sample itself: it writes the scale, and `show` reads it back and updates both.
std::unique_ptr<QWidget> makeBehaviorTab(ZembrolSettings& settings) {
  FormPage form = makeFormPage(QStringLiteral("behaviorTab"));

  QFormLayout* displays = addSection(form);
  QCheckBox* builtInOnly =
      addToggle(displays, "Only on the MacBook's built-in display", "builtInDisplayOnly");

  QFormLayout* pill = addSection(form, qtext("External display pill"));
  QCheckBox* showPill =
      addToggle(pill, "Show the pill on external displays", "showExternalDisplayPill");
  // Holds the sample and the size row in one widget, since disabling a widget disables its
  // children too.
  auto* block = new QWidget(pill->parentWidget());
  block->setObjectName(QStringLiteral("pillSizeBlock"));
  auto* stack = new QVBoxLayout(block);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(12);
  auto* preview =
      new ExternalPillSizePreview(settings.externalDisplayPillScale(), codexColor(settings), block);
  stack->addWidget(preview);
  auto* sizeRow = new QHBoxLayout;
  auto* sizeLabel = new QLabel(qtext("Size"), block);
  auto* slider = new QSlider(Qt::Horizontal, block);
  slider->setObjectName(QStringLiteral("externalDisplayPillScale"));
  slider->setAccessibleName(qtext("Size"));
  slider->setRange(0, kPillScaleSteps);
  slider->setSingleStep(1);
  slider->setPageStep(1);
  slider->setTracking(true);  // every value while dragged is written
  auto* percent = new QLabel(block);
  percent->setObjectName(QStringLiteral("pillScalePercent"));
  percent->setFont(withMonospacedDigits(percent->font()));
  // A fixed width keeps the slider from changing length under the pointer as the text grows from
  // "75%" to "150%".
  percent->setFixedWidth(44);
  percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  setSecondaryText(percent, *block);
  sizeRow->addWidget(sizeLabel);
  sizeRow->addWidget(slider, 1);
  sizeRow->addWidget(percent);
  stack->addLayout(sizeRow);
  pill->addRow(block);
  QLabel* pillCaption = secondaryFootnote(
      qtext("Changes the collapsed pill only. The expanded request card keeps its normal size."),
      pill->parentWidget());
  pillCaption->setObjectName(QStringLiteral("pillCaption"));
  pill->addRow(pillCaption);

  QFormLayout* indicators = addSection(form);
  QCheckBox* compact =
      addToggle(indicators, "Compact session indicators", "compactSessionIndicators");
  QCheckBox* requestPreview = addToggle(indicators, "Show request preview", "showRequestPreview");
  QCheckBox* chats =
      addToggle(indicators, "Show activity and questions from desktop chats", "glowForPlainChats");
  indicators->addRow(secondaryFootnote(qtext("Shows Claude and ChatGPT activity and lets you "
                                             "answer their choice cards from the notch. "
                                             "Requires Accessibility access."),
                                       indicators->parentWidget()));
  form.column->addStretch(1);

  bindToggle(builtInOnly, settings, Setting::builtInDisplayOnly);
  bindToggle(showPill, settings, Setting::showExternalDisplayPill);
  bindToggle(compact, settings, Setting::compactSessionIndicators);
  bindToggle(requestPreview, settings, Setting::showRequestPreview);
  bindToggle(chats, settings, Setting::glowForPlainChats);
  // Receives the step number, not the scale, so it goes through pillScaleAt first.
  QObject::connect(slider, &QSlider::valueChanged, slider, [&settings](int step) {
    settings.setExternalDisplayPillScale(pillScaleAt(step));
  });

  auto show = [&settings, builtInOnly, showPill, block, preview, slider, percent, compact,
               requestPreview, chats] {
    showValue(builtInOnly, settings.builtInDisplayOnly());
    showValue(showPill, settings.showExternalDisplayPill());
    const double scale = settings.externalDisplayPillScale();
    {
      // Without the blocker, showing a scale between two steps could overwrite it: 1.02 moves the
      // slider to step 5, whose valueChanged would store 1.0. The braces end the blocking right
      // after the move.
      const QSignalBlocker quiet(slider);
      slider->setValue(pillStepOf(scale));
    }
    percent->setText(percentText(scale));
    preview->setScale(scale);
    block->setEnabled(settings.showExternalDisplayPill());
    showValue(compact, settings.compactSessionIndicators());
    showValue(requestPreview, settings.showRequestPreview());
    showValue(chats, settings.glowForPlainChats());
  };
  QObject::connect(&settings, &ZembrolSettings::changed, form.tab.get(), show);
  // The sample is drawn in the Codex colour, which the Appearance tab can change.
  QObject::connect(&settings, &ZembrolSettings::agentColorsChanged, preview,
                   [&settings, preview] { preview->setColor(codexColor(settings)); });
  show();
  return std::move(form.tab);
}

}  // namespace zembrol
