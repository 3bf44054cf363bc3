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

#include <QApplication>
#include <QMenu>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activity/completion_notifier.h"
#include "app/app_lifecycle.h"
#include "app/auxiliary_windows.h"
#include "approval/display_preferences.h"
#include "confined_services.h"
#include "hud/diagnostics_service.h"
#include "hud/gesture_detectors.h"
#include "hud/hud_renderer_view.h"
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

// The recording panels one maker handed out that still live, oldest first: what is on the
// screen is read from them, not from the owner that holds them.
class PanelShelf {
 public:
  std::unique_ptr<RecordingPanel> make() {
    auto panel = std::make_unique<RecordingPanel>();
    m_live->push_back(panel.get());
    panel->whenDestroyed(
        [live = std::weak_ptr<std::vector<RecordingPanel*>>(m_live)](RecordingPanel* gone) {
          if (const auto panels = live.lock()) std::erase(*panels, gone);
        });
    return panel;
  }
  const std::vector<RecordingPanel*>& live() const { return *m_live; }
  std::vector<RecordingPanel*> shown() const {
    std::vector<RecordingPanel*> out;
    std::copy_if(m_live->begin(), m_live->end(), std::back_inserter(out),
                 [](const RecordingPanel* panel) { return panel->isVisible(); });
    return out;
  }
  bool anyShown() const { return !shown().empty(); }

 private:
  std::shared_ptr<std::vector<RecordingPanel*>> m_live =
      std::make_shared<std::vector<RecordingPanel*>>();
};

// The widget of type `View` a panel carries: its content view or one inside it; null if none.
template <class View>
View* carried(const RecordingPanel& panel) {
  QWidget* content = panel.contentView();
  if (!content) return nullptr;
  if (auto* view = qobject_cast<View*>(content)) return view;
  return content->findChild<View*>();
}

// The HUD's renderer on a glow panel.
inline HudRendererView* rendererOf(const RecordingPanel& panel) {
  return carried<HudRendererView>(panel);
}

// The name of the screen under the middle of a panel; empty when it is on none of them.
inline std::string screenUnder(const RecordingPanel& panel,
                               const std::vector<ScreenInfo>& screens) {
  const Rect frame = panel.frame();
  const double x = frame.x + frame.width / 2, y = frame.y + frame.height / 2;
  for (const ScreenInfo& screen : screens) {
    const Rect& f = screen.frame;
    if (x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height) return screen.name;
  }
  return {};
}

// The tray's menu: the one top-level menu that offers "Quit Zembrol"; null when there is none
// (or more than one, which no test means).
inline QMenu* trayMenu() {
  QMenu* found = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* menu = qobject_cast<QMenu*>(widget);
    if (!menu) continue;
    const QList<QAction*> actions = menu->actions();
    if (std::none_of(actions.begin(), actions.end(),
                     [](QAction* a) { return a->text() == QStringLiteral("Quit Zembrol"); })) {
      continue;
    }
    if (found) return nullptr;
    found = menu;
  }
  return found;
}

// Opens a menu as a click does (it is built afresh as it opens) and closes it again.
inline void openAndClose(QMenu& menu) {
  menu.popup(QPoint(0, 0));
  menu.hide();
}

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
    env.makePanel = [this](const Rect& contentRect) -> std::unique_ptr<PanelWindow> {
      auto panel = hudPanels.make();
      panel->setFrame(contentRect, false);
      return panel;
    };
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
    env.makePanel = [this]() -> std::unique_ptr<PanelWindow> { return cardPanels.make(); };
    env.makePillPanel = [this]() -> std::unique_ptr<PanelWindow> { return pillPanels.make(); };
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
  // The panels the shell was handed: the HUD's glow, the approval cards and the corner pills.
  PanelShelf hudPanels;
  PanelShelf cardPanels;
  PanelShelf pillPanels;
};

}  // namespace zembrol::testing
