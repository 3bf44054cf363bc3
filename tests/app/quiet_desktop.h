#pragma once
// A quiet machine for the tests of the whole shell and of each owner: what main() takes from
// the real desktop, each part stood in for. In-memory defaults and colours, a manual clock and
// scheduler, one plain screen, a desktop of no apps, a clipboard that keeps the text and a save
// dialog that is cancelled, no wake-ups, panels that only record, a touchpad that is there and
// says nothing, display frames that never come, fixed display preferences, no sound, no
// banners, a chat-app watcher that sees nothing, readable input devices (no reminder), a phone
// alert that declines, no Codex tool, a quit and a relaunch that do nothing, and the integration
// manager's services without a single observer, kept inside a temporary HOME of their own. A
// test then sets what it is about.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "activity/completion_notifier.h"
#include "app/app_lifecycle.h"
#include "app/auxiliary_windows.h"
#include "approval/display_preferences.h"
#include "confined_services.h"
#include "hud/diagnostics_service.h"
#include "hud/gesture_detectors.h"
#include "hud/screen_topology.h"
#include "hud/space_transition_coordinator.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "shell/sound_player.h"
#include "support/fake_chat_app_watcher.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/recording_panel.h"
#include "support/recording_workspace.h"
#include "support/temp_dir.h"

namespace zembrol::testing {

class SilentPlayer final : public SoundPlayer {
 public:
  bool play(const std::filesystem::path&) override { return true; }
};

class QuietPolicy final : public ActivationPolicyTarget {
 public:
  ActivationPolicy policy() const override { return current; }
  void setPolicy(ActivationPolicy policy) override { current = policy; }
  void activate() override {}
  ActivationPolicy current = ActivationPolicy::accessory;
};

// A touchpad that is there and delivers nothing.
class QuietTap final : public GestureTap {
 public:
  bool permissionGranted() override { return true; }
  bool create(EventHandler) override { return true; }
  bool createSource() override { return true; }
  bool addSource() override { return true; }
  bool enable() override { return true; }
  void disable() override {}
  void removeSource() override {}
  void destroy() override {}
};

// Display frames that never come: nothing restores the HUD by itself.
class NoFrames final : public DisplayFrameSource {
 public:
  void start() override {}
  void stop() override {}
};

class KeptClipboard final : public ReportClipboard {
 public:
  void setText(const std::string& copied) override { text = copied; }
  std::string text;
};

class CancelledSave final : public SaveFileChooser {
 public:
  std::optional<std::string> chooseSaveFile(const std::string&) override { return std::nullopt; }
};

class QuietDesktop {
 public:
  QuietDesktop() {
    qtApplication();
    ScreenInfo display;
    display.name = "HDMI-1";
    display.frame = {0, 0, 1920, 1080};
    display.visibleFrame = {0, 0, 1920, 1050};
    screens.setScreens({display});
  }

  // The root's options: every part of the machine filled in.
  AppLifecycle::Options options() {
    AppLifecycle::Options options;
    options.scheduler = &scheduler;
    options.defaults = &defaults;
    options.colors = &colors;
    options.activationPolicy = &policy;
    options.screens = &screens;
    options.workspace = &workspace;
    options.clipboard = &clipboard;
    options.saveChooser = &saveChooser;
    options.quitApplication = [] {};
    options.startNewInstance = [] { return false; };
    options.services = services();
    options.glow = glow();
    options.cards = cards();
    options.tray = tray();
    options.chats = chats();
    options.setup = setup();
    options.remote = remote();
    return options;
  }

  // The integration manager's: this desktop's scheduler, clock, desktop and defaults; the
  // broker, the agent search and the home folder inside `home`; no observer, connector or
  // alert sound.
  AgentIntegrationManager::Services services() {
    AgentIntegrationManager::Services services;
    services.scheduler = &scheduler;
    services.workspace = &workspace;
    services.defaults = &defaults;
    confineToHome(services, home.path(), clock);
    return services;
  }

  // Each owner's environment on this machine.
  GlowController::Environment glow() {
    GlowController::Environment env;
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.defaults = &defaults;
    env.screens = &screens;
    env.wake = &wake;
    env.makePanel = [](const Rect&) { return std::make_unique<RecordingPanel>(); };
    env.makeGestureTap = [] { return std::make_unique<QuietTap>(); };
    env.displayFrames = [](std::function<void()>) { return std::make_unique<NoFrames>(); };
    return env;
  }
  ApprovalCards::Environment cards() {
    ApprovalCards::Environment env;
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.defaults = &defaults;
    env.screens = &screens;
    env.makePanel = [] { return std::make_unique<RecordingPanel>(); };
    env.makePillPanel = [] { return std::make_unique<RecordingPanel>(); };
    env.preferences = &preferences;
    return env;
  }
  TrayPresenter::Environment tray() {
    TrayPresenter::Environment env;
    env.clock = &clock;
    env.soundPlayer = std::make_unique<SilentPlayer>();
    env.makeCompletionNotifier = [] {
      return std::make_unique<CompletionNotifier>([](const CompletionNotifier::Banner&) {});
    };
    return env;
  }
  DesktopChatApps::Environment chats() {
    DesktopChatApps::Environment env;
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.workspace = &workspace;
    env.makeWatcher = [] { return std::make_unique<FakeChatAppWatcher>(); };
    return env;
  }
  SetupSupport::Environment setup() {
    SetupSupport::Environment env;
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.defaults = &defaults;
    env.listenEventPreflight = [] { return true; };
    return env;
  }
  RemoteApprovalWiring::Environment remote() {
    RemoteApprovalWiring::Environment env;
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.confirmPhone = [](const std::string&, double, const EnrollmentPrompt::ExpectedCodeSource&) {
      return EnrollmentPrompt::Answer{};
    };
    env.findCodexExecutable = [] { return std::optional<std::string>(); };
    return env;
  }

  TempDir home;
  ManualClock clock;
  ManualScheduler scheduler{clock};
  InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  StaticScreenSource screens;
  RecordingWorkspace workspace;
  QuietPolicy policy;
  KeptClipboard clipboard;
  CancelledSave saveChooser;
  WakeNotifier wake;
  FixedDisplayPreferences preferences;
};

}  // namespace zembrol::testing
