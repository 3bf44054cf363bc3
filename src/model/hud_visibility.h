#pragma once
// Whether the HUD may show: the user's "Hide Glow" choice, and the hiding around a workspace
// switch, which remembers what the user wants once the switch ends.

namespace zembrol {

struct HudVisibilityPolicy {
  enum class Kind { allowed, hiddenByUser, suppressedBySpaceTransition };
  Kind kind = Kind::allowed;
  bool userWantsVisibleAfterTransition = true;  // only for suppressedBySpaceTransition

  static HudVisibilityPolicy allowed() { return {Kind::allowed, true}; }
  static HudVisibilityPolicy hiddenByUser() { return {Kind::hiddenByUser, false}; }
  static HudVisibilityPolicy suppressedBySpaceTransition(bool userWantsVisible) {
    return {Kind::suppressedBySpaceTransition, userWantsVisible};
  }

  // What the user wants, whatever a transition does meanwhile.
  bool userWantsVisible() const {
    switch (kind) {
      case Kind::allowed:
        return true;
      case Kind::hiddenByUser:
        return false;
      case Kind::suppressedBySpaceTransition:
        return userWantsVisibleAfterTransition;
    }
    return true;
  }
  // The user's toggle; during a transition it changes only what happens when it ends.
  HudVisibilityPolicy toggled() const {
    switch (kind) {
      case Kind::allowed:
        return hiddenByUser();
      case Kind::hiddenByUser:
        return allowed();
      case Kind::suppressedBySpaceTransition:
        return suppressedBySpaceTransition(!userWantsVisibleAfterTransition);
    }
    return allowed();
  }

  friend bool operator==(const HudVisibilityPolicy&, const HudVisibilityPolicy&) = default;
};

}  // namespace zembrol
