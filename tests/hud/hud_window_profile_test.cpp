// The window profiles and the panel they shape, off screen.

#include <QEasingCurve>
#include <gtest/gtest.h>

#include "hud/hud_panel.h"
#include "hud/hud_window_profile.h"
#include "platform/screens.h"
#include "support/in_memory_user_defaults.h"
#include "support/qt_application.h"

namespace zembrol {
namespace {

// The trait table is pinned value by value, so a changed behaviour, level or sharing type has to
// be repeated here before the test passes again.
TEST(HudWindowProfileTest, EachProfileGivesItsBehaviourLevelAndSharing) {
  struct Case {
    HudWindowProfile profile;
    std::uint32_t behaviour;
    int level;
    WindowSharingType sharing;
  };
  // The behaviour values are close together, so one wrong bit turns one profile into another: 345
  // is 329 plus 16, 337 is 345 less 8, and 330 is 329 with its 1 traded for a 2. Both NoSharing
  // rows repeat the behaviour and level of their namesake and differ in sharing alone.
  const Case cases[] = {
      {HudWindowProfile::baseline, 329, 24, WindowSharingType::readOnly},
      {HudWindowProfile::stationary, 345, 24, WindowSharingType::readOnly},
      {HudWindowProfile::noTransient, 337, 24, WindowSharingType::readOnly},
      {HudWindowProfile::statusLevel, 345, 25, WindowSharingType::readOnly},
      {HudWindowProfile::activeSpace, 330, 24, WindowSharingType::readOnly},
      {HudWindowProfile::activeSpaceNoSharing, 330, 24, WindowSharingType::none},
      {HudWindowProfile::stationaryNoSharing, 345, 24, WindowSharingType::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.profile)));
    EXPECT_EQ(windowProfileTraits(c.profile),
              (WindowProfileTraits{c.behaviour, c.level, c.sharing}));
  }
}

// Reading a profile has no failure result: a missing, misspelt or wrongly typed value falls back
// to activeSpace, so callers get a usable profile whatever the store holds.
TEST(HudWindowProfileTest, AnythingButAKnownNameIsTheActiveSpaceProfile) {
  testing::InMemoryUserDefaults defaults;
  EXPECT_EQ(currentWindowProfile(defaults), HudWindowProfile::activeSpace) << "no value";
  // The match is exact. A capital first letter or one trailing space is enough to miss
  // statusLevel, so nothing is trimmed or case-folded on the way in.
  for (const char* stored : {"", "StatusLevel", "statusLevel ", "nothing"}) {
    SCOPED_TRACE(stored);
    defaults.setString(kWindowProfileKey, stored);
    EXPECT_EQ(currentWindowProfile(defaults), HudWindowProfile::activeSpace);
  }
  // The number must not be taken as a position in a list of profiles; a value that isn't a known
  // name counts as no choice.
  defaults.setInteger(kWindowProfileKey, 3);
  EXPECT_EQ(currentWindowProfile(defaults), HudWindowProfile::activeSpace) << "a number";
  // Storing replaces the number left under the same key, and the text written has to be the one
  // the reader accepts, which the last two checks tie together.
  storeWindowProfile(defaults, HudWindowProfile::statusLevel);
  EXPECT_EQ(defaults.stringForKey(kWindowProfileKey), "statusLevel");
  EXPECT_EQ(currentWindowProfile(defaults), HudWindowProfile::statusLevel);
}

// A panel takes its profile from the defaults when it is built, and again when applyWindowProfile
// is called on it.
TEST(HudPanelTest, APanelFollowsTheStoredProfile) {
  testing::qtApplication();
  testing::InMemoryUserDefaults defaults;
  HudPanel panel({10, 20, 300, 40}, /*canType=*/false, defaults);
  // Nothing is stored yet, so these are the fallback's values: activeSpace is the row with 330,
  // level 24 and readOnly.
  EXPECT_EQ(panel.level(), 24);
  EXPECT_EQ(panel.collectionBehavior(), 330u);
  EXPECT_EQ(panel.sharingType(), WindowSharingType::readOnly);
  EXPECT_FALSE(panel.isVisible()) << "made hidden";

  defaults.setString(kWindowProfileKey, "stationaryNoSharing");
  panel.applyWindowProfile(defaults);
  EXPECT_EQ(panel.collectionBehavior(), 345u);
  EXPECT_EQ(panel.sharingType(), WindowSharingType::none);
  // Level 25 belongs to statusLevel alone among the profiles, so it shows that the constructor
  // read the value just stored.
  defaults.setString(kWindowProfileKey, "statusLevel");
  EXPECT_EQ(HudPanel({0, 0, 10, 10}, true, defaults).level(), 25);
}

