#pragma once
// The Appearance tab's pieces that are worth naming: the three agent groups it shows (ChatGPT
// has none of its own: the colour store keeps its colour under Codex's key), the colour menu's
// selection strings, and the colour well's conversion to a stored custom colour.
//
// Main thread.

#include <QColor>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/zembrol_settings.h"
#include "model/agent_colors.h"
#include "model/raw_enum.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QPushButton;
class QSlider;

namespace zembrol {

class NotchAppearancePreview;
class ScreenSource;

enum class AppearanceAgentGroup { claudeCode, openAI, openCode };

template <>
struct RawEnumNames<AppearanceAgentGroup> {
  static constexpr std::array<std::string_view, 3> names{"claudeCode", "openAI", "openCode"};
};

// "Claude Code", "Codex / ChatGPT", "OpenCode".
std::string_view title(AppearanceAgentGroup group);
AgentProvider provider(AppearanceAgentGroup group);

// What a newly made tab previews, whatever was picked before.
inline constexpr AppearanceAgentGroup kDefaultPreviewAgent = AppearanceAgentGroup::openAI;
// What an agent gets when first switched to "Custom".
inline constexpr std::uint32_t kDefaultCustomColor = 0x3FA9F5;

// The colour menu's value: "custom" for any custom colour, else the choice's identifier.
std::string colorSelection(const AgentColorChoice& choice);
// Stores the menu's pick for `provider`. "custom" keeps a custom colour already set and
// otherwise starts from kDefaultCustomColor; any other text is parsed (unknown: the icon).
void selectColor(ZembrolSettings& settings, AgentProvider provider, std::string_view selection);

// 0xRRGGBB of a picked colour: each sRGB component × 255, rounded half away from zero and
// kept within 0 … 255 (wide-gamut colours reach past 0 … 1). None for an invalid colour.
std::optional<std::uint32_t> customColorValue(const QColor& color);
// Stores a colour picked in the well; an invalid colour changes nothing.
void pickCustomColor(ZembrolSettings& settings, AgentProvider provider, const QColor& color);

// False while all four providers keep their icon colours.
bool canResetColors(const ZembrolSettings& settings);

// The tab page. Its only state of its own is the agent the preview imitates.
class AppearanceTab : public QWidget {
  Q_OBJECT
 public:
  AppearanceTab(ZembrolSettings& settings, const ScreenSource* screens, QWidget* parent = nullptr);

  AppearanceAgentGroup previewAgent() const { return m_previewAgent; }
  void setPreviewAgent(AppearanceAgentGroup group);
  NotchAppearancePreview& preview() const { return *m_preview; }

 private:
  struct ColorRow {
    AppearanceAgentGroup group;
    QLabel* label;
    QComboBox* menu;
    QPushButton* well;
  };

  QWidget* makePreviewBlock(const ScreenSource* screens);
  QWidget* makeForm();
  QWidget* makeColorRow(ColorRow& row);
  QSlider* addSlider(QFormLayout* form, const QString& label, const char* name, double minimum,
                     double maximum, double step, ZembrolSettings::Setting setting);
  void openColorWell(const ColorRow& row);
  void refreshColors();
  void refreshSettings();
  void refreshPreview();

  ZembrolSettings& m_settings;
  AppearanceAgentGroup m_previewAgent = kDefaultPreviewAgent;
  NotchAppearancePreview* m_preview = nullptr;
  QButtonGroup* m_agentButtons = nullptr;
  std::array<ColorRow, 3> m_colorRows{};
  QPushButton* m_resetColors = nullptr;
  QCheckBox* m_glowEnabled = nullptr;
  QCheckBox* m_compactMode = nullptr;
  QComboBox* m_queueLayout = nullptr;
  std::vector<std::function<void()>> m_sliderRefreshers;
};

}  // namespace zembrol
