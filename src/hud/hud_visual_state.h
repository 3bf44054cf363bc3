#pragma once
// The HUD's visual state (one case per agent session state, same order), the developer's contour
// drawing mode, and the text form of the visibility policy used in diagnostics.

#include <array>
#include <string>
#include <string_view>

#include "model/hud_visibility.h"
#include "model/raw_enum.h"

namespace zembrol {

enum class HudVisualState { idle, thinking, working, waiting, completed, error, disconnected };

template <>
struct RawEnumNames<HudVisualState> {
  static constexpr std::array<std::string_view, 7> names{
      "idle", "thinking", "working", "waiting", "completed", "error", "disconnected"};
};

enum class ContourDebugMode { production, panelBounds, solidContour, glow, bottomEdgeGeometry };

template <>
struct RawEnumNames<ContourDebugMode> {
  static constexpr std::array<std::string_view, 5> names{
      "production", "panelBounds", "solidContour", "glow", "bottomEdgeGeometry"};
};

// "allowed", "hiddenByUser", "suppressedBySpaceTransition(userWantsVisible: true)", ...
std::string visibilityPolicyText(const HudVisibilityPolicy& policy);

}  // namespace zembrol
