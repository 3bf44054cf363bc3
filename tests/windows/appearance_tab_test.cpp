// The Appearance tab off screen, over in-memory defaults whose write log shows each key: the
// preview agent (never stored), the sliders' ranges and steps, the queue layout, the agent
// colour menus, the colour well and "Reset to icon colors", and the preview following them.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QColorDialog>
#include <QComboBox>
#include <QPushButton>
#include <QSlider>

#include <memory>

#include "shell/zembrol_settings.h"
#include "hud/hud_renderer_view.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "support/accessible_text.h"
#include "support/in_memory_user_defaults.h"
#include "windows/appearance_tab.h"
#include "windows/notch_preview.h"
#include "windows/notched_panel.h"
#include "windows/settings_tabs.h"
#include "windows/settings_view.h"
#include "windows/setup_fixture.h"

namespace zembrol {
namespace {

using P = AgentProvider;
using Kind = AgentColorChoice::Kind;

using testing::notchedPanel;

// Members are built in the order they depend on each other: the colour store reads the defaults,
// and the settings use both. The tab in `widget` is declared last, so it is destroyed before the
// settings and screens it points to.
class AppearanceTabTest : public ::testing::Test {
 protected:
  AppearanceTabTest()
      : colors(defaults),
        settings(defaults, colors, [this] { ++handlerCalls; }),
        screens({notchedPanel()}) {}

