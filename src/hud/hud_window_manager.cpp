/*
 * Keeps one panel and renderer per screen identifier and brings them in line with state held by
 * the manager. A screen list enters through reconcile, which drops, moves or builds entries from
 * the frames of hudEntryFrames, then runs refresh and applyVisibility, so renderers have their
 * settings before a panel is shown. The visibility policy decides showing: a space transition
 * swaps it for a suppressed form that remembers the user's wish, and the restore turns that wish
 * back into a plain policy. A generation counter and one timer tie delayed re-applications to the
 * latest restore.
 */
#include "hud/hud_window_manager.h"

#include <QWidget>

#include <algorithm>
#include <cmath>
#include <charconv>
#include <set>

#include "shell/mock_agent_service.h"
#include "shell/zembrol_settings.h"
#include "hud/diagnostics_service.h"
#include "hud/gesture_detectors.h"
#include "hud/hud_panel.h"
#include "hud/hud_renderer_view.h"
#include "hud/hud_window_profile.h"
#include "model/continuous_timer.h"
#include "model/log.h"
#include "model/user_defaults.h"

namespace zembrol {

namespace {

// Shortest decimal text; whole numbers keep one decimal ("8.0").
std::string numberText(double value) {
  // Negative zero compares equal to 0, so this assignment drops its sign before formatting.
  if (value == 0) value = 0;  // no "-0.0"
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Text with a point or an exponent stays as it is: 8 gives "8" and becomes "8.0", while 1e+20
  // keeps its form. Infinities and NaN get no suffix.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Origin first, then size, as in "{{66.0, 0.0}, {268.0, 66.0}}".
std::string rectText(const Rect& r) {
  return "{{" + numberText(r.x) + ", " + numberText(r.y) + "}, {" + numberText(r.width) + ", " +
         numberText(r.height) + "}}";
}

// A QRectF is null when its width and height are both zero, whatever its origin, so one at (5, 5)
// with no size is also written as all zeros.
std::string rectText(const QRectF& r) {
  // The null rectangle of the platform is all zeros.
  if (r.isNull()) return rectText(Rect{});
  return rectText(Rect{r.x(), r.y(), r.width(), r.height()});
}

const char* flag(bool value) { return value ? "true" : "false"; }

// Compares position and size with a tolerance below half a point, so rounding of a window's frame
// to whole units does not count as drift. A difference of exactly 0.5 is already a mismatch.
bool framesMatch(const Rect& a, const Rect& b) {
  return std::abs(a.x - b.x) < 0.5 && std::abs(a.y - b.y) < 0.5 &&
         std::abs(a.width - b.width) < 0.5 && std::abs(a.height - b.height) < 0.5;
}

}  // namespace

std::string visibilityPolicyText(const HudVisibilityPolicy& policy) {
  switch (policy.kind) {
    case HudVisibilityPolicy::Kind::allowed:
      return "allowed";
    case HudVisibilityPolicy::Kind::hiddenByUser:
      return "hiddenByUser";
    case HudVisibilityPolicy::Kind::suppressedBySpaceTransition:
      return std::string("suppressedBySpaceTransition(userWantsVisible: ") +
             flag(policy.userWantsVisibleAfterTransition) + ")";
  }
  // Reached only when the kind matches none of the cases above.
  return "allowed";
}

// Tells a missing style from an empty one: no style gives "nil", a style without entries gives
// "[]".
std::string glowStyleLogText(const std::optional<LiveGlowStyle>& style) {
  if (!style) return "nil";
  std::string text = "[";
  for (std::size_t i = 0; i < style->entries.size(); ++i) {
    const LiveGlowEntry& entry = style->entries[i];
    if (i > 0) text += ", ";
    text += std::string(rawValue(entry.provider)) + ":bright=" + flag(entry.bright) +
            ":pulse=" + flag(entry.pulse);
  }
  return text + "]";
}

// Derives all frames from the notch rectangle, so makeEntry, reconcile, correctFrame and
// notchFrames agree on the same numbers. Other modes than hardwareNotch keep a margin of 0.
HudEntryFrames hudEntryFrames(const NotchGeometry& geometry) {
  HudEntryFrames frames;
  if (geometry.mode == DisplayMode::hardwareNotch) {
    // The size of one device pixel in points; a scale below 1 is treated as 1, which also avoids
    // dividing by zero.
    const double p = 1.0 / std::max(1.0, geometry.scale);
    // Rounds the 8 point margin down to whole device pixels. At scale 2 it stays 8; at scale 1.3
    // it covers 10.4 pixels, is cut to 10 and becomes about 7.69 points.
    frames.margin = std::floor(8.0 / p) * p;
  }
  const Rect& h = geometry.hudRect;
  const double m = frames.margin;
  const double room = HudWindowManager::kGlowRoom;
  // With y pointing up, lowering the origin by m and adding m to the height leaves the top edge
  // where it was. A notch at x 100, 200 wide and 32 high, with m = 8, gives x 92, width 216 and
  // height 40.
  frames.base = {h.minX() - 8, h.minY() - m, h.width + 16, h.height + m};
  const Rect& r = frames.base;
  // Room is added on three sides only, so the panel's top edge stays level with the notch. The
  // example above grows to x 66, width 268 and height 66.
  frames.contentRect = {r.minX() - room, r.minY() - room, r.width + 2 * room, r.height + room};
  frames.rendererFrame = {room, room, r.width, r.height};
  return frames;
}

// Fills in the clock and the defaults once, so later code dereferences both without a check. The
// panel factory and the uptime source may stay empty and are tested where they are used. Without a
// scheduler there is no timer, and a restore then applies visibility just once.
HudWindowManager::HudWindowManager(DiagnosticsService& diagnostics, MockAgentService* service,
                                   ZembrolSettings* settings, std::function<void()> openInspector,
                                   Environment environment, QObject* parent)
    : QObject(parent),
      m_diagnostics(diagnostics),
      m_service(service),
      m_settings(settings),
      m_openInspector(std::move(openInspector)),
      m_env(std::move(environment)) {
  if (!m_env.clock) m_env.clock = &systemClock();
  if (!m_env.defaults) m_env.defaults = &standardUserDefaults();
  if (m_env.scheduler)
    m_followUp = std::make_unique<ContinuousTimer>(*m_env.scheduler, *m_env.clock);
}

// The timer goes first, before the entries its callback works on.
HudWindowManager::~HudWindowManager() {
  m_followUp.reset();
  m_entries.clear();
}

std::uint64_t HudWindowManager::uptime() const {
  return m_env.uptimeNanoseconds ? m_env.uptimeNanoseconds() : systemMonotonicNanoseconds();
}

// Identifies a panel in the hide records and in windowNumbers. For a HudPanel, winId makes Qt
// create the native window if it does not exist yet.
std::int64_t HudWindowManager::windowNumber(const PanelWindow& panel) const {
  if (const auto* hud = dynamic_cast<const HudPanel*>(&panel)) {
    return static_cast<std::int64_t>(hud->window()->winId());
  }
  // A panel without a native window: its address stands in, stable while it lives.
  return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(&panel) & 0x7fffffff);
}

// A HudPanel reports the bits it holds itself; for another panel the text comes from the stored
// profile, read at the time of the call.
std::string HudWindowManager::collectionBehaviorText(const PanelWindow& panel) const {
  if (const auto* hud = dynamic_cast<const HudPanel*>(&panel)) {
    return std::to_string(hud->collectionBehavior());
  }
  return std::to_string(
      windowProfileTraits(currentWindowProfile(*m_env.defaults)).collectionBehavior);
}

// Expects entry.geometry to be up to date already, since the backing scale is read from it. The
// container is a widget with whole-number sizes, so its size is rounded, while the renderer
// receives the exact frame. Layout is requested last, after scale, frame and margin are set.
void HudWindowManager::placeRenderer(Entry& entry, const HudEntryFrames& frames) {
  if (!entry.renderer) return;
  if (QWidget* container = entry.contourPanel->contentView()) {
    container->resize(static_cast<int>(std::lround(frames.contentRect.width)),
                      static_cast<int>(std::lround(frames.contentRect.height)));
  }
  entry.renderer->setBackingScale(entry.geometry.scale);
  entry.renderer->setViewFrame(frames.rendererFrame);
  entry.renderer->setBottomRenderMargin(frames.margin);
  entry.renderer->requestLayout();
}

// Builds a complete entry but neither shows it nor gives it the live glow and settings; reconcile
// does that through refresh and applyVisibility.
HudWindowManager::Entry HudWindowManager::makeEntry(const NotchGeometry& geometry,
                                                    const std::string& screenName) {
  const HudEntryFrames frames = hudEntryFrames(geometry);
  Entry entry;
  entry.geometry = geometry;
  entry.screenName = screenName;
  entry.contourPanel = m_env.makePanel
                           ? m_env.makePanel(frames.contentRect)
                           : std::make_unique<HudPanel>(frames.contentRect, false, *m_env.defaults);
  // Clicks must pass through to what lies below, as the panel is larger than the drawing.
  entry.contourPanel->setIgnoresMouseEvents(true);

  auto* container = new HudGlowContainer();
  container->resize(static_cast<int>(std::lround(frames.contentRect.width)),
                    static_cast<int>(std::lround(frames.contentRect.height)));
  auto* renderer = new HudRendererView();
  container->addRenderer(renderer);
  entry.renderer = renderer;
  // The manager's current state and debug mode are copied in, so a screen added later matches the
  // renderers that already exist.
  renderer->setColorSource(m_settings);
  renderer->setVisualState(m_visualState);
  renderer->setDebugMode(m_contourDebugMode);
  // The container must be the content view before placeRenderer runs, because that method finds it
  // through the panel.
  entry.contourPanel->setContentView(container);
  placeRenderer(entry, frames);

  const Rect frame = entry.contourPanel->frame();
  m_diagnostics.record("contour", "created",
                       {{"screenID", geometry.screenID},
                        {"screen", screenName.empty() ? "unassigned" : screenName},
                        {"frame", rectText(frame)},
                        {"contentRect", rectText(frame)},
                        {"alpha", numberText(entry.contourPanel->alphaValue())},
                        {"pathBounds", rectText(renderer->pathBounds())},
                        {"bottomRenderMargin", numberText(renderer->bottomRenderMargin())},
                        {"hasPath", flag(renderer->hasPath())},
                        {"policy", visibilityPolicyText(m_visibilityPolicy)}});
  return entry;
}

// Works in two passes: entries whose screen is gone are removed first, then each given screen is
// updated or created. If an identifier appears twice, the second geometry finds the entry of the
// first and moves it, so no second panel arises.
void HudWindowManager::reconcile(const ScreenGeometryList& screens) {
  std::set<std::string> ids;
  for (const auto& [screen, geometry] : screens) ids.insert(geometry.screenID);
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    if (ids.contains(it->first)) {
      ++it;
      continue;
    }
    // The panel is taken off the screen before its entry is destroyed; erase returns the next
    // valid iterator, which keeps the walk intact.
    it->second.contourPanel->orderOut();
    it = m_entries.erase(it);
  }
  for (const auto& [screen, geometry] : screens) {
    auto found = m_entries.find(geometry.screenID);
    if (found != m_entries.end()) {
      Entry& entry = found->second;
      const HudEntryFrames frames = hudEntryFrames(geometry);
      entry.contourPanel->setFrame(frames.contentRect, true);
      // Must come before placeRenderer, which reads the scale from here, and before
      // applyVisibility, which compares the panel with the frame of this geometry.
      entry.geometry = geometry;
      entry.screenName = screen.name;
      placeRenderer(entry, frames);
    } else {
      m_entries.emplace(geometry.screenID, makeEntry(geometry, screen.name));
    }
  }
  // Appearance first, visibility second: a new panel would otherwise show before it has its glow
  // and settings. During a transition the policy keeps new panels hidden too.
  refresh();
  applyVisibility();
}

