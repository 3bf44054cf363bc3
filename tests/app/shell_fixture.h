#pragma once
// The ground every fixture of the whole shell stands on: a temporary HOME, the quiet desktop
// (a manual clock and scheduler, in-memory defaults, ...), and the AppLifecycle options that
// confine the shell to them (quiet services inside HOME). Each fixture then sets what its tests
// are about.

#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "activity/completion_notifier.h"
#include "app/app_lifecycle.h"
#include "app/auxiliary_windows.h"
#include "app/sound_player.h"
#include "confined_services.h"
#include "quiet_desktop.h"
#include "hud/gesture_detectors.h"
#include "hud/space_transition_coordinator.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "support/fake_chat_app_watcher.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/temp_dir.h"

namespace zembrol::testing {

// A 1920×1080 screen at `x`, its bottom 30 points taken by a panel.
// A request waiting for the user, in session "s-<id>".
inline NormalizedAgentRequest pendingRequest(std::string id, AgentProvider provider,
                                             AgentRequestOrigin origin) {
  NormalizedAgentRequest r;
  r.id = std::move(id);
  r.provider = provider;
  r.origin = origin;
  r.sessionID = "s-" + r.id;
  r.state = AgentRequestState::pending;
  return r;
}

inline ScreenInfo screen(const std::string& name, double x, bool builtIn) {
  ScreenInfo info;
  info.name = name;
  info.isBuiltIn = builtIn;
  info.frame = {x, 0, 1920, 1080};
  info.visibleFrame = {x, 0, 1920, 1050};
  return info;
}

class ShellFixture : public ::testing::Test {
 protected:
  ShellFixture() { qtApplication(); }

  // `adjust` runs on the quiet services after they are confined to HOME.
  AppLifecycle::Options confinedOptions(
      std::function<void(AgentIntegrationManager::Services&)> adjust = {}) {
    AppLifecycle::Options options = desktop.options();
    confineToHome(options.services, home.path(), clock);
    if (adjust) adjust(options.services);
    return options;
  }

  // No sound is heard, though the sound folder is the real one.
  static void silence(AppLifecycle::Options& options) {
    options.tray.soundPlayer = std::make_unique<SilentPlayer>();
    options.tray.soundFolder = ZEMBROL_SOUND_DIR;
  }

  // No touchpad, no display frames and no completion banners: only the test moves the HUD.
  static void still(AppLifecycle::Options& options) {
    options.tray.makeCompletionNotifier = [] {
      return std::make_unique<CompletionNotifier>([](const CompletionNotifier::Banner&) {});
    };
    options.glow.makeGestureTap = [] { return std::make_unique<QuietTap>(); };
    options.glow.displayFrames = [](std::function<void()>) { return std::make_unique<NoFrames>(); };
  }

  TempDir home;
  QuietDesktop desktop;
  ManualClock& clock = desktop.clock;
  ManualScheduler& scheduler = desktop.scheduler;
  InMemoryUserDefaults& defaults = desktop.defaults;
  AgentColorStore& colors = desktop.colors;
  QuietPolicy& policy = desktop.policy;
};

}  // namespace zembrol::testing