  // Each call replaces the tab of the one before, which is destroyed once the new one is made.
  // References and child pointers taken from the earlier tab are then dead.
  AppearanceTab& openTab() {
    widget = makeAppearanceTab(settings, &screens);
    widget->resize(680, 900);
    return *static_cast<AppearanceTab*>(widget.get());
  }
  template <class W>
  W* child(const QString& name) {
    // The search goes through all descendants by object name. A miss only records a failure and
    // returns null, so a caller that wants to stop there has to assert on the pointer itself.
    W* found = widget->findChild<W*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  // What a user's pick in a menu does: the item becomes current and the menu reports it.
  void pick(const QString& menuName, const QString& data) {
    auto* menu = child<QComboBox>(menuName);
    const int index = menu->findData(data);
    // This assertion leaves only pick(), not the test that called it, so the checks after a bad
    // menu name still run and may fail as well.
    ASSERT_GE(index, 0) << data.toStdString();
    menu->setCurrentIndex(index);
    // Qt sends activated() only for a user's choice, not for setCurrentIndex, so it is emitted by
    // hand. It also fires when the index stays the same, which is how picking "custom" twice is
    // tested.
    emit menu->activated(index);
  }
  std::string storedColor(P provider) {
    const DefaultsValue value = defaults.value(agentColorDefaultsKey(provider));
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::holds_alternative<std::monostate>(value) ? "<none>" : "<other>";
  }
  // Keys come in the order they were written, repeats included, so a comparison with a list also
  // catches extra writes.
  std::vector<std::string> writtenKeys() const {
    std::vector<std::string> keys;
    for (const auto& [key, value] : defaults.writes()) keys.push_back(key);
    return keys;
  }

  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors;
  ZembrolSettings settings;
  StaticScreenSource screens;
  // Counts calls of the settings' change handler, passed in by the constructor.
  int handlerCalls = 0;
  std::unique_ptr<QWidget> widget;
};

TEST_F(AppearanceTabTest, ANewTabPreviewsCodexWhateverWasPickedBefore) {
  AppearanceTab& tab = openTab();
  EXPECT_EQ(tab.objectName(), "appearanceTab");
  EXPECT_EQ(tab.previewAgent(), AppearanceAgentGroup::openAI);
  EXPECT_EQ(tab.preview().appearance().provider, P::codex);
  EXPECT_EQ(testing::accessibleText(&tab.preview(), QAccessible::Value), "Codex indicator");

  child<QPushButton>("previewAgent.claudeCode")->click();
  EXPECT_EQ(tab.previewAgent(), AppearanceAgentGroup::claudeCode);
  EXPECT_EQ(tab.preview().appearance().provider, P::claudeCode);
  EXPECT_EQ(testing::accessibleText(&tab.preview(), QAccessible::Value), "Claude Code indicator");
  child<QPushButton>("previewAgent.openCode")->click();
  EXPECT_EQ(tab.preview().appearance().provider, P::openCode);
  EXPECT_TRUE(defaults.writes().empty()) << "picking a preview agent stores nothing";
  EXPECT_EQ(handlerCalls, 0);

  // The first tab is gone after this call, so only `again` may be used below. The last pick was
  // OpenCode, which a remembered choice would show here.
  AppearanceTab& again = openTab();
  EXPECT_EQ(again.previewAgent(), AppearanceAgentGroup::openAI);
  EXPECT_EQ(again.preview().appearance().provider, P::codex);
  EXPECT_TRUE(child<QPushButton>("previewAgent.openAI")->isChecked());
  EXPECT_TRUE(defaults.writes().empty()) << "opening the tab stores nothing";
}

// The OpenAI group stands for two agents in its title, but its provider is Codex, the one
// previewed.
TEST_F(AppearanceTabTest, TheGroupsTitlesAndProviders) {
  const std::vector<std::tuple<AppearanceAgentGroup, std::string, P>> cases{
      {AppearanceAgentGroup::claudeCode, "Claude Code", P::claudeCode},
      {AppearanceAgentGroup::openAI, "Codex / ChatGPT", P::codex},
      {AppearanceAgentGroup::openCode, "OpenCode", P::openCode}};
  for (const auto& [group, name, agent] : cases) {
    EXPECT_EQ(title(group), name);
    EXPECT_EQ(provider(group), agent);
  }
  EXPECT_EQ(allCases<AppearanceAgentGroup>().size(), 3U);
  EXPECT_EQ(rawValue(AppearanceAgentGroup::openAI), "openAI");
}

struct SliderCase {
  const char* name;
  ZembrolSettings::Setting setting;
  double minimum;
  double maximum;
  int positionsPerUnit;      // 1000 for a continuous range
  // Each value has to differ from the one before it, and the first from the starting value,
  // because a slider that does not move reports no change and the test expects one write per
  // value.
  std::vector<double> drag;  // values produced while dragged
};

TEST_F(AppearanceTabTest, EverySliderValueWhileDraggedWritesItsKeyAndCallsTheHandler) {
  using S = ZembrolSettings::Setting;
  const std::vector<SliderCase> cases{
      {"glowIntensity", S::glowIntensity, 0, 1, 1000, {0.001, 0.5, 0.999, 1}},
      {"glowThickness", S::glowThickness, 0.5, 3.0, 10, {0.5, 0.6, 1.3, 2.9, 3.0}},
      {"animationIntensity", S::animationIntensity, 0, 1, 1000, {0, 0.25, 0.731}},
      {"contourInsetCalibration", S::contourInsetCalibration, -2, 3, 2, {-2, -1.5, 0.5, 3}},
      {"cornerRadiusCalibration", S::cornerRadiusCalibration, -4, 4, 2, {-4, -3.5, 0, 3.5, 4}},
  };
  openTab();
  for (const SliderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto* slider = child<QSlider>(c.name);
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->minimum(), std::lround(c.minimum * c.positionsPerUnit));
    EXPECT_EQ(slider->maximum(), std::lround(c.maximum * c.positionsPerUnit));
    // With tracking on, the value follows the handle during the drag; without it there would be a
    // single change, on release.
    EXPECT_TRUE(slider->hasTracking());
    // All cases share one write log and one call counter, so each counts from where the previous
    // one ended.
    const std::size_t writesBefore = defaults.writes().size();
    const int callsBefore = handlerCalls;
    slider->setSliderDown(true);
    for (double value : c.drag) {
      // Rounding guards against a product that lands just under a whole number, which a plain cast
      // would cut to the position below. For -3.5 at 2 per unit the position is -7.
      slider->setSliderPosition(static_cast<int>(std::lround(value * c.positionsPerUnit)));
    }
    slider->setSliderDown(false);
    const auto writes = defaults.writes();
    // Must stop here on a mismatch, since the loop below indexes the log by the number of dragged
    // values.
    ASSERT_EQ(writes.size() - writesBefore, c.drag.size());
    for (std::size_t i = 0; i < c.drag.size(); ++i) {
      EXPECT_EQ(writes[writesBefore + i].first, ZembrolSettings::key(c.setting));
      // The doubles are compared without tolerance, so position 6 has to come back as exactly 0.6.
      // Dividing 6 by 10.0 gives that; multiplying 6 by 0.1 gives a slightly larger number.
      EXPECT_EQ(std::get<double>(writes[writesBefore + i].second), c.drag[i]);
    }
    EXPECT_EQ(handlerCalls - callsBefore, static_cast<int>(c.drag.size()));
    EXPECT_EQ(std::get<double>(settings.value(c.setting)), c.drag.back());
  }
}

TEST_F(AppearanceTabTest, SlidersStartAtTheStoredValues) {
  settings.setGlowThickness(2.2);
  settings.setCornerRadiusCalibration(-2.5);
  openTab();
  // 2.2 at 10 per unit is 22, and -2.5 at 2 per unit is -5.
  EXPECT_EQ(child<QSlider>("glowThickness")->value(), 22);
  EXPECT_EQ(child<QSlider>("cornerRadiusCalibration")->value(), -5);
  // Nothing was stored for this one, so it shows the default of 0.72 at 1000 per unit.
  EXPECT_EQ(child<QSlider>("glowIntensity")->value(), 720);
  // A value set elsewhere moves the slider without writing again.
  const std::size_t writes = defaults.writes().size();
  settings.setContourInsetCalibration(1.5);
  EXPECT_EQ(child<QSlider>("contourInsetCalibration")->value(), 3);
  // The one new write is the setter's own. If the slider answered its move to 3 as a user's drag,
  // there would be a second.
  EXPECT_EQ(defaults.writes().size(), writes + 1);
}

TEST_F(AppearanceTabTest, TogglesAndTheQueueLayoutWriteTheirKeys) {
  openTab();
  auto* layout = child<QComboBox>("queueLayout");
  ASSERT_EQ(layout->count(), 2);
  EXPECT_EQ(layout->itemText(0), "Columns");
  EXPECT_EQ(layout->itemText(1), "Single card with arrows");
  EXPECT_EQ(layout->currentIndex(), 0);
  pick("queueLayout", "singleCard");
  EXPECT_EQ(settings.queueLayoutMode(), QueueLayoutMode::singleCard);
  EXPECT_EQ(std::get<std::string>(defaults.value("appearance.queueLayoutMode")), "singleCard");

  auto* glow = child<QCheckBox>("glowEnabled");
  EXPECT_TRUE(glow->isChecked());
  glow->click();
  EXPECT_FALSE(settings.glowEnabled());
  child<QCheckBox>("compactMode")->click();
  EXPECT_TRUE(settings.compactMode());
  // The whole log is compared, so it proves the order, one write per action and no write from
  // opening the tab.
  EXPECT_EQ(writtenKeys(),
            (std::vector<std::string>{"appearance.queueLayoutMode", "appearance.glowEnabled",
                                      "appearance.compactMode"}));
  EXPECT_EQ(handlerCalls, 3);
}

TEST_F(AppearanceTabTest, ColourMenusCustomColoursAndTheWell) {
  openTab();
  auto* menu = child<QComboBox>("agentColor.openAI");
  auto* well = child<QPushButton>("colorWell.openAI");
  // One icon entry, five named colours and "Custom" make seven.
  ASSERT_EQ(menu->count(), 7);
  EXPECT_EQ(menu->itemText(0), "Icon color (Codex)");
  EXPECT_EQ(menu->itemText(1), "Bright orange");
  EXPECT_EQ(menu->itemText(5), "Pink");
  EXPECT_EQ(menu->itemText(6), "Custom");
  EXPECT_EQ(child<QComboBox>("agentColor.claudeCode")->itemText(0), "Icon color (Claude Code)");
  // isHidden() reads the widget's own hide flag. The tab is never shown here, so isVisible() would
  // be false whether the well was hidden or not.
  EXPECT_TRUE(well->isHidden());

  // "Custom" on a named colour starts from the default custom colour and shows the well.
  pick("agentColor.openAI", "brightOrange");
  EXPECT_EQ(storedColor(P::codex), "brightOrange");
  EXPECT_TRUE(well->isHidden());
  pick("agentColor.openAI", "custom");
  EXPECT_EQ(storedColor(P::codex), "custom:3FA9F5");
  EXPECT_FALSE(well->isHidden());
  EXPECT_EQ(menu->currentData().toString(), "custom");

  // The well's colour, then "Custom" again keeps it.
  well->click();
  // The dialog has to open without blocking, or the click would not return to reach this line. It
  // is looked up by name among the tab's descendants.
  auto* dialog = widget->findChild<QColorDialog*>("colorWellDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(dialog->testOption(QColorDialog::ShowAlphaChannel));
  EXPECT_EQ(dialog->currentColor(), QColor(0x3F, 0xA9, 0xF5));
  dialog->setCurrentColor(QColor(10, 20, 30));
  dialog->accept();
  // 10, 20 and 30 are 0A, 14 and 1E in hexadecimal.
  EXPECT_EQ(storedColor(P::codex), "custom:0A141E");
  // The menu already stands on "custom", so only the activated signal tells the tab of this pick.
  // It must not put the default colour back over the chosen one.
  pick("agentColor.openAI", "custom");
  EXPECT_EQ(storedColor(P::codex), "custom:0A141E");

  // ChatGPT shares the row's colour.
  EXPECT_EQ(settings.primaryColor(P::chatGPT), (RGBColor{10, 20, 30}));

  // A named pick forgets the custom value and hides the well.
  pick("agentColor.openAI", "pink");
  EXPECT_EQ(storedColor(P::codex), "pink");
  EXPECT_TRUE(well->isHidden());
  EXPECT_EQ(child<QLabel>("agentColorLabel.openAI")->property("dotColor").value<QColor>(),
            QColor(242, 123, 180));
  // ChatGPT follows the pick although the log checked at the end holds no key but Codex's.
  EXPECT_EQ(settings.primaryColor(P::chatGPT), colors::pinkPalette[0]);
  pick("agentColor.openAI", "custom");
  // Picking pink overwrote the only stored copy of 0A141E, so "Custom" starts from the default
  // again.
  EXPECT_EQ(storedColor(P::codex), "custom:3FA9F5");

  // The icon pick removes the key.
  pick("agentColor.openAI", "icon");
  EXPECT_EQ(storedColor(P::codex), "<none>");
  ASSERT_FALSE(defaults.writes().empty());
  EXPECT_EQ(defaults.writes().back().first, "appearance.agentColor.codex");
  // A removal appears in the log as a write of the empty alternative, under the same key.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(defaults.writes().back().second));
  EXPECT_EQ(settings.colorChoice(P::chatGPT), AgentColorChoice(Kind::icon));
  // The other rows were never touched.
  for (const std::string& key : writtenKeys()) EXPECT_EQ(key, "appearance.agentColor.codex");
}

TEST_F(AppearanceTabTest, EachColourPickRaisesTheRevisionAndCallsTheHandler) {
  openTab();
  const std::int64_t revision = settings.agentColorRevision();
  pick("agentColor.claudeCode", "mint");
  pick("agentColor.openCode", "violet");
  // Two picks for two different agents raise one shared revision, each by one.
  EXPECT_EQ(settings.agentColorRevision(), revision + 2);
  EXPECT_EQ(handlerCalls, 2);
  EXPECT_EQ(storedColor(P::claudeCode), "mint");
  EXPECT_EQ(storedColor(P::openCode), "violet");
  EXPECT_EQ(child<QComboBox>("agentColor.claudeCode")->currentData().toString(), "mint");
}

TEST_F(AppearanceTabTest, ResetIsEnabledOnlyWhileSomeAgentHasAnotherColour) {
  openTab();
  auto* reset = child<QPushButton>("resetColors");
  EXPECT_EQ(reset->text(), "Reset to icon colors");
  EXPECT_FALSE(reset->isEnabled());
  pick("agentColor.openCode", "brightBlue");
  EXPECT_TRUE(reset->isEnabled());
  const std::int64_t revision = settings.agentColorRevision();
  const int calls = handlerCalls;
  reset->click();
  EXPECT_FALSE(reset->isEnabled());
  // The reset counts as a single change: one revision and one handler call.
  EXPECT_EQ(settings.agentColorRevision(), revision + 1);
  EXPECT_EQ(handlerCalls, calls + 1);
  EXPECT_EQ(storedColor(P::openCode), "<none>");
  EXPECT_EQ(child<QComboBox>("agentColor.openCode")->currentData().toString(), "icon");

  // ChatGPT alone (set elsewhere) also counts.
  settings.setColorChoice(AgentColorChoice(Kind::mint), P::chatGPT);
  // The button has to look at each provider, not just at the one each row shows; the OpenAI row
  // itself stands for Codex.
  EXPECT_TRUE(reset->isEnabled());
}

TEST_F(AppearanceTabTest, StoredColoursShowInTheMenusWhenOpened) {
  // The colours go straight into the store before any tab exists, so what the menus show was read
  // when the tab was built and not passed on by a change signal.
  colors.set(AgentColorChoice::custom(0x112233), P::claudeCode);
  colors.set(AgentColorChoice(Kind::violet), P::openCode);
  openTab();
  EXPECT_EQ(child<QComboBox>("agentColor.claudeCode")->currentData().toString(), "custom");
  EXPECT_FALSE(child<QPushButton>("colorWell.claudeCode")->isHidden());
  // The well exposes its colour as a property, which lets the test read it without grabbing
  // pixels.
  EXPECT_EQ(child<QPushButton>("colorWell.claudeCode")->property("wellColor").value<QColor>(),
            QColor(0x11, 0x22, 0x33));
  EXPECT_EQ(child<QComboBox>("agentColor.openCode")->currentData().toString(), "violet");
  EXPECT_TRUE(child<QPushButton>("resetColors")->isEnabled());
}

// A component is scaled to 255, rounded and then clamped: 1.2 becomes 306 and is cut to 255, and
// -0.1 goes below zero and is raised to 0.
TEST(CustomColorValueTest, RoundsEachComponentAndKeepsItWithinAByte) {
  const std::vector<std::pair<QColor, std::uint32_t>> cases{
      {QColor(0x3F, 0xA9, 0xF5), 0x3FA9F5},
      {QColor(0, 0, 0), 0x000000},
      {QColor(255, 255, 255), 0xFFFFFF},
      {QColor::fromRgbF(0.5f, 0.25f, 0.0f), 0x804000},  // 127.5 → 128, 63.75 → 64
      {QColor::fromHsv(0, 255, 255), 0xFF0000},
      {QColor::fromRgbF(1.2f, -0.1f, 0.5f), 0xFF0080},  // a wide-gamut colour
  };
  for (const auto& [color, value] : cases) {
    EXPECT_EQ(customColorValue(color), value) << color.name().toStdString();
  }
  // A default-built QColor is invalid, which is different from black: it has no value at all,
  // while black gives 0.
  EXPECT_EQ(customColorValue(QColor()), std::nullopt);
}

TEST_F(AppearanceTabTest, AnInvalidColourFromTheWellChangesNothing) {
  // Written through the store and not the settings, so it does not count as a handler call and the
  // zero below holds.
  colors.set(AgentColorChoice::custom(0x123456), P::codex);
  const std::size_t writes = defaults.writes().size();
  // An invalid colour is what Qt's colour dialog returns when the user cancels, so it has to leave
  // the stored choice alone.
  pickCustomColor(settings, P::codex, QColor());
  EXPECT_EQ(defaults.writes().size(), writes);
  EXPECT_EQ(handlerCalls, 0);
  EXPECT_EQ(settings.colorChoice(P::codex), AgentColorChoice::custom(0x123456));
  pickCustomColor(settings, P::codex, QColor(1, 2, 3));
  // Each component is padded to two hexadecimal digits, so 1, 2, 3 is stored as 010203 and not
  // 123.
  EXPECT_EQ(storedColor(P::codex), "custom:010203");
}

TEST_F(AppearanceTabTest, ThePreviewFollowsTheSettingsAndTheColours) {
  AppearanceTab& tab = openTab();
  auto* slider = child<QSlider>("glowThickness");
  // Position 25 at 10 per unit is a thickness of 2.5; further down, -3 at 2 per unit is a radius
  // calibration of -1.5.
  slider->setValue(25);
  EXPECT_EQ(tab.preview().renderer().glowThickness(), 2.5);
  child<QCheckBox>("glowEnabled")->click();
  EXPECT_FALSE(tab.preview().renderer().glowEnabled());
  child<QSlider>("cornerRadiusCalibration")->setValue(-3);
  EXPECT_EQ(tab.preview().renderer().cornerRadiusCalibration(), -1.5);

  // A new colour for the previewed agent changes the glow's pixels and writes only the colour.
  child<QCheckBox>("glowEnabled")->click();
  // Animations are stopped before each grab, so that the same pixel of two images differs by the
  // colour and not by the moment it was taken. The glow has to be on again by now, or there would
  // be nothing to compare.
  auto grabPixel = [&tab] {
    tab.preview().renderer().stopAnimations();
    const QImage image = tab.preview().grab().toImage();
    return image.pixelColor(image.width() / 2, 32);
  };
  const QColor before = grabPixel();
  const std::size_t writes = defaults.writes().size();
  pick("agentColor.openAI", "mint");
  // The preview carries the revision of the colours it was given, so equality shows that it took
  // the new one.
  EXPECT_EQ(tab.preview().appearance().colorRevision, settings.agentColorRevision());
  EXPECT_NE(grabPixel(), before);
  ASSERT_EQ(defaults.writes().size(), writes + 1);
  EXPECT_EQ(defaults.writes().back().first, "appearance.agentColor.codex");
}

// The settings window's content: the Appearance tab comes first, and each new view previews
// "Codex / ChatGPT" again.
class SettingsViewAppearanceTest : public testing::SetupFixture {
 protected:
  // Builds a fresh view over the fixture's settings on each call. The view keeps a pointer to
  // `screens`, so it must not outlive the fixture; the test holds it in a local variable.
  std::unique_ptr<QWidget> makeView() {
    SettingsViewServices services;
    services.setupEnvironment = environment();
    services.screens = &screens;
    return makeSettingsView(settings, manager(), devices, {}, {}, std::move(services));
  }
  // One screen with a notch, which is why the preview reports the hardware notch mode.
  StaticScreenSource screens{{notchedPanel()}};
};

TEST_F(SettingsViewAppearanceTest, TheFirstTabIsAppearanceAndStartsOnCodex) {
  auto view = makeView();
  auto* tabs = qobject_cast<QTabWidget*>(view.get());
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabText(0), "Appearance");
  EXPECT_EQ(tabs->currentIndex(), 0);
  // The cast gives null when another tab comes first, so it checks the order by type as well as by
  // title.
  auto* tab = qobject_cast<AppearanceTab*>(tabs->widget(0));
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->preview().geometry().mode, DisplayMode::hardwareNotch);
  tab->findChild<QPushButton*>("previewAgent.openCode")->click();
  EXPECT_EQ(tab->preview().appearance().provider, P::openCode);

  // Assigning the new view destroys the old one and its tabs, so `tab` has to be fetched again
  // before it is used.
  view = makeView();
  tab = qobject_cast<AppearanceTab*>(qobject_cast<QTabWidget*>(view.get())->widget(0));
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->previewAgent(), AppearanceAgentGroup::openAI);
  EXPECT_EQ(testing::accessibleText(&tab->preview(), QAccessible::Value), "Codex indicator");
  // Neither building two views nor picking a preview agent may count as a settings change.
  EXPECT_EQ(settingsChanges, 0);
}

}  // namespace
}  // namespace zembrol