// Without settings the renderer keeps the values it has. Switching status animations off is passed
// on as an animation intensity of 0.
void HudWindowManager::pushSettings(HudRendererView& renderer) const {
  if (!m_settings) return;
  renderer.setGlowEnabled(m_settings->glowEnabled());
  renderer.setGlowIntensity(m_settings->glowIntensity());
  renderer.setGlowThickness(m_settings->glowThickness());
  renderer.setAnimationIntensity(m_settings->statusAnimations() ? m_settings->animationIntensity()
                                                                : 0);
  renderer.setContourInsetCalibration(m_settings->contourInsetCalibration());
  renderer.setCornerRadiusCalibration(m_settings->cornerRadiusCalibration());
}

void HudWindowManager::refresh() {
  if (m_service) {
    // The cast relies on both enumerations using the same numeric values, so they must change
    // together. With a service present this also replaces a state given earlier through
    // setVisualState.
    m_visualState = static_cast<HudVisualState>(m_service->presentation().dominantState);
  }
  for (auto& [id, entry] : m_entries) {
    if (!entry.renderer) continue;
    entry.renderer->setVisualState(m_visualState);
    entry.renderer->setLiveGlow(m_liveGlowStyle);
    pushSettings(*entry.renderer);
  }
}

void HudWindowManager::setVisualState(HudVisualState state) {
  m_visualState = state;
  for (auto& [id, entry] : m_entries) {
    if (entry.renderer) entry.renderer->setVisualState(state);
  }
}

