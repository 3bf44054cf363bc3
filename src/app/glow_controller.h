#pragma once
// GlowController: the HUD's side of the application. It owns the contour panels' window
// manager, the Space coordinator that hides them around a workspace swipe, the swipe detector,
// the active-desktop filter, the screen topology and the 3 s glow loop, and it carries out
// "Hide Glow" / "Show Glow". It computes the live glow from the agents (their requests, who
// works, the colours) and what the cards tell it (the preview, the cards' attention flag), shows
// it on the panels and signals it to whoever else shows it (the tray icon, the cards' pills).
//
// Main thread. Its callbacks into the detector's tap hop to the main thread first, and every
// callback it installs holds it through a QPointer.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "activity/live_glow_style.h"
#include "hud/frame_clock.h"
#include "hud/gesture.h"
#include "hud/hud_visual_state.h"
#include "hud/screen_topology.h"
#include "hud/space_transition_coordinator.h"
#include "model/agent_models.h"
#include "model/hud_visibility.h"

namespace zembrol {

class ActiveDesktopFilter;
class AgentColorStore;
class AgentRequestStore;
class Clock;
class ContinuousTimer;
class DiagnosticsService;
class GestureTap;
class HudWindowManager;
class LiveActivityTracker;
class MockAgentService;
class PanelWindow;
class Scheduler;
class SpaceTransitionDetector;
class UserDefaults;
class ZembrolSettings;
struct Rect;

class GlowController : public QObject {
  Q_OBJECT
 public:
  // What the HUD runs on. Every part is required but the trace; a missing one throws
  // MissingMachinePart.
  struct Environment {
    Scheduler* scheduler = nullptr;
    const Clock* clock = nullptr;            // the loop, the gestures and the hides
    const UserDefaults* defaults = nullptr;  // the window profile
    const ScreenSource* screens = nullptr;   // the topology's screens
    WakeNotifier* wake = nullptr;            // the machine's wake-ups
    // The HUD's contour panels at a content rectangle.
    std::function<std::unique_ptr<PanelWindow>(const Rect& contentRect)> makePanel;
    // The touchpad tap behind the enhanced swipe detector.
    std::function<std::unique_ptr<GestureTap>()> makeGestureTap;
    // The display frames the Space coordinator waits for.
    DisplayFrameSourceFactory displayFrames;
    // Watches the active desktop (X11's _NET_CURRENT_DESKTOP); false: it is not watched.
    bool observeActiveDesktop = false;
    // Told the name of each start and stop step as it runs.
    std::function<void(std::string_view step)> traceStep;
  };

  // The agents the glow shows; all outlive the controller.
  struct Agents {
    const AgentRequestStore& store;
    LiveActivityTracker& activity;
    const AgentColorStore& colors;  // its revision redraws the glow in new colours
  };

  // The mock preview the panels show in preview mode; none: no preview.
  using PreviewSource = std::function<MockAgentService*()>;

  // The glow and the tray icon follow the agents at least this often.
  static constexpr std::chrono::seconds kGlowRefreshInterval{3};
  // The re-applications after a workspace change.
  static constexpr std::chrono::milliseconds kSpaceChangeFollowUp{350};
  static constexpr std::chrono::milliseconds kSpaceChangeSecondFollowUp{900};

  GlowController(Agents agents, DiagnosticsService& diagnostics, ZembrolSettings& settings,
                 Environment environment, PreviewSource preview = {}, QObject* parent = nullptr);
  ~GlowController() override;

  // Starts the loop with a pass now; later passes every kGlowRefreshInterval. A pass refreshes
  // the glow, re-applies the panels' visibility, then signals loopPassed().
  void startLoop();
  // Computes the live glow again: withheld from the panels while the preview is active (the
  // tray keeps its last style), otherwise shown and signalled by liveGlowChanged().
  void refreshGlow();
  // The cards' glow changed: `attention` is their attention flag. Every agent with a request
  // glows, so the card's own agent needs no more than that.
  void followCards(std::optional<AgentProvider> provider, bool attention);
  // The preview is active or not: marked only (its own change report follows), or marked and
  // the glow computed again.
  void markPreviewActive(bool active) { m_previewActive = active; }
  void setPreviewActive(bool active);
  // The preview's presentation changed: the panels and the glow follow it.
  void followPreview();
  // Follows the screens and the desktop, shows the panels and starts the swipe detector.
  void start();
  // Stops the detector, the topology, the desktop filter and the coordinator (hiding).
  void stop();
  // Closes every panel; after stop().
  void teardownPanels();

