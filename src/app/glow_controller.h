#pragma once
// GlowController: the HUD's side of the application. It owns the contour panels' window
// manager, the Space coordinator that hides them around a workspace swipe, the swipe detector,
// the active-desktop filter, the screen topology and the 3 s glow loop, and it carries out
// "Hide Glow" / "Show Glow". What the glow shows is the shell's: it is told through `Hooks`.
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

#include "hud/frame_clock.h"
#include "hud/gesture.h"
#include "hud/screen_topology.h"
#include "hud/space_transition_coordinator.h"
#include "model/hud_visibility.h"

namespace zembrol {

class ActiveDesktopFilter;
class Clock;
class ContinuousTimer;
class DiagnosticsService;
class GestureTap;
class HudWindowManager;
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

  // What the glow asks of the rest of the application.
  struct Hooks {
    // The mock preview the panels show in preview mode; none: no preview.
    std::function<MockAgentService*()> preview;
    // Opens the inspector over the preview (a click on a panel in preview mode).
    std::function<void()> openInspector;
    // Around a workspace switch the other windows hide and come back.
    std::function<void()> suppressAuxiliaryWindows;
    std::function<void()> restoreAuxiliaryWindows;
    // The chosen screens changed (after the panels were reconciled).
    std::function<void()> screensDidChange;
    // One pass of the glow loop; `applyVisibility()` re-applies the panels within it.
    std::function<void(GlowController&)> loopPass;
  };

  // The glow and the tray icon follow the agents at least this often.
  static constexpr std::chrono::seconds kGlowRefreshInterval{3};
  // The re-applications after a workspace change.
  static constexpr std::chrono::milliseconds kSpaceChangeFollowUp{350};
  static constexpr std::chrono::milliseconds kSpaceChangeSecondFollowUp{900};

  GlowController(DiagnosticsService& diagnostics, ZembrolSettings& settings,
                 Environment environment, Hooks hooks, QObject* parent = nullptr);
  ~GlowController() override;

  // Starts the loop with a pass now; later passes every kGlowRefreshInterval.
  void startLoop();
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

 private:
  void trace(std::string_view step);
  void loopPass();

  DiagnosticsService& m_diagnostics;
  ZembrolSettings& m_settings;
  Environment m_env;
  Hooks m_hooks;
  std::unique_ptr<ScreenTopology> m_topology;
  ScreenGeometryList m_latestTopology;
  std::unique_ptr<HudWindowManager> m_windowManager;
  std::unique_ptr<SpaceTransitionCoordinator> m_spaceCoordinator;
  std::unique_ptr<SpaceTransitionDetector> m_detector;
  std::unique_ptr<ActiveDesktopFilter> m_desktopFilter;
  std::unique_ptr<ContinuousTimer> m_glowLoop;
  std::optional<bool> m_appliedBuiltInOnly;
  DetectionMode m_detectionMode = DetectionMode::enhanced;
};

}  // namespace zembrol
