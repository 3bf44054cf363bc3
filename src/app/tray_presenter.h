#pragma once
// TrayPresenter: what the user sees and hears of the agents outside the HUD. It owns the tray's
// status item and the live glow style its icon shows, and the sounds a request or a finished
// turn plays.
//
// Main thread.

#include <filesystem>
#include <memory>
#include <optional>

#include "activity/live_glow_style.h"
#include "app/status_item.h"
#include "shell/agent_sound.h"

namespace zembrol {

class Clock;
class SoundPlayer;
class ZembrolSettings;
struct NormalizedAgentRequest;

class TrayPresenter {
 public:
  struct Environment {
    const Clock* clock = nullptr;              // required: the request sounds' spacing
    std::unique_ptr<SoundPlayer> soundPlayer;  // none: the desktop's sound service
    std::filesystem::path soundFolder;         // empty: the shipped sounds
    bool showStatusItem = true;                // false: install() shows nothing
  };

  // `settings` outlives the presenter.
  TrayPresenter(const ZembrolSettings& settings, Environment environment);
  ~TrayPresenter();

  // Shows the status item, unless the environment says not to; its icon follows lastLiveStyle().
  void install(StatusItem::Source source, StatusItem::Actions actions);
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
  const ZembrolSettings& m_settings;
  const Clock& m_clock;
  bool m_showStatusItem = true;
  std::unique_ptr<SoundPlayer> m_soundPlayer;
  std::unique_ptr<SoundLibrary> m_sounds;
  RequestSoundGate m_requestSounds;
  std::optional<LiveGlowStyle> m_lastLiveStyle;
  std::unique_ptr<StatusItem> m_statusItem;
};

}  // namespace zembrol