void HudWindowManager::setContourDebugMode(ContourDebugMode mode) {
  m_contourDebugMode = mode;
  for (auto& [id, entry] : m_entries) {
    if (entry.renderer) entry.renderer->setDebugMode(mode);
  }
  m_diagnostics.record("contour", "debugMode", {{"mode", std::string(rawValue(mode))}});
}

// The comparison has to precede the assignment, so that only a changed style is logged. The
// renderers receive the style even when it is unchanged.
void HudWindowManager::setLiveGlow(const std::optional<LiveGlowStyle>& style) {
  if (style != m_liveGlowStyle) logInfo("glow", "zembrol.glow style=" + glowStyleLogText(style));
  m_liveGlowStyle = style;
  for (auto& [id, entry] : m_entries) {
    if (entry.renderer) entry.renderer->setLiveGlow(style);
  }
}

// Recomputes the frame from the stored geometry and moves the panel only if it is off by half a
// point or more, so a diagnostics entry appears only for real drift.
void HudWindowManager::correctFrame(const std::string& screenID, Entry& entry) {
  const Rect expected = hudEntryFrames(entry.geometry).contentRect;
  const Rect was = entry.contourPanel->frame();
  if (framesMatch(was, expected)) return;
  m_diagnostics.record(
      "contour", "frameCorrected",
      {{"screenID", screenID}, {"was", rectText(was)}, {"expected", rectText(expected)}});
  entry.contourPanel->setFrame(expected, false);
}

