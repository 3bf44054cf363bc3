#pragma once
// The window profile of the HUD's panels: how they behave across workspaces and full-screen
// windows, the level they stand at and whether screen capture sees them. A developer setting,
// read afresh whenever a panel is made or the profile is re-applied.

#include <array>
#include <cstdint>
#include <string_view>

#include "model/raw_enum.h"

namespace zembrol {

class UserDefaults;

enum class HudWindowProfile {
  baseline,
  stationary,
  noTransient,
  statusLevel,
  activeSpace,
  activeSpaceNoSharing,
  stationaryNoSharing,
};

template <>
struct RawEnumNames<HudWindowProfile> {
  static constexpr std::array<std::string_view, 7> names{
      "baseline",    "stationary",           "noTransient",        "statusLevel",
      "activeSpace", "activeSpaceNoSharing", "stationaryNoSharing"};
};

// The collection-behaviour bits a profile combines. On X11 canJoinAllSpaces makes the panel
// sticky, moveToActiveSpace puts it on the current desktop when shown, and transient or
// ignoresCycle keep it out of the taskbar and the pager; the others are recorded only.
namespace collectionBehavior {
inline constexpr std::uint32_t canJoinAllSpaces = 1;
inline constexpr std::uint32_t moveToActiveSpace = 2;
inline constexpr std::uint32_t transient = 8;
inline constexpr std::uint32_t stationary = 16;
inline constexpr std::uint32_t ignoresCycle = 64;
inline constexpr std::uint32_t fullScreenAuxiliary = 256;
}  // namespace collectionBehavior

// Stacking levels: a panel of a higher level stands above one of a lower level.
namespace windowLevel {
inline constexpr int mainMenu = 24;
inline constexpr int statusBar = 25;
inline constexpr int popUpMenu = 101;
}  // namespace windowLevel

// Whether screen capture may read the panel; recorded only on Linux.
enum class WindowSharingType { none = 0, readOnly = 1 };

struct WindowProfileTraits {
  std::uint32_t collectionBehavior = 0;
  int level = windowLevel::mainMenu;
  WindowSharingType sharingType = WindowSharingType::readOnly;
  friend bool operator==(const WindowProfileTraits&, const WindowProfileTraits&) = default;
};

inline constexpr const char* kWindowProfileKey = "zembrol.windowProfile";

WindowProfileTraits windowProfileTraits(HudWindowProfile profile);

// The stored profile; missing, empty or unknown text gives activeSpace.
HudWindowProfile currentWindowProfile(const UserDefaults& defaults);
void storeWindowProfile(UserDefaults& defaults, HudWindowProfile profile);

}  // namespace zembrol
