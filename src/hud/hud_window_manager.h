#pragma once
// HudWindowManager: one transparent, click-through contour panel per chosen screen, each
// carrying a HudRendererView that draws the contour and glow around the notch (or the top
// capsule). It keeps the panels in step with the screens, decides whether they show (the
// visibility policy), hides them all the instant a workspace swipe begins and brings them back
// when the Space coordinator says the screen is still, pushes state, live glow and glow
// settings into the renderers, and records what it does in the diagnostics.
//
// Main thread only. The delayed re-applications after a restore hold the manager through a
// QPointer and stop at the next hide or restore.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activity/live_glow_style.h"
#include "hud/hud_visual_state.h"
#include "hud/notch_geometry.h"
#include "hud/panel_window.h"
#include "hud/screen_topology.h"
#include "hud/space_transition_coordinator.h"
#include "model/clock.h"
#include "model/hud_visibility.h"
#include "model/scheduler.h"

class QWidget;

namespace zembrol {

class ContinuousTimer;
class DiagnosticsService;
class HudRendererView;
class MockAgentService;
class UserDefaults;
class ZembrolSettings;

// Where an entry's panel and renderer go, in the HUD's points (bottom-left, y up).
struct HudEntryFrames {
  double margin = 0;   // the bottom render margin m
  Rect base;           // R: the notch widened by 8 each side, m below it
  Rect contentRect;    // the panel: 26 points of room left, right and below R
  Rect rendererFrame;  // inside the panel's container, y up: (26, 26, R.width, R.height)
};
HudEntryFrames hudEntryFrames(const NotchGeometry& geometry);

class HudWindowManager final : public QObject, public HudWindowControlling {
  Q_OBJECT
 public:
  // The room the panel leaves around the renderer for the glow, left, right and below.
  static constexpr double kGlowRoom = 26;
  // The waits between the re-applications that follow a restore.
  static constexpr std::array<std::chrono::milliseconds, 4> kRestoreFollowUps{
      std::chrono::milliseconds(120), std::chrono::milliseconds(300),
      std::chrono::milliseconds(600), std::chrono::milliseconds(1000)};

  struct Environment {
    Scheduler* scheduler = nullptr;          // required: the re-applications after a restore
    const Clock* clock = nullptr;            // none: the system clock (continuous waits)
    const UserDefaults* defaults = nullptr;  // the window profile; none: the standard defaults
    // Monotonic uptime in nanoseconds (hide timings); none: the system's.
    std::function<std::uint64_t()> uptimeNanoseconds;
    // Makes a contour panel at a content rectangle; none: a HudPanel that cannot type.
    std::function<std::unique_ptr<PanelWindow>(const Rect& contentRect)> makePanel;
  };

  struct Entry {
    std::unique_ptr<PanelWindow> contourPanel;
    QPointer<HudRendererView> renderer;  // owned by the panel's content view
    NotchGeometry geometry;
    std::string screenName;  // the screen the panel is on; empty when none
  };

  // `service` and `settings` may be null (tests); they outlive the manager.
  HudWindowManager(DiagnosticsService& diagnostics, MockAgentService* service,
                   ZembrolSettings* settings, std::function<void()> openInspector,
                   Environment environment, QObject* parent = nullptr);
  ~HudWindowManager() override;

  // Set by the shell: its other windows follow the panels around a swipe.
  std::function<void()> suppressAuxiliaryWindows;
  std::function<void()> restoreAuxiliaryWindows;

  // One entry per given screen; vanished screens' panels are ordered out and dropped.
  void reconcile(const ScreenGeometryList& screens);
  // Visual state, live glow and glow settings into every renderer.
  void refresh();
  void setVisualState(HudVisualState state);
  void setContourDebugMode(ContourDebugMode mode);
  void setLiveGlow(const std::optional<LiveGlowStyle>& style);
  // Shows or hides every panel as the policy says, puts drifted frames back, records snapshots.
  void applyVisibility();
  // The user's "Hide Glow" / "Show Glow"; during a swipe it changes only the wish. Then
  // applies the visibility.
  void toggleHiddenByUser();

  // HudWindowControlling.
  std::vector<std::int64_t> windowNumbers() const override;
  int panelCount() const override;
  void hideForSpaceTransition(std::optional<std::uint64_t> callbackNanoseconds) override;
  void restoreAfterSpaceTransition() override;

  // R of every notched screen's entry (capsules are left out).
  std::vector<Rect> notchFrames() const;
  // Developer check that every panel can be hidden; the result goes to the diagnostics.
  void forceHide();
  // Re-reads the stored window profile into every panel.
  void applyWindowProfile();
  // Hides and drops everything (quit).
  void teardown();

  const HudVisibilityPolicy& visibilityPolicy() const { return m_visibilityPolicy; }
  HudVisualState visualState() const { return m_visualState; }
  ContourDebugMode contourDebugMode() const { return m_contourDebugMode; }
  const std::optional<LiveGlowStyle>& liveGlowStyle() const { return m_liveGlowStyle; }
  std::int64_t reconciliationGeneration() const { return m_reconciliationGeneration; }
  const std::map<std::string, Entry>& entries() const { return m_entries; }
  const std::function<void()>& openInspector() const { return m_openInspector; }

 private:
  Entry makeEntry(const NotchGeometry& geometry, const std::string& screenName);
  void placeRenderer(Entry& entry, const HudEntryFrames& frames);
  void correctFrame(const std::string& screenID, Entry& entry);
  void recordVisibilitySnapshot(const std::string& screenID, const Entry& entry);
  void pushSettings(HudRendererView& renderer) const;
  void scheduleFollowUp(std::size_t index, std::int64_t generation);
  std::int64_t windowNumber(const PanelWindow& panel) const;
  std::string collectionBehaviorText(const PanelWindow& panel) const;
  std::uint64_t uptime() const;

  std::map<std::string, Entry> m_entries;
  DiagnosticsService& m_diagnostics;
  MockAgentService* m_service = nullptr;
  ZembrolSettings* m_settings = nullptr;
  std::function<void()> m_openInspector;
  Environment m_env;
  HudVisibilityPolicy m_visibilityPolicy = HudVisibilityPolicy::allowed();
  std::int64_t m_reconciliationGeneration = 0;
  std::optional<LiveGlowStyle> m_liveGlowStyle;
  HudVisualState m_visualState = HudVisualState::idle;
  ContourDebugMode m_contourDebugMode = ContourDebugMode::production;
  std::unique_ptr<ContinuousTimer> m_followUp;
};

// The glow log line's argument: "[claudeCode:bright=true:pulse=false, codex:...]", or "nil".
std::string glowStyleLogText(const std::optional<LiveGlowStyle>& style);

}  // namespace zembrol
