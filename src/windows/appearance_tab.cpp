/*
 * Shows the settings' colours and glow values in widgets and writes the user's changes straight
 * back. The path is a circle: a widget calls a setter on the settings, their signal runs the
 * refresh methods, and these put the stored values into the widgets and a new NotchAppearance into
 * the preview. The tab itself keeps just the agent chosen for the preview. The free functions at
 * the top translate between agent groups, menu selections, QColor and stored colour choices. Both
 * halves of the tab must be built before the first refresh, which uses the widgets and slider
 * callbacks they create.
 */
#include "windows/appearance_tab.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "shell/zembrol_settings.h"
#include "platform/qt_values.h"
#include "windows/notch_preview.h"
#include "windows/settings_tabs.h"
#include "windows/setup_widgets.h"

namespace zembrol {

namespace {

constexpr std::array<AppearanceAgentGroup, 3> kGroups = allCases<AppearanceAgentGroup>();
// Four providers against three groups: Codex and ChatGPT share one row, yet canResetColors() looks
// at each of them.
constexpr std::array<AgentProvider, 4> kColorProviders{
    AgentProvider::claudeCode, AgentProvider::codex, AgentProvider::openCode,
    AgentProvider::chatGPT};

// Through the setup wording, so the tab speaks of the glow a Linux screen has.
QString text(const char* english) { return qtext(english); }

}  // namespace

std::string_view title(AppearanceAgentGroup group) {
  switch (group) {
    case AppearanceAgentGroup::claudeCode:
      return "Claude Code";
    case AppearanceAgentGroup::openAI:
      return "Codex / ChatGPT";
    case AppearanceAgentGroup::openCode:
      return "OpenCode";
  }
  // Reached only by a value outside the enum; the fallback matches the one in provider(), so title
  // and colour still agree.
  return "Claude Code";
}

// The shared group maps to codex, so its row and preview read and write Codex's colour choice.
AgentProvider provider(AppearanceAgentGroup group) {
  switch (group) {
    case AppearanceAgentGroup::claudeCode:
      return AgentProvider::claudeCode;
    case AppearanceAgentGroup::openAI:
      return AgentProvider::codex;
    case AppearanceAgentGroup::openCode:
      return AgentProvider::openCode;
  }
  return AgentProvider::claudeCode;
}

// Gives the string stored as item data in the colour menu. Every custom colour, whatever its
// value, maps to the one "custom" entry; a preset maps to its id. selectColor() is the way back.
std::string colorSelection(const AgentColorChoice& choice) {
  return choice.kind() == AgentColorChoice::Kind::custom ? "custom" : choice.id();
}

// "custom" names no colour, so it needs a value to start from: an existing custom colour is kept,
// while an agent on a preset gets kDefaultCustomColor. Choosing "Custom" twice therefore doesn't
// lose the colour already picked.
void selectColor(ZembrolSettings& settings, AgentProvider provider, std::string_view selection) {
  if (selection == "custom") {
    const AgentColorChoice current = settings.colorChoice(provider);
    settings.setColorChoice(current.kind() == AgentColorChoice::Kind::custom
                                ? current
                                : AgentColorChoice::custom(kDefaultCustomColor),
                            provider);
    return;
  }
  settings.setColorChoice(AgentColorChoice::fromRawValue(selection), provider);
}

// Packs a colour as 0xRRGGBB and drops its alpha. Components of 1.0, 0.5 and 0.0 become 255, 128
// and 0, which gives 0xFF8000. An invalid colour gives no value, so that it can't pass for black.
std::optional<std::uint32_t> customColorValue(const QColor& color) {
  if (!color.isValid()) return std::nullopt;
  // A wide-gamut colour keeps its components past 0 … 1; any other converts to sRGB.
  const QColor srgb = color.spec() == QColor::ExtendedRgb ? color : color.toRgb();
  if (!srgb.isValid()) return std::nullopt;
  const auto channel = [](float component) -> std::uint32_t {
    const double scaled = static_cast<double>(component) * 255.0;
    // Clamping doesn't catch NaN, and converting NaN to an integer is undefined, so a component
    // that isn't finite counts as 0.
    if (!std::isfinite(scaled)) return 0;
    // Clamped before the cast because an extended colour can lie outside the range: 1.2 scales to
    // 306 and ends at 255, and -0.1 ends at 0. Otherwise an oversized channel would spill into its
    // neighbour's bits.
    return static_cast<std::uint32_t>(std::clamp(std::round(scaled), 0.0, 255.0));
  };
  return (channel(srgb.redF()) << 16) | (channel(srgb.greenF()) << 8) | channel(srgb.blueF());
}

void pickCustomColor(ZembrolSettings& settings, AgentProvider provider, const QColor& color) {
  // An invalid colour leaves the stored choice as it was.
  if (const auto value = customColorValue(color)) {
    settings.setColorChoice(AgentColorChoice::custom(*value), provider);
  }
}

// True as soon as one provider has left its icon colour; refreshColors() uses it to enable the
// reset button.
bool canResetColors(const ZembrolSettings& settings) {
  return std::any_of(kColorProviders.begin(), kColorProviders.end(), [&](AgentProvider p) {
    return settings.colorChoice(p).kind() != AgentColorChoice::Kind::icon;
  });
}

AppearanceTab::AppearanceTab(ZembrolSettings& settings, const ScreenSource* screens,
                             QWidget* parent)
    : QWidget(parent), m_settings(settings) {
  setObjectName(QStringLiteral("appearanceTab"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(makePreviewBlock(screens));
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  layout->addWidget(divider);
  layout->addWidget(makeForm(), 1);

  // The settings announce colours separately from the rest, so each signal refreshes just its own
  // widgets. Both also redraw the preview, which depends on the two kinds of value.
  connect(&m_settings, &ZembrolSettings::changed, this, [this] {
    refreshSettings();
    refreshPreview();
  });
  connect(&m_settings, &ZembrolSettings::agentColorsChanged, this, [this] {
    refreshColors();
    refreshPreview();
  });
  // No signal has fired yet, so the first values are put in by hand, once the widgets exist.
  refreshSettings();
  refreshColors();
  refreshPreview();
}

// Serves a click on a segment as well as a call from code. After a click the button is already
// checked; after a call this moves the selection to match.
void AppearanceTab::setPreviewAgent(AppearanceAgentGroup group) {
  m_previewAgent = group;
  if (QAbstractButton* button = m_agentButtons->button(static_cast<int>(group))) {
    // Keeps the group silent while the button is set from code, so listeners don't take it for a
    // choice by the user.
    const QSignalBlocker blocker(m_agentButtons);
    button->setChecked(true);
  }
  refreshPreview();
}

QWidget* AppearanceTab::makePreviewBlock(const ScreenSource* screens) {
  auto* block = new QWidget(this);
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(16, 12, 16, 14);
  column->setSpacing(10);

  auto* heading = new QLabel(text("Notch preview"), block);
  heading->setFont(scaledFont(*block, 1, QFont::DemiBold));
  column->addWidget(heading);

  m_preview = new NotchAppearancePreview(&m_settings, screens, block);
  m_preview->setFixedHeight(112);
  column->addWidget(m_preview);

  auto* picker = new QWidget(block);
  picker->setObjectName(QStringLiteral("previewAgent"));
  picker->setAccessibleName(text("Preview agent"));
  auto* segments = new QHBoxLayout(picker);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  segments->addWidget(new QLabel(text("Preview agent"), picker));
  segments->addSpacing(8);
  m_agentButtons = new QButtonGroup(picker);
  m_agentButtons->setExclusive(true);
  for (AppearanceAgentGroup group : kGroups) {
    auto* button = new QPushButton(qtext(title(group)), picker);
    button->setObjectName(QStringLiteral("previewAgent.%1").arg(qs(rawValue(group))));
    button->setCheckable(true);
    button->setChecked(group == m_previewAgent);
    // The enum value is the button's id, which lets idClicked be cast straight back to a group and
    // setPreviewAgent() find the button.
    m_agentButtons->addButton(button, static_cast<int>(group));
    segments->addWidget(button, 1);
  }
  connect(m_agentButtons, &QButtonGroup::idClicked, this,
          [this](int id) { setPreviewAgent(static_cast<AppearanceAgentGroup>(id)); });
  column->addWidget(picker);

  column->addWidget(
      secondaryFootnote(text("This is the same contour renderer used around the real notch. "
                             "Appearance changes are shown here immediately."),
                        block));
  return block;
}

QWidget* AppearanceTab::makeForm() {
  const ScrollingColumn scrolling = makeScrollingColumn(this, {16, 12, 16, 16});
  scrolling.scroll->setObjectName(QStringLiteral("appearanceForm"));
  QWidget* page = scrolling.page;
  QVBoxLayout* sections = scrolling.column;

  auto* colors = new QGroupBox(text("Agent colors"), page);
  colors->setObjectName(QStringLiteral("agentColors"));
  auto* colorRows = new QVBoxLayout(colors);
  for (std::size_t i = 0; i < kGroups.size(); ++i) {
    // The group has to be set first: makeColorRow() takes the provider, the title and the object
    // names from it.
    m_colorRows[i].group = kGroups[i];
    colorRows->addWidget(makeColorRow(m_colorRows[i]));
  }
  m_resetColors = new QPushButton(text("Reset to icon colors"), colors);
  m_resetColors->setObjectName(QStringLiteral("resetColors"));
  connect(m_resetColors, &QPushButton::clicked, this, [this] { m_settings.resetColorsToIcons(); });
  colorRows->addWidget(m_resetColors, 0, Qt::AlignLeft);
  colorRows->addWidget(
      secondaryFootnote(text("Each agent keeps the color of its icon by default. Pick "
                             "another one for the notch glow, the approval panel and the "
                             "menu."),
                        colors));
  sections->addWidget(colors);

  auto* glow = new QGroupBox(page);
  glow->setObjectName(QStringLiteral("glowSettings"));
  auto* form = new QFormLayout(glow);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  using S = ZembrolSettings::Setting;
  // A step of 0 makes this a continuous slider: 0 to 1 becomes positions 0 to 1000.
  addSlider(form, text("Glow intensity"), "glowIntensity", 0, 1, 0, S::glowIntensity);
  // In steps of 0.1 a unit has 10 positions, so 0.5 to 3.0 becomes 5 to 30, and position 17 stores
  // 1.7.
  addSlider(form, text("Glow thickness"), "glowThickness", 0.5, 3.0, 0.1, S::glowThickness);
  m_glowEnabled = new QCheckBox(text("Glow enabled"), glow);
  m_glowEnabled->setObjectName(QStringLiteral("glowEnabled"));
  connect(m_glowEnabled, &QCheckBox::toggled, this,
          [this](bool on) { m_settings.setGlowEnabled(on); });
  form->addRow(m_glowEnabled);
  addSlider(form, text("Animation intensity"), "animationIntensity", 0, 1, 0,
            S::animationIntensity);
  m_compactMode = new QCheckBox(text("Compact display mode"), glow);
  m_compactMode->setObjectName(QStringLiteral("compactMode"));
  connect(m_compactMode, &QCheckBox::toggled, this,
          [this](bool on) { m_settings.setCompactMode(on); });
  form->addRow(m_compactMode);
  m_queueLayout = new QComboBox(glow);
  m_queueLayout->setObjectName(QStringLiteral("queueLayout"));
  m_queueLayout->addItem(text("Columns"), qs(rawValue(QueueLayoutMode::columns)));
  m_queueLayout->addItem(text("Single card with arrows"),
                         qs(rawValue(QueueLayoutMode::singleCard)));
  // activated comes from the user's choice and not from a change made in code, so
  // refreshSettings() can set the box without writing the mode back.
  connect(m_queueLayout, &QComboBox::activated, this, [this](int index) {
    const auto mode =
        fromRawValue<QueueLayoutMode>(m_queueLayout->itemData(index).toString().toStdString());
    // Item data that names no known mode is ignored and the current one stays.
    if (mode) m_settings.setQueueLayoutMode(*mode);
  });
  form->addRow(text("Queue layout"), m_queueLayout);
  // Negative ranges work the same way: in steps of 0.5, -2 to 3 becomes positions -4 to 6.
  addSlider(form, text("Contour inset calibration"), "contourInsetCalibration", -2, 3, 0.5,
            S::contourInsetCalibration);
  addSlider(form, text("Corner radius calibration"), "cornerRadiusCalibration", -4, 4, 0.5,
            S::cornerRadiusCalibration);
  form->addRow(
      secondaryFootnote(text("Calibration is aligned to your display's pixel grid. Change it only "
                             "if the glow does not sit flush against the notch."),
                        glow));
  sections->addWidget(glow);
  sections->addStretch(1);
  return scrolling.scroll;
}

// Fills in the row's label, menu and well, which refreshColors() later updates. Colours and
// selection are left unset here.
QWidget* AppearanceTab::makeColorRow(ColorRow& row) {
  const AgentProvider p = provider(row.group);
  const QString name = qs(rawValue(row.group));
  auto* widget = new QWidget(this);
  widget->setObjectName(QStringLiteral("agentColorRow.%1").arg(name));
  auto* line = new QHBoxLayout(widget);
  line->setContentsMargins(0, 0, 0, 0);

  row.label = new QLabel(qtext(title(row.group)), widget);
  row.label->setObjectName(QStringLiteral("agentColorLabel.%1").arg(name));
  line->addWidget(row.label, 1);

  row.menu = new QComboBox(widget);
  row.menu->setObjectName(QStringLiteral("agentColor.%1").arg(name));
  row.menu->setAccessibleName(qtext(title(row.group)));
  // Copies the pixel ratio, so the dots are drawn for the screen's density as it is when the row
  // is built.
  const auto dot = [ratio = widget->devicePixelRatioF()](const RGBColor& color) {
    return QIcon(dotPixmap(setupcolors::agent(color), ratio));
  };
  for (const AgentColorChoice& choice : AgentColorChoice::presets()) {
    // The icon preset has no colour in common between agents, so its dot comes from this agent's
    // icon palette and its text names the agent, as in "Icon color (OpenCode)".
    if (choice.kind() == AgentColorChoice::Kind::icon) {
      row.menu->addItem(
          dot(iconPalette(p)[0]),
          text("Icon color") + QStringLiteral(" (") + qtext(title(row.group)) + QStringLiteral(")"),
          qs(choice.id()));
    } else {
      row.menu->addItem(dot(choice.palette()), qs(choice.title()), qs(choice.id()));
    }
  }
  // The data must be the same word that colorSelection() returns, or a custom colour would find no
  // entry to show.
  row.menu->addItem(text("Custom"), QStringLiteral("custom"));
  connect(row.menu, &QComboBox::activated, this, [this, p, menu = row.menu](int index) {
    selectColor(m_settings, p, menu->itemData(index).toString().toStdString());
  });
  line->addWidget(row.menu);

  row.well = new QPushButton(widget);
  row.well->setObjectName(QStringLiteral("colorWell.%1").arg(name));
  row.well->setFixedSize(44, 22);
  row.well->setAccessibleName(QString());
  // Holds the row by reference for as long as the button lives, so the entries of m_colorRows must
  // stay where they are once the rows are built.
  connect(row.well, &QPushButton::clicked, this, [this, &row] { openColorWell(row); });
  line->addWidget(row.well);
  return widget;
}

// QSlider counts in whole numbers, so a setting is scaled by perUnit on the way in and divided by
// it on the way out. Besides the slider, this registers a callback with which refreshSettings()
// brings it up to date.
QSlider* AppearanceTab::addSlider(QFormLayout* form, const QString& label, const char* name,
                                  double minimum, double maximum, double step,
                                  ZembrolSettings::Setting setting) {
  // Whole positions: a step of 0 stands for a continuous range, cut into thousandths.
  const double perUnit = step > 0 ? std::round(1 / step) : 1000;
  auto* slider = new QSlider(Qt::Horizontal, form->parentWidget());
  slider->setObjectName(QString::fromLatin1(name));
  slider->setAccessibleName(label);
  // Set before the connection below: a range starting above 0 moves the slider's value, and that
  // signal would otherwise store the minimum over the user's setting.
  slider->setRange(static_cast<int>(std::lround(minimum * perUnit)),
                   static_cast<int>(std::lround(maximum * perUnit)));
  // An arrow key moves a stepped slider by one step and a continuous one by 0.01; a page key moves
  // them by five steps or 0.1.
  slider->setSingleStep(step > 0 ? 1 : 10);
  slider->setPageStep(step > 0 ? 5 : 100);
  // Reports each position during a drag, not just the last, so the preview follows the handle.
  slider->setTracking(true);
  connect(slider, &QSlider::valueChanged, this, [this, setting, perUnit](int position) {
    m_settings.setValue(setting, position / perUnit);
  });
  m_sliderRefreshers.push_back([this, slider, setting, perUnit] {
    // Without the block, showing a value would also store its rounded form: 0.12345 sits at
    // position 123, and the slider would write back 0.123.
    const QSignalBlocker blocker(slider);
    // std::get throws for any other type, so addSlider() may be given only settings that hold a
    // double.
    const double value = std::get<double>(m_settings.value(setting));
    slider->setValue(static_cast<int>(std::lround(value * perUnit)));
  });
  form->addRow(label, slider);
  return slider;
}

// Opens on the stored custom colour, or on the agent's current main colour if the choice isn't
// custom.
void AppearanceTab::openColorWell(const ColorRow& row) {
  const AgentProvider p = provider(row.group);
  const AgentColorChoice choice = m_settings.colorChoice(p);
  const QColor current = choice.kind() == AgentColorChoice::Kind::custom
                             ? QColor::fromRgb(choice.value())
                             : setupcolors::agent(m_settings.primaryColor(p));
  auto* dialog = new QColorDialog(current, this);
  dialog->setObjectName(QStringLiteral("colorWellDialog"));
  // Stored colours have no alpha, so the dialog doesn't offer it.
  dialog->setOption(QColorDialog::ShowAlphaChannel, false);
  dialog->setOption(QColorDialog::DontUseNativeDialog, true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // colorSelected comes when the user accepts, so cancelling changes nothing. The provider is
  // captured by value, as the dialog outlives this call.
  connect(dialog, &QColorDialog::colorSelected, this,
          [this, p](const QColor& color) { pickCustomColor(m_settings, p, color); });
  // open() returns at once, unlike exec(). The dialog then deletes itself on closing, through the
  // attribute set above.
  dialog->open();
}

// Brings the rows and the reset button in line with the stored choices; it runs at the start and
// after each announced colour change.
void AppearanceTab::refreshColors() {
  for (ColorRow& row : m_colorRows) {
    const AgentProvider p = provider(row.group);
    const AgentColorChoice choice = m_settings.colorChoice(p);
    const QColor primary = setupcolors::agent(m_settings.primaryColor(p));
    // The dot before the title, in the agent's current colour.
    row.label->setText(QStringLiteral("<span style=\"color:%1\">\u25CF</span>&nbsp;%2")
                           .arg(primary.name(), qtext(title(row.group)).toHtmlEscaped()));
    row.label->setProperty("dotColor", primary);
    showValue(row.menu, qs(colorSelection(choice)));
    const bool custom = choice.kind() == AgentColorChoice::Kind::custom;
    // Left invalid for a preset, so the wellColor property tells "no custom colour" apart from
    // black.
    const QColor well = custom ? QColor::fromRgb(choice.value()) : QColor();
    // The well appears only with a custom choice. Choosing "Custom" in the menu stores one, the
    // colour signal leads here, and the well becomes available to click.
    row.well->setVisible(custom);
    if (custom) {
      row.well->setStyleSheet(
          QStringLiteral("QPushButton { background-color: %1; border: 1px "
                         "solid rgba(128, 128, 128, 0.6); border-radius: 4px; }")
              .arg(well.name()));
    }
    row.well->setProperty("wellColor", well);
  }
  m_resetColors->setEnabled(canResetColors(m_settings));
}

void AppearanceTab::refreshSettings() {
  // Each callback reads its own setting, so a slider added through addSlider() is refreshed here
  // without further code.
  for (const auto& refresh : m_sliderRefreshers) refresh();
  showValue(m_glowEnabled, m_settings.glowEnabled());
  showValue(m_compactMode, m_settings.compactMode());
  showValue(m_queueLayout, qs(rawValue(m_settings.queueLayoutMode())));
}

// Builds the whole appearance anew each time instead of patching the field that changed, so the
// preview can't drift from the settings.
void AppearanceTab::refreshPreview() {
  NotchAppearance appearance;
  appearance.provider = provider(m_previewAgent);
  appearance.glowIntensity = m_settings.glowIntensity();
  appearance.glowThickness = m_settings.glowThickness();
  appearance.glowEnabled = m_settings.glowEnabled();
  appearance.animationIntensity = m_settings.animationIntensity();
  appearance.contourInsetCalibration = m_settings.contourInsetCalibration();
  appearance.cornerRadiusCalibration = m_settings.cornerRadiusCalibration();
  // The colours themselves aren't copied, just their revision, so an appearance built after a
  // colour change can differ even when the other fields are equal.
  appearance.colorRevision = m_settings.agentColorRevision();
  m_preview->setAppearance(appearance);
}

// The tab has no parent yet, so the caller owns it until a parent takes over. It keeps a reference
// to the settings, which must outlive it.
std::unique_ptr<QWidget> makeAppearanceTab(ZembrolSettings& settings, const ScreenSource* screens) {
  return std::make_unique<AppearanceTab>(settings, screens);
}

}  // namespace zembrol