// Also feeds the per-screen panel state of the diagnostics. The renderer pointer may be null, in
// which case zeros and false are recorded.
void HudWindowManager::recordVisibilitySnapshot(const std::string& screenID, const Entry& entry) {
  const PanelWindow& panel = *entry.contourPanel;
  const bool visible = panel.isVisible();
  m_diagnostics.updatePanelState(screenID, visible, collectionBehaviorText(panel));
  const Rect frame = panel.frame();
  const HudRendererView* renderer = entry.renderer.data();
  m_diagnostics.record(
      "contour", "visibilitySnapshot",
      {{"screenID", screenID},
       {"screen", entry.screenName.empty() ? "unassigned" : entry.screenName},
       {"windowID", std::to_string(windowNumber(panel))},
       {"frame", rectText(frame)},
       {"contentRect", rectText(frame)},
       {"visible", flag(visible)},
       {"alpha", numberText(panel.alphaValue())},
       {"pathBounds", rectText(renderer ? renderer->pathBounds() : QRectF())},
       {"hasPath", flag(renderer && renderer->hasPath())},
       {"glowOpacity", numberText(renderer ? renderer->glowOpacity() : 0)},
       {"bottomRenderMargin", numberText(renderer ? renderer->bottomRenderMargin() : 0)},
       {"policy", visibilityPolicyText(m_visibilityPolicy)}});
}

