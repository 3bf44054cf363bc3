/*
 * Maps each window profile to its behaviour bits, level and sharing type, and keeps the chosen
 * profile as text in the user defaults. Storing changes no panel; it takes effect when a panel is
 * made or the profile is applied again.
 */
#include "hud/hud_window_profile.h"

#include "model/user_defaults.h"

namespace zembrol {

WindowProfileTraits windowProfileTraits(HudWindowProfile profile) {
  using namespace collectionBehavior;
  // Adds up to 1 + 8 + 64 + 256 = 329; with stationary it is 345.
  constexpr std::uint32_t joinAll =
      canJoinAllSpaces | transient | ignoresCycle | fullScreenAuxiliary;
  constexpr std::uint32_t joinAllStationary = joinAll | stationary;
  // Swaps canJoinAllSpaces for moveToActiveSpace, giving 330.
  constexpr std::uint32_t activeOnly =
      moveToActiveSpace | transient | ignoresCycle | fullScreenAuxiliary;
  switch (profile) {
    case HudWindowProfile::baseline:
      return {joinAll, windowLevel::mainMenu, WindowSharingType::readOnly};
    case HudWindowProfile::stationary:
      return {joinAllStationary, windowLevel::mainMenu, WindowSharingType::readOnly};
    case HudWindowProfile::noTransient:
      // Spelled out because it is the stationary set without the transient bit: 337.
      return {canJoinAllSpaces | stationary | ignoresCycle | fullScreenAuxiliary,
              windowLevel::mainMenu, WindowSharingType::readOnly};
    case HudWindowProfile::statusLevel:
      return {joinAllStationary, windowLevel::statusBar, WindowSharingType::readOnly};
    case HudWindowProfile::activeSpace:
      return {activeOnly, windowLevel::mainMenu, WindowSharingType::readOnly};
    case HudWindowProfile::activeSpaceNoSharing:
      return {activeOnly, windowLevel::mainMenu, WindowSharingType::none};
    case HudWindowProfile::stationaryNoSharing:
      return {joinAllStationary, windowLevel::mainMenu, WindowSharingType::none};
  }
  // Matches activeSpace, the profile also used when none is stored.
  return {activeOnly, windowLevel::mainMenu, WindowSharingType::readOnly};
}

// Unknown text is only passed over, not replaced in the defaults.
HudWindowProfile currentWindowProfile(const UserDefaults& defaults) {
  const std::optional<std::string> stored = defaults.stringForKey(kWindowProfileKey);
  if (!stored) return HudWindowProfile::activeSpace;
  return fromRawValue<HudWindowProfile>(*stored).value_or(HudWindowProfile::activeSpace);
}

void storeWindowProfile(UserDefaults& defaults, HudWindowProfile profile) {
  defaults.setString(kWindowProfileKey, std::string(rawValue(profile)));
}

}  // namespace zembrol
