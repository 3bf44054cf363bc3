#pragma once
// TrayPresenter: what the user sees and hears of the agents outside the HUD. It owns the tray's
// status item (its menu's source and rows included) and the live glow style its icon shows, the
// sounds a request or a finished turn plays, and the finished-turn banners.
//
// Main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "activity/live_glow_style.h"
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

// The requests that make an agent glow for attention: preview requests never do.
std::vector<const NormalizedAgentRequest*> liveActionableRequests(const AgentRequestStore& store);

class TrayPresenter {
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
  };

  // The agents the menu lists; both outlive the presenter.
  struct Agents {
    const AgentRequestStore& store;
    const LiveActivityTracker& activity;
  };

  // What the menu reads and does beyond the agents.
  struct Hooks {
    // True while the preview stands in for the agents: the menu lists no sessions.
    std::function<bool()> previewActive;
    // The HUD's visibility, which the glow toggle's row shows.
    std::function<HudVisibilityPolicy()> visibility;
    // The glow toggle, the windows, the developer rows and quitting.
    StatusItem::Actions actions;
  };

  // `settings` outlives the presenter.
  TrayPresenter(Agents agents, const ZembrolSettings& settings, Environment environment,
                Hooks hooks);
  ~TrayPresenter();

  // What the agents are to call so that a finished turn is told (a banner and its sound). Once
  // the presenter is gone it does nothing.
  LiveActivityTracker::TurnFinishedHandler turnFinishedHandler();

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

  // The sound of a new request, unless sounds are off or one just played.
  void playRequestSound(const NormalizedAgentRequest& request);
  void playFinishedSound();
  SoundPlayer& soundPlayer() { return *m_soundPlayer; }
  const SoundLibrary& sounds() const { return *m_sounds; }

 private:
  Agents m_agents;
  const ZembrolSettings& m_settings;
  Hooks m_hooks;
  const Clock& m_clock;
  std::unique_ptr<CompletionNotifier> m_completionNotifier;
  // Expires with the presenter: the callbacks it gives the manager and the notifier check it.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  bool m_showStatusItem = true;
  std::unique_ptr<SoundPlayer> m_soundPlayer;
  std::unique_ptr<SoundLibrary> m_sounds;
  RequestSoundGate m_requestSounds;
  std::optional<LiveGlowStyle> m_lastLiveStyle;
  std::unique_ptr<StatusItem> m_statusItem;
};

}  // namespace zembrol