  // The HUD's contour panels; made on first use.
  HudWindowManager& windowManager();
  // Hides the HUD on a workspace swipe and brings it back; made on first use.
  SpaceTransitionCoordinator& spaceCoordinator();
  // Re-applies the panels' visibility unless something holds them hidden.
  void applyVisibility();
  const HudVisibilityPolicy& visibilityPolicy();
  // "Hide Glow" / "Show Glow".
  void toggleHUD();
  // The cards show over these notches of the HUD; none: no notches.
  std::vector<Rect> notchFrames();
  // Whether the HUD may show now (no one holds it hidden).
  bool hudMayShow();

  // The developer's HUD rows: the window profile stored in the defaults, an appearance, a
  // contour debug mode, every panel hidden at once, the restore after a workspace switch, the
  // HUD brought back by hand (the Space coordinator stopped and visible) and a gesture.
  void applyWindowProfile();
  void setVisualState(HudVisualState state);
  void setContourDebugMode(ContourDebugMode mode);
  void forceHide();
  void restoreAfterSpaceTransition();
  void restoreHUD();
  void handleGesture(const GestureSignal& signal);

  const ScreenGeometryList& latestTopology() const { return m_latestTopology; }
  // Chooses the screens that get a HUD from the latest topology and hands them on.
  void applyScreenTopology();
  // The built-in-only setting the screens were last applied with; none before the first time.
  std::optional<bool> appliedBuiltInOnly() const { return m_appliedBuiltInOnly; }
  // Whether the built-in-only setting changed since the screens were last applied.
  bool builtInOnlyChanged() const;
  // The workspace changed: the coordinator hears, and the HUD is re-applied 350 and 900 ms later.
  void activeSpaceDidChange();
  // Stops the current swipe detector and starts one of `mode`.
  void startDetector(DetectionMode mode);
  DetectionMode detectionMode() const { return m_detectionMode; }
  SpaceTransitionDetector* detector() const { return m_detector.get(); }

 signals:
  // The live glow as computed, at every refresh outside the preview.
  void liveGlowChanged(const LiveGlowStyle& style);
  // A pass of the glow loop ended (the glow refreshed, the panels re-applied).
  void loopPassed();
  // Around a workspace switch the HUD hides at once and comes back; the other windows and the
  // cards follow.
  void workspaceSwitchStarted();
  void workspaceSwitchEnded();
  // The chosen screens changed (after the panels were reconciled).
  void screensChanged();
  // A click on a panel in preview mode: the inspector over the preview.
  void inspectorRequested();

 private:
  void trace(std::string_view step);
  void loopPass();

  Agents m_agents;
  DiagnosticsService& m_diagnostics;
  ZembrolSettings& m_settings;
  Environment m_env;
  PreviewSource m_preview;
  std::unique_ptr<ScreenTopology> m_topology;
  ScreenGeometryList m_latestTopology;
  std::unique_ptr<HudWindowManager> m_windowManager;
  std::unique_ptr<SpaceTransitionCoordinator> m_spaceCoordinator;
  std::unique_ptr<SpaceTransitionDetector> m_detector;
  std::unique_ptr<ActiveDesktopFilter> m_desktopFilter;
  std::unique_ptr<ContinuousTimer> m_glowLoop;
  std::optional<bool> m_appliedBuiltInOnly;
  DetectionMode m_detectionMode = DetectionMode::enhanced;
  // What the cards told last.
  bool m_previewActive = false;
  bool m_cardsWantAttention = false;
};

}  // namespace zembrol
