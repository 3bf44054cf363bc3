#pragma once
// TrayPresenter: what the user sees and hears of the agents outside the HUD. It owns the tray's
// status item (its menu's source and rows included) and the live glow style its icon shows, the
// sounds a request or a finished turn plays, and the finished-turn banners. The menu's actions
// are its signals.
//
// Main thread.

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "activity/live_glow_style.h"
#include "app/live_requests.h"
#include "app/status_item.h"
#include "shell/agent_sound.h"

namespace zembrol {

class AgentRequestStore;
class Clock;
class CompletionNotifier;
class SoundPlayer;
class ZembrolSettings;
struct NormalizedAgentRequest;

// The finished-turn banners, posted to the desktop's notification service.
std::unique_ptr<CompletionNotifier> makeDesktopCompletionNotifier();

class TrayPresenter : public QObject {
  Q_OBJECT
 public:
  // The clock, the sound player and the banners are required; a missing one throws
  // MissingMachinePart.
  struct Environment {
    const Clock* clock = nullptr;              // the request sounds' spacing
    std::unique_ptr<SoundPlayer> soundPlayer;  // where the sounds are played
    std::filesystem::path soundFolder;         // empty: the shipped sounds
    bool showStatusItem = true;                // false: install() shows nothing
    // The finished-turn banners.
    std::function<std::unique_ptr<CompletionNotifier>()> makeCompletionNotifier;
    // Told "refreshGlow.updateStatusIcon" when a new live style redraws the icon.
    std::function<void(std::string_view step)> traceStep;
  };

  // The agents the menu lists; both outlive the presenter.
  struct Agents {
    const AgentRequestStore& store;
    const LiveActivityTracker& activity;
  };

  // What the menu reads beyond the agents.
  struct Hooks {
    // True while the preview stands in for the agents: the menu lists no sessions.
    std::function<bool()> previewActive;
    // The HUD's visibility, which the glow toggle's row shows.
    std::function<HudVisibilityPolicy()> visibility;
  };

  // `settings` outlives the presenter.
  TrayPresenter(Agents agents, const ZembrolSettings& settings, Environment environment,
                Hooks hooks, QObject* parent = nullptr);
  ~TrayPresenter() override;

  // A finished turn is told: a banner and its sound.
  void turnFinished(const LiveActivityTracker::TurnSummary& summary);

  // Shows the status item, unless the environment says not to; its icon follows lastLiveStyle().
  // The menu lists the live sessions (none while the preview is active) and offers the hooks'
  // actions.
  void install();
  // Takes the status item and its menu away.
  void remove();
  StatusItem* statusItem() const { return m_statusItem.get(); }

  // The live glow the icon shows; kept while a preview drives the HUD.
  const std::optional<LiveGlowStyle>& lastLiveStyle() const { return m_lastLiveStyle; }
  // Keeps `style`; false when it is the one already kept (the icon needs no redraw).
  bool setLiveStyle(LiveGlowStyle style);
  void updateStatusIcon();
  // The live glow changed: the icon is redrawn when its style did.
  void followLiveGlow(const LiveGlowStyle& style);

  // The sound of a new request, unless sounds are off or one just played.
  void playRequestSound(const NormalizedAgentRequest& request);
  void playFinishedSound();
  SoundPlayer& soundPlayer() { return *m_soundPlayer; }
  const SoundLibrary& sounds() const { return *m_sounds; }

 signals:
  // The menu's rows: "Hide Glow" / "Show Glow", the waiting request's card with the keyboard,
  // the guide at its first page, the setup and settings windows, the developer rows (appended
  // to `menu`) and quitting (from a task of its own: the item and its menu go with it).
  void hudToggleRequested();
  void answerRequested();
  void guideRequested(int page);
  void setupRequested();
  void settingsRequested();
  void developerItemsWanted(QMenu& menu);
  void quitRequested();

 private:
  Agents m_agents;
  const ZembrolSettings& m_settings;
  Hooks m_hooks;
  const Clock& m_clock;
  std::function<void(std::string_view step)> m_traceStep;
  std::unique_ptr<CompletionNotifier> m_completionNotifier;
  // Expires with the presenter: the readers it gives the notifier check it.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  bool m_showStatusItem = true;
  std::unique_ptr<SoundPlayer> m_soundPlayer;
  std::unique_ptr<SoundLibrary> m_sounds;
  RequestSoundGate m_requestSounds;
  std::optional<LiveGlowStyle> m_lastLiveStyle;
  std::unique_ptr<StatusItem> m_statusItem;
};

}  // namespace zembrol
