/*
 * Ties the HUD's parts together and feeds them the agents' state. A timer loop and outside calls
 * both end in refreshGlow, which sends the computed style to the panels and then signals it;
 * preview mode clears the panels' live style instead. Screen reports pass through
 * applyScreenTopology to the window manager, and swipes and desktop changes go to the Space
 * coordinator. The window manager and the coordinator are made on first use, and the coordinator
 * needs the manager, so it is built after it and destroyed before it. Signals and calls into other
 * parts can end in the controller's deletion, hence the QPointer checks before members are used
 * again.
 */
#include "app/glow_controller.h"

#include <QPointer>

#include <set>

#include "activity/live_activity_tracker.h"
#include "app/required_part.h"
#include "app/live_requests.h"
#include "hud/active_desktop_filter.h"
#include "hud/diagnostics_service.h"
#include "hud/gesture_detectors.h"
#include "hud/hud_window_manager.h"
#include "model/agent_colors.h"
#include "model/agent_request_store.h"
#include "model/continuous_timer.h"
#include "model/user_defaults.h"
#include "platform/display_platform.h"
#include "platform/main_thread.h"
#include "shell/mock_agent_service.h"
#include "shell/zembrol_settings.h"

namespace zembrol {

GlowController::GlowController(Agents agents, DiagnosticsService& diagnostics,
                               ZembrolSettings& settings, Environment environment,
                               PreviewSource preview, QObject* parent)
    : QObject(parent),
      m_agents(agents),
      m_diagnostics(diagnostics),
      m_settings(settings),
      m_env(std::move(environment)),
      m_preview(std::move(preview)) {
  requirePart(m_env.scheduler, "GlowController::Environment::scheduler");
  requirePart(m_env.clock, "GlowController::Environment::clock");
  requirePart(m_env.defaults, "GlowController::Environment::defaults");
  requirePart(m_env.screens, "GlowController::Environment::screens");
  requirePart(m_env.wake, "GlowController::Environment::wake");
  requirePart(bool(m_env.makePanel), "GlowController::Environment::makePanel");
  requirePart(bool(m_env.makeGestureTap), "GlowController::Environment::makeGestureTap");
  requirePart(bool(m_env.displayFrames), "GlowController::Environment::displayFrames");
  // Made after the checks because it dereferences two of the pointers they cover.
  m_topology = std::make_unique<ScreenTopology>(*m_env.screens, *m_env.wake);
}

GlowController::~GlowController() {
  // The parts call into each other and into the shell's callbacks: the loop and the detector first.
  m_glowLoop.reset();
  if (m_detector) m_detector->stop();
  m_detector.reset();
  m_desktopFilter.reset();
  // The coordinator was built on the window manager, so it has to go before the manager does.
  m_spaceCoordinator.reset();
  m_windowManager.reset();
}

void GlowController::trace(std::string_view step) {
  if (m_env.traceStep) m_env.traceStep(step);
}

HudWindowManager& GlowController::windowManager() {
  if (m_windowManager) return *m_windowManager;
  HudWindowManager::Environment env;
  env.scheduler = m_env.scheduler;
  env.clock = m_env.clock;
  env.defaults = m_env.defaults;
  env.makePanel = m_env.makePanel;
  env.uptimeNanoseconds = [clock = m_env.clock] {
    return monotonicNanoseconds(clock->monotonicNow());
  };
  // Asked once, when the manager is made: a source that gives another service later is not asked
  // again. Null means that the panels have no preview.
  MockAgentService* preview = m_preview ? m_preview() : nullptr;
  const QPointer<GlowController> self(this);
  m_windowManager = std::make_unique<HudWindowManager>(
      m_diagnostics, preview, &m_settings,
      [self] {
        if (self) Q_EMIT self->inspectorRequested();
      },
      std::move(env));
  // These callbacks stay in the manager, so they go through the QPointer and turn its requests
  // into signals; the controller itself does not touch the other windows.
  m_windowManager->suppressAuxiliaryWindows = [self] {
    if (self) Q_EMIT self->workspaceSwitchStarted();
  };
  m_windowManager->restoreAuxiliaryWindows = [self] {
    if (self) Q_EMIT self->workspaceSwitchEnded();
  };
  return *m_windowManager;
}

SpaceTransitionCoordinator& GlowController::spaceCoordinator() {
  if (m_spaceCoordinator) return *m_spaceCoordinator;
  // Taking the manager through its accessor makes it first if nothing has used it yet.
  m_spaceCoordinator = std::make_unique<SpaceTransitionCoordinator>(
      windowManager(), m_diagnostics, *m_env.scheduler,
      [clock = m_env.clock] { return monotonicNanoseconds(clock->monotonicNow()); },
      m_env.displayFrames);
  return *m_spaceCoordinator;
}

void GlowController::applyVisibility() {
  // While the policy is any other kind, nothing is re-applied, so the loop and the follow-ups
  // after a desktop change cannot bring back panels that are held hidden.
  if (windowManager().visibilityPolicy().kind == HudVisibilityPolicy::Kind::allowed) {
    windowManager().applyVisibility();
  }
}

const HudVisibilityPolicy& GlowController::visibilityPolicy() {
  return windowManager().visibilityPolicy();
}

void GlowController::toggleHUD() { windowManager().toggleHiddenByUser(); }

std::vector<Rect> GlowController::notchFrames() { return windowManager().notchFrames(); }

bool GlowController::hudMayShow() {
  return visibilityPolicy().kind == HudVisibilityPolicy::Kind::allowed;
}

void GlowController::refreshGlow() {
  // No style is signalled in this branch, so listeners keep the last one they were given.
  if (m_previewActive) {
    // The preview drives the HUD; the tray keeps its last live style.
    windowManager().setLiveGlow(std::nullopt);
    return;
  }
  std::set<AgentProvider> attention;
  // A set, so an agent with three open requests counts once.
  for (const NormalizedAgentRequest* request : liveActionableRequests(m_agents.store)) {
    attention.insert(request->provider);
  }
  const std::set<AgentProvider> working = m_agents.activity.workingProviders(m_env.clock->now());
  const LiveGlowStyle style = LiveActivityTracker::glowStyle(
      working, attention, m_cardsWantAttention, m_agents.colors.revision());
  windowManager().setLiveGlow(style);
  // Sent at every refresh, even when the style equals the previous one; a listener has to cope
  // with repeats.
  Q_EMIT liveGlowChanged(style);
}

void GlowController::followCards(std::optional<AgentProvider>, bool attention) {
  // Kept even while the preview is active, when the refresh below does not use it; the first
  // refresh after the preview then has the current flag.
  m_cardsWantAttention = attention;
  refreshGlow();
}

void GlowController::setPreviewActive(bool active) {
  m_previewActive = active;
  refreshGlow();
}

void GlowController::followPreview() {
  const QPointer<GlowController> self(this);
  // The panels take up the preview's new state before the glow is decided, and the controller may
  // be gone when this returns.
  windowManager().refresh();
  if (self) refreshGlow();
}

void GlowController::applyWindowProfile() { windowManager().applyWindowProfile(); }

void GlowController::setVisualState(HudVisualState state) { windowManager().setVisualState(state); }

void GlowController::setContourDebugMode(ContourDebugMode mode) {
  windowManager().setContourDebugMode(mode);
}

void GlowController::forceHide() { windowManager().forceHide(); }

void GlowController::restoreAfterSpaceTransition() {
  windowManager().restoreAfterSpaceTransition();
}

void GlowController::restoreHUD() {
  // Order matters: the coordinator is stopped first so that a transition under way does not go on
  // beside the manual restore. Its state is set to visible only after the panels have been told to
  // come back.
  SpaceTransitionCoordinator& coordinator = spaceCoordinator();
  coordinator.stop();
  windowManager().restoreAfterSpaceTransition();
  coordinator.setState(TransitionState::visible);  // also tells the diagnostics
}

void GlowController::handleGesture(const GestureSignal& signal) {
  spaceCoordinator().handleGesture(signal);
}

void GlowController::startLoop() {
  m_glowLoop = std::make_unique<ContinuousTimer>(*m_env.scheduler, *m_env.clock);
  loopPass();
}

void GlowController::loopPass() {
  // Every 3 s on the continuous clock, measured from the start of each pass.
  const ContinuousTime started = m_env.clock->continuousNow();
  const QPointer<GlowController> self(this);
  refreshGlow();
  if (self) applyVisibility();
  if (self) Q_EMIT loopPassed();
  // A receiver of any signal in this pass may have deleted the controller, and with it the timer;
  // both are checked before the next pass is set.
  if (!self || !m_glowLoop) return;
  const auto left = kGlowRefreshInterval - (m_env.clock->continuousNow() - started);
  m_glowLoop->start(std::chrono::duration_cast<std::chrono::nanoseconds>(left), [self] {
    if (self) self->loopPass();
  });
}

void GlowController::start() {
  trace("topology.startObserving");
  // The handler is in place before observing starts, so no screen report can arrive without one.
  // The report is stored first because applyScreenTopology works from the stored list and can be
  // run again later without a new report.
  m_topology->onChange = [self = QPointer(this)](const ScreenGeometryList& list) {
    if (!self) return;
    self->m_latestTopology = list;
    self->applyScreenTopology();
  };
  m_topology->startObserving();
  trace("activeDesktop");
  if (m_env.observeActiveDesktop) {
    m_desktopFilter = std::make_unique<ActiveDesktopFilter>();
    m_desktopFilter->onChange = [self = QPointer(this)] {
      if (self) self->activeSpaceDidChange();
    };
    m_desktopFilter->start();
  }
  trace("spaceCoordinator.visible");
  spaceCoordinator().setState(TransitionState::visible);
  m_diagnostics.setTransitionState(TransitionState::visible);
  trace("startDetector");
  // Starts the mode chosen last, so a stop followed by a start keeps the developer's choice.
  startDetector(m_detectionMode);
}

void GlowController::stop() {
  if (m_detector) {
    trace("detector.stop");
    m_detector->stop();
  }
  trace("topology.stopObserving");
  m_topology->stopObserving();
  if (m_desktopFilter) {
    trace("activeDesktop.stop");
    m_desktopFilter->stop();
  }
  // The pointer is tested instead of calling the accessor, which would build a coordinator, and
  // with it a window manager, only to stop it.
  if (m_spaceCoordinator) {
    trace("spaceCoordinator.stop");
    m_spaceCoordinator->stop();
    m_spaceCoordinator->setState(TransitionState::hidden);
    m_diagnostics.setTransitionState(TransitionState::hidden);
  }
}

void GlowController::teardownPanels() {
  // Panels that were never made need no closing, so the manager is not created for it.
  if (!m_windowManager) return;
  trace("windowManager.teardown");
  m_windowManager->teardown();
}

bool GlowController::builtInOnlyChanged() const {
  // Also true before the first application, when there is no earlier value to compare with.
  return !m_appliedBuiltInOnly || *m_appliedBuiltInOnly != m_settings.builtInDisplayOnly();
}

void GlowController::applyScreenTopology() {
  // A copy, so the filters below leave the full report intact for a later run with another
  // setting.
  ScreenGeometryList entries = m_latestTopology;
  // A glow the compositor puts where it likes is worse than none (logged at start).
  if (!panelsCanBePlaced()) entries.clear();
  const bool builtInOnly = m_settings.builtInDisplayOnly();
  // With a built-in and an external screen, only the built-in one is kept. With two external
  // screens the filtered list is empty, so both stay.
  if (builtInOnly) {
    ScreenGeometryList builtIn;
    for (const auto& entry : entries) {
      if (entry.first.isBuiltIn) builtIn.push_back(entry);
    }
    // Only external screens: every screen keeps its HUD.
    if (!builtIn.empty()) entries = std::move(builtIn);
  }
  // The coordinator hears of the change before the panels are rebuilt for the new screens.
  spaceCoordinator().displayConfigurationDidChange();
  std::vector<NotchGeometry> geometries;
  for (const auto& entry : entries) geometries.push_back(entry.second);
  m_diagnostics.setGeometries(std::move(geometries));
  windowManager().reconcile(entries);
  const QPointer<GlowController> self(this);
  Q_EMIT screensChanged();
  // Records the value read at the top, not the current one. If a receiver of screensChanged
  // changes the setting, builtInOnlyChanged still reports a difference. Until this line runs,
  // receivers also see the previously applied value.
  if (self) m_appliedBuiltInOnly = builtInOnly;
}

void GlowController::activeSpaceDidChange() {
  spaceCoordinator().activeSpaceDidChange();
  // Two independent re-applications per change; each finds the controller and the policy again.
  const auto reapply = [self = QPointer(this)] {
    if (self) self->applyVisibility();
  };
  // The second delay is counted from the first follow-up: the panels are re-applied about 350 ms
  // after the change and again about 1250 ms after it (350 + 900). A further desktop change does
  // not cancel these; it adds its own pair.
  m_env.scheduler->scheduleAfter(kSpaceChangeFollowUp, [self = QPointer(this), reapply] {
    reapply();
    if (!self) return;
    self->m_env.scheduler->scheduleAfter(kSpaceChangeSecondFollowUp, reapply);
  });
}

void GlowController::startDetector(DetectionMode mode) {
  // The old detector is stopped and destroyed before the new one is made, so two detectors never
  // feed the coordinator at once.
  if (m_detector) m_detector->stop();
  m_detector.reset();
  m_detectionMode = mode;
  // Gesture times on the shell's clock, which the Space coordinator's gate reads too.
  std::function<std::uint64_t()> now = [clock = m_env.clock] {
    return monotonicNanoseconds(clock->monotonicNow());
  };
  if (mode == DetectionMode::publicCompatibility) {
    m_diagnostics.setDetectorStatus(DetectorStatus::publicBestEffort);
    m_detector = std::make_unique<PublicGestureDetector>(std::move(now));
  } else {
    // The tap's handlers may run on its worker thread: each hops to the main thread first.
    const QPointer<GlowController> self(this);
    // A tap is made only for this mode and belongs to the detector from then on, so each switch to
    // the mode asks for a new one.
    std::unique_ptr<GestureTap> tap = m_env.makeGestureTap();
    m_detector = std::make_unique<EnhancedGestureDetector>(
        std::move(tap),
        [self](const EventTapLifecycle& lifecycle) {
          // The task carries its own copy of the lifecycle, since the reference is good only
          // during the callback. The controller is checked again inside, because it may be gone by
          // the time the main thread runs the task.
          runOnMainThread(self, [self, lifecycle] {
            if (self) self->m_diagnostics.recordTapLifecycle(lifecycle);
          });
        },
        [self](const RawDockSwipeEvent& event) {
          runOnMainThread(self, [self, event] {
            if (self) self->m_diagnostics.enqueueRawDockEvent(event);
          });
        },
        [self](bool succeeded) {
          runOnMainThread(self, [self, succeeded] {
            if (self) self->m_diagnostics.recordTapReenable(succeeded);
          });
        },
        std::move(now));
  }
  // Set before start so that the first swipe already has a receiver.
  m_detector->onSignal = [self = QPointer(this)](const GestureSignal& signal) {
    if (self) self->spaceCoordinator().handleGesture(signal);
  };
  m_detector->start();
  m_diagnostics.record("detector", "started", {{"mode", std::string(rawValue(mode))}});
}

}  // namespace zembrol