// The canType argument decides whether the window lets input through or can be given the keyboard.
// Neither kind may become the main window.
TEST(HudPanelTest, OnlyATypingPanelTakesClicksAndTheKeyboard) {
  testing::qtApplication();
  testing::InMemoryUserDefaults defaults;
  HudPanel display({0, 0, 100, 30}, /*canType=*/false, defaults);
  EXPECT_FALSE(display.canBecomeKeyWindow());
  EXPECT_FALSE(display.canBecomeMainWindow());
  EXPECT_TRUE(display.ignoresMouseEvents());
  const Qt::WindowFlags displayFlags = display.window()->windowFlags();
  EXPECT_TRUE(displayFlags.testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(displayFlags.testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(displayFlags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(displayFlags.testFlag(Qt::WindowStaysOnTopHint));
  // The window manager doesn't manage a bypassing window and so won't hand it the focus, which
  // suits a panel that is just looked at. A typing panel must leave this flag off.
  EXPECT_TRUE(displayFlags.testFlag(Qt::X11BypassWindowManagerHint));
  EXPECT_TRUE(display.window()->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(display.window()->testAttribute(Qt::WA_ShowWithoutActivating));

  HudPanel card({0, 0, 100, 30}, /*canType=*/true, defaults);
  EXPECT_TRUE(card.canBecomeKeyWindow());
  EXPECT_FALSE(card.canBecomeMainWindow());
  EXPECT_FALSE(card.ignoresMouseEvents());
  const Qt::WindowFlags cardFlags = card.window()->windowFlags();
  EXPECT_FALSE(cardFlags.testFlag(Qt::WindowTransparentForInput));
  EXPECT_FALSE(cardFlags.testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_FALSE(cardFlags.testFlag(Qt::X11BypassWindowManagerHint))
      << "managed, so it can take the focus";
}

TEST(HudPanelTest, AFrameIsKeptExactlyAsSetAndAlphaIsAValue) {
  testing::qtApplication();
  testing::InMemoryUserDefaults defaults;
  HudPanel panel({0, 0, 100, 30}, true, defaults);
  // Partly above the top of the screen: not pushed back inside.
  const Rect screen = rectFromQt(QRectF(primaryScreenGeometry()), primaryScreenGeometry());
  // Rect's y grows upwards here, so the frame begins 10 points below the top edge and, being 60
  // high, ends 50 above it.
  const Rect above{40, screen.maxY() - 10, 200, 60};
  panel.setFrame(above, false);
  EXPECT_EQ(panel.frame(), above);
  panel.orderFrontRegardless();
  EXPECT_TRUE(panel.isVisible());
  // The frame is compared again after showing, because putting a window on screen is another
  // moment at which it could be moved back inside.
  EXPECT_EQ(panel.frame(), above);
  // Exact equality is deliberate: 0.25 has an exact binary form, while an opacity rounded to eight
  // bits would come back as 64/255 and fail.
  panel.setAlphaValue(0.25);
  EXPECT_EQ(panel.alphaValue(), 0.25);
  // Alpha above the range is clamped to 1, not rejected or kept as 3.
  panel.setAlphaValue(3);
  EXPECT_EQ(panel.alphaValue(), 1);
  panel.orderOut();
  EXPECT_FALSE(panel.isVisible());
}

TEST(HudPanelTest, TheTimingCurvesEndWhereTheyShould) {
  for (PanelTiming timing : {PanelTiming::popupCurve, PanelTiming::easeIn, PanelTiming::easeInOut,
                             PanelTiming::spring}) {
    const QEasingCurve curve = panelEasing(timing);
    EXPECT_NEAR(curve.valueForProgress(0), 0, 1e-6);
    EXPECT_NEAR(curve.valueForProgress(1), 1, 1e-6);
  }
  // The popup curve rushes out; the hide curve starts slowly.
  EXPECT_GT(panelEasing(PanelTiming::popupCurve).valueForProgress(0.2), 0.6);
  // With the check above, this keeps the two curves from being swapped: a fifth of the way in, one
  // has passed 0.6 and the other is still under 0.1.
  EXPECT_LT(panelEasing(PanelTiming::easeIn).valueForProgress(0.2), 0.1);
  // The spring overshoots a little and settles.
  const QEasingCurve spring = panelEasing(PanelTiming::spring);
  // The spring is sampled at 101 points, from 0.00 to 1.00, and its highest value must lie above
  // the target by less than 5 percent.
  double peak = 0;
  for (int i = 0; i <= 100; ++i) peak = std::max(peak, spring.valueForProgress(i / 100.0));
  EXPECT_GT(peak, 1.0);
  EXPECT_LT(peak, 1.05);
}

}  // namespace
}  // namespace zembrol
