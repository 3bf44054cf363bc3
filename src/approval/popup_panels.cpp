/*
 * Creates the approval card and pill panels and works out where they go on screen. Coordinates
 * grow upwards, so maxY is a top edge, and cards hang from it and grow down. A CardHost owns the
 * current card and reports the size it wants; the fit functions turn that into a new window frame,
 * keeping the top where it is. PillModel holds the pill's state and signals only real changes.
 */
#include "approval/popup_panels.h"

#include <QLayout>

#include <algorithm>
#include <cmath>

#include "approval/agent_approval_card.h"
#include "hud/hud_panel.h"

namespace zembrol {

namespace {

constexpr double kCornerMargin = 12;
constexpr double kPillTopGap = 8;
constexpr double kPillMargin = 14;  // around the capsule, times the pill scale
constexpr double kMinPillScale = 0.75;
constexpr double kMaxPillScale = 1.5;
// Differences of up to half a unit count as equal, so rounding does not start an animation.
constexpr double kFitTolerance = 0.5;
constexpr std::chrono::milliseconds kFitDuration{300};
// Equals the width of kFallbackArea less the 64 that notchCardLimits takes off a real screen: 1440
// - 64.
constexpr double kNoScreenMaxWidth = 1376;
const Rect kFallbackArea{0, 0, 1440, 900};

void fitCard(PanelWindow* panel, CardHost* hosting, bool reduceMotion,
             const std::function<double(double width)>& x) {
  // A hidden panel is left alone, so its frame has to be set by other means before it is shown.
  if (!panel || !panel->isVisible() || !hosting) return;
  const Size size = hosting->fittingSize();
  if (size.width <= 0 || size.height <= 0) return;
  const Rect current = panel->frame();
  if (std::abs(size.height - current.height) <= kFitTolerance &&
      std::abs(size.width - current.width) <= kFitTolerance) {
    return;
  }
  // The top edge stays put and the left edge is worked out from the new width. With the top at
  // 900, a card growing from 120 to 200 moves its bottom from 780 to 700.
  const Rect target{x(size.width), current.maxY() - size.height, size.width, size.height};
  if (reduceMotion) {
    panel->setFrame(target, true);
  } else {
    panel->animate({target, std::nullopt, kFitDuration, PanelTiming::popupCurve});
  }
}

}  // namespace

std::vector<CornerArea> screenCornerAreas(const std::vector<ScreenInfo>& screens,
                                          const std::vector<Rect>& notchFrames) {
  // With no screens there is one fallback area, but when every screen lies under a notch frame the
  // result is empty, so callers must handle an empty list.
  if (screens.empty()) return {{"fallback", kFallbackArea}};
  std::vector<CornerArea> areas;
  for (const ScreenInfo& screen : screens) {
    // A built-in screen is skipped only under a notch frame: a laptop panel without a notch
    // gets its corner card like any other.
    const bool notched =
        std::any_of(notchFrames.begin(), notchFrames.end(),
                    [&](const Rect& frame) { return frame.intersects(screen.frame); });
    if (notched) continue;
    areas.push_back({screen.identifier(), screen.visibleFrame});
  }
  return areas;
}

std::pair<double, double> notchCardLimits(const Rect& notchFrame,
                                          const std::vector<ScreenInfo>& screens) {
  for (const ScreenInfo& screen : screens) {
    // The first screen touching the notch decides: 1440 by 900 gives limits of 1376 and 780. If
    // none does, the notch's top edge stands in for the screen height.
    if (screen.frame.intersects(notchFrame)) {
      return {screen.frame.width - 64, screen.frame.height - 120};
    }
  }
  return {kNoScreenMaxWidth, notchFrame.maxY() - 120};
}

std::unique_ptr<PanelWindow> makeHudPanel(const UserDefaults& defaults) {
  auto panel = std::make_unique<HudPanel>(Rect{0, 0, 360, 120}, /*canType=*/true, defaults);
  panel->setLevel(currentWindowProfile(defaults) == HudWindowProfile::statusLevel
                      ? windowLevel::statusBar
                      : windowLevel::popUpMenu);
  panel->setFloatingPanel(true);
  panel->setIgnoresMouseEvents(false);
  return panel;
}

CardHost::CardHost(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void CardHost::setRoot(QWidget* root) {
  if (root == m_root) return;
  if (m_root) {
    // Deletion waits for the event loop, so the old root is hidden at once to keep it from showing
    // alongside the new one.
    m_root->hide();
    m_root->deleteLater();  // may be inside one of its own buttons' click handlers
  }
  m_root = root;
  if (root) {
    // The host takes ownership here. setParent also hides a widget, which is why show() has to
    // come after it.
    root->setParent(this);
    root->move(0, 0);
    root->show();
  }
}

AgentApprovalCard* CardHost::card() const { return qobject_cast<AgentApprovalCard*>(m_root); }

Size CardHost::fittingSize() {
  if (!m_root) return {};
  // Applies layout changes still pending, so the size read next is not out of date.
  if (QLayout* layout = m_root->layout()) layout->activate();
  QSize size = m_root->size();
  // A card on its way to a new height: the panel goes straight for the end.
  if (const AgentApprovalCard* c = card()) size.setHeight(c->settledHeight());
  return {static_cast<double>(size.width()), static_cast<double>(size.height())};
}

// Like the setters below, it returns early on an equal value, so listeners are not made to redraw
// for nothing.
void PillModel::setProviders(const std::vector<AgentProvider>& providers) {
  if (providers == m_providers) return;
  m_providers = providers;
  emit changed();
}

void PillModel::setAttention(bool attention) {
  if (attention == m_attention) return;
  m_attention = attention;
  emit changed();
}

void PillModel::setWaitingCount(int count) {
  if (count == m_waitingCount) return;
  m_waitingCount = count;
  emit changed();
}

void PillModel::setShowClose(bool showClose) {
  if (showClose == m_showClose) return;
  m_showClose = showClose;
  emit changed();
}

void PillModel::setSizeScale(double sizeScale) {
  if (sizeScale == m_sizeScale) return;
  m_sizeScale = sizeScale;
  emit changed();
}

Rect notchCardFrame(const Rect& notchFrame, Size size) {
  return {notchFrame.midX() - size.width / 2, notchFrame.maxY() - size.height, size.width,
          size.height};
}

Rect cornerCardFrame(const Rect& areaFrame, Size size) {
  return {
      areaFrame.maxX() - size.width - kCornerMargin,
      std::max(areaFrame.minY() + kCornerMargin, areaFrame.maxY() - size.height - kCornerMargin),
      size.width, size.height};
}

Rect pillPanelFrame(const Rect& areaFrame, Size size, double scale) {
  const double margin = kPillMargin * scale;
  // The panel includes a clear margin around the capsule, and adding it back places the capsule
  // itself 12 from the right and 8 from the top. At scale 1 the panel reaches 2 past the right
  // edge and 6 past the top.
  return {areaFrame.maxX() - size.width - kCornerMargin + margin,
          areaFrame.maxY() - size.height - kPillTopGap + margin, size.width, size.height};
}

double clampedPillScale(double scale) {
  if (!(scale >= kMinPillScale)) return kMinPillScale;  // NaN too
  return std::min(scale, kMaxPillScale);
}

std::unique_ptr<PanelWindow> makePillPanel(const UserDefaults& defaults) {
  auto panel = std::make_unique<HudPanel>(Rect{0, 0, 130, 28}, /*canType=*/true, defaults);
  panel->setLevel(windowLevel::statusBar);
  panel->setFloatingPanel(true);
  return panel;
}

void fitCornerCard(PanelWindow* panel, CardHost* hosting, const Rect& areaFrame,
                   bool reduceMotion) {
  fitCard(panel, hosting, reduceMotion,
          [&](double width) { return areaFrame.maxX() - width - kCornerMargin; });
}

void fitNotchCard(PanelWindow* panel, CardHost* hosting, const Rect& notchFrame,
                  bool reduceMotion) {
  fitCard(panel, hosting, reduceMotion,
          [&](double width) { return notchFrame.midX() - width / 2; });
}

// Hides the card and schedules its deletion, while the host itself stays and can take a new root.
void clearHosting(CardHost& hosting) { hosting.setRoot(nullptr); }

}  // namespace zembrol
