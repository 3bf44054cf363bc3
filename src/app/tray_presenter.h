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

class AgentIntegrationManager;
class AgentRequestStore;
class ApprovalCards;
class AuxiliaryWindows;
class Clock;
class CompletionNotifier;
class GlowController;
class ShellDeveloperActions;
class SoundPlayer;
class ZembrolSettings;
struct NormalizedAgentRequest;

// The requests that make an agent glow for attention: preview requests never do.
std::vector<NormalizedAgentRequest> liveActionableRequests(const AgentRequestStore& store);

class TrayPresenter {
 public:
  struct Environment {
    const Clock* clock = nullptr;              // required: the request sounds' spacing
    std::unique_ptr<SoundPlayer> soundPlayer;  // none: the desktop's sound service
    std::filesystem::path soundFolder;         // empty: the shipped sounds
    bool showStatusItem = true;                // false: install() shows nothing
    // The finished-turn banners; none: the desktop's notification service.
    std::function<std::unique_ptr<CompletionNotifier>()> makeCompletionNotifier;
  };

  // `integrations` and `settings` outlive the presenter.
  TrayPresenter(AgentIntegrationManager& integrations, const ZembrolSettings& settings,
                Environment environment);
  ~TrayPresenter();

  // From now on a finished turn is told (a banner and its sound) and a new request is heard.
  void listenToAgents();

  // Shows the status item, unless the environment says not to; its icon follows lastLiveStyle().
  // The menu lists the live sessions (none while the preview is active) and offers the glow
  // toggle, the windows, the developer rows and `quit`. The owners outlive the status item.
  void install(ApprovalCards& cards, GlowController& glow, AuxiliaryWindows& windows,
               ShellDeveloperActions& developer, std::function<void()> quit);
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
  AgentIntegrationManager& m_integrations;
  const ZembrolSettings& m_settings;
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