// Can be repeated at any time, which the follow-ups after a restore depend on: a visible panel on
// the active space with the right frame is left alone.
void HudWindowManager::applyVisibility() {
  const bool allowed = m_visibilityPolicy.kind == HudVisibilityPolicy::Kind::allowed;
  for (auto& [id, entry] : m_entries) {
    // Frames are corrected before showing, so a panel does not appear in the wrong place first.
    if (allowed) correctFrame(id, entry);
    PanelWindow& panel = *entry.contourPanel;
    if (allowed) {
      if (!panel.isVisible()) {
        panel.orderFrontRegardless();
      } else if (!panel.isOnActiveSpace()) {
        // A panel that is visible on another space is taken out and ordered in again to bring it
        // to the current one.
        panel.orderOut();
        panel.orderFrontRegardless();
      }
    } else if (panel.isVisible()) {
      panel.orderOut();
    }
    recordVisibilitySnapshot(id, entry);
  }
}

void HudWindowManager::toggleHiddenByUser() {
  m_visibilityPolicy = m_visibilityPolicy.toggled();
  applyVisibility();
}

// Includes hidden panels. The map is ordered by screen identifier, so the numbers need their own
// sort.
std::vector<std::int64_t> HudWindowManager::windowNumbers() const {
  std::vector<std::int64_t> numbers;
  for (const auto& [id, entry] : m_entries) numbers.push_back(windowNumber(*entry.contourPanel));
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

int HudWindowManager::panelCount() const { return static_cast<int>(m_entries.size()); }

void HudWindowManager::hideForSpaceTransition(std::optional<std::uint64_t> callbackNanoseconds) {
  // A second call must not go on: the kind is no longer allowed by then, and the line that saves
  // the user's wish would store false.
  if (m_visibilityPolicy.kind == HudVisibilityPolicy::Kind::suppressedBySpaceTransition) return;
  // Makes a follow-up of an earlier restore stop even if its callback still runs, so it cannot
  // show the panels in mid-swipe.
  ++m_reconciliationGeneration;
  if (m_followUp) m_followUp->cancel();
  m_visibilityPolicy = HudVisibilityPolicy::suppressedBySpaceTransition(
      m_visibilityPolicy.kind == HudVisibilityPolicy::Kind::allowed);
  const std::uint64_t hideStart = uptime();
  // Groups the records of one hide; without a callback time the start of the hide serves as the
  // identifier.
  const std::uint64_t gestureID = callbackNanoseconds.value_or(hideStart);
  for (auto& [id, entry] : m_entries) {
    if (entry.renderer) entry.renderer->stopAnimations();
  }
  struct Sample {
    std::string screenID;
    std::int64_t windowNumber;
    std::uint64_t started;
    std::uint64_t completed;
    bool visibleAfter;
  };
  // Timings are gathered first and recorded after the loop, so diagnostics work does not delay
  // hiding the next panel. Space is reserved beforehand for the same reason.
  std::vector<Sample> samples;
  samples.reserve(static_cast<std::size_t>(panelCount()));
  // The map walks the screen identifiers in text order.
  for (auto& [id, entry] : m_entries) {
    PanelWindow& panel = *entry.contourPanel;
    const std::uint64_t started = uptime();
    panel.orderOut();
    const std::uint64_t completed = uptime();
    samples.push_back({id, windowNumber(panel), started, completed, panel.isVisible()});
  }
  if (suppressAuxiliaryWindows) suppressAuxiliaryWindows();
  m_diagnostics.setHideRequestedNanoseconds(hideStart);
  for (const Sample& sample : samples) {
    m_diagnostics.recordPanelHide(gestureID, sample.screenID, "contour", sample.windowNumber,
                                  sample.started, sample.completed, callbackNanoseconds,
                                  sample.visibleAfter);
  }
  for (auto& [id, entry] : m_entries) recordVisibilitySnapshot(id, entry);
}

// Sets the policy from the remembered wish, then refreshes the renderers' appearance before the
// panels come back. The shell's other windows follow the panels.
void HudWindowManager::restoreAfterSpaceTransition() {
  m_visibilityPolicy = m_visibilityPolicy.userWantsVisible() ? HudVisibilityPolicy::allowed()
                                                             : HudVisibilityPolicy::hiddenByUser();
  for (auto& [id, entry] : m_entries) {
    if (entry.renderer) entry.renderer->applyAppearance();
  }
  applyVisibility();
  if (restoreAuxiliaryWindows) restoreAuxiliaryWindows();
  m_diagnostics.markRestored();
  // The new number invalidates older follow-ups and is handed to the chain started here.
  const std::int64_t generation = ++m_reconciliationGeneration;
  scheduleFollowUp(0, generation);
}

// Each round starts the next from its own callback, so the waits add up: about 120, 420, 1020 and
// 2020 ms after the restore. The chain ends when the list is used up, the generation has changed
// or the policy is no longer allowed, and it is not resumed later.
void HudWindowManager::scheduleFollowUp(std::size_t index, std::int64_t generation) {
  if (!m_followUp || index >= kRestoreFollowUps.size()) return;
  m_followUp->start(kRestoreFollowUps[index], [self = QPointer(this), index, generation] {
    if (!self || self->m_reconciliationGeneration != generation ||
        self->m_visibilityPolicy.kind != HudVisibilityPolicy::Kind::allowed) {
      return;
    }
    self->applyVisibility();
    self->scheduleFollowUp(index + 1, generation);
  });
}

// Returns the base frame rather than the panel's, so the room for the glow is not counted.
std::vector<Rect> HudWindowManager::notchFrames() const {
  std::vector<Rect> frames;
  for (const auto& [id, entry] : m_entries) {
    if (entry.geometry.mode == DisplayMode::hardwareNotch)
      frames.push_back(hudEntryFrames(entry.geometry).base);
  }
  return frames;
}

// Uses the same path as a swipe, so the policy stays suppressed afterwards. If it already was,
// nothing is hidden anew and only the count is taken.
void HudWindowManager::forceHide() {
  hideForSpaceTransition(std::nullopt);
  int stillVisible = 0;
  for (const auto& [id, entry] : m_entries) {
    if (entry.contourPanel->isVisible()) ++stillVisible;
  }
  const std::string result = stillVisible == 0
                                 ? std::string("All panels hidden")
                                 : std::to_string(stillVisible) + " panels still visible";
  m_diagnostics.setLastForcedHideResult(result);
  m_diagnostics.record("window", "forceHide", {{"result", result}});
}

// A HudPanel takes the whole profile from the defaults; other panels receive only the level.
void HudWindowManager::applyWindowProfile() {
  const HudWindowProfile profile = currentWindowProfile(*m_env.defaults);
  const WindowProfileTraits traits = windowProfileTraits(profile);
  for (auto& [id, entry] : m_entries) {
    if (auto* hud = dynamic_cast<HudPanel*>(entry.contourPanel.get())) {
      hud->applyWindowProfile(*m_env.defaults);
    } else {
      entry.contourPanel->setLevel(traits.level);
    }
  }
  m_diagnostics.record("window", "profileApplied",
                       {{"profile", std::string(rawValue(profile))},
                        {"behavior", std::to_string(traits.collectionBehavior)},
                        {"level", std::to_string(traits.level)}});
}

// The suppressed policy, with no wish to be visible, makes a later hide return at once and stops a
// follow-up that still runs. Panels are ordered out before they are destroyed.
void HudWindowManager::teardown() {
  m_visibilityPolicy = HudVisibilityPolicy::suppressedBySpaceTransition(false);
  if (m_followUp) m_followUp->cancel();
  for (auto& [id, entry] : m_entries) entry.contourPanel->orderOut();
  m_entries.clear();
}

}  // namespace zembrol
