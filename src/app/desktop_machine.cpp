/*
 * Builds the real parts the application runs on and hands them over as options. The constructor
 * makes the long-lived parts, which the machine owns; options() fills in raw pointers to them,
 * along with factories and functions that are called later. The machine therefore has to outlive
 * whatever uses the options.
 */
#include "app/desktop_machine.h"

#include <QCoreApplication>
#include <QLocale>

#include "activity/completion_notifier.h"
#include "app/agent_services.h"
#include "app/auxiliary_windows.h"
#include "app/phone_enrollment.h"
#include "app/sound_player.h"
#include "approval/desktop_display_preferences.h"
#include "approval/popup_panels.h"
#include "hud/frame_clock.h"
#include "hud/hud_panel.h"
#include "hud/input_monitoring_access.h"
#include "hud/libinput_gesture_tap.h"
#include "hud/qt_report_targets.h"
#include "hud/screen_topology.h"
#include "integration/agent_detection.h"
#include "model/agent_action_wording.h"
#include "model/agent_colors.h"
#include "model/clock.h"
#include "model/user_defaults.h"
#include "platform/linux_workspace.h"
#include "platform/program_start.h"
#include "platform/qt_scheduler.h"
#include "platform/screens.h"
#include "platform/system_accessibility.h"

namespace zembrol {

DesktopMachine::DesktopMachine()
    : m_scheduler(std::make_unique<QtScheduler>()),
      m_screens(std::make_unique<QtScreenSource>()),
      m_workspace(std::make_unique<LinuxWorkspace>()),
      m_policy(std::make_unique<QtActivationPolicy>()),
      m_clipboard(std::make_unique<QtReportClipboard>()),
      m_saveChooser(std::make_unique<QtSaveFileChooser>()),
      m_wake(std::make_unique<LogindWakeNotifier>()),
      m_accessibility(makeSystemAccessibility()) {
  // The agents' button words follow the languages the user prefers.
  AgentActionWording::setEnvironment({[] {
    // Built afresh on each call, in the order Qt lists the languages, so the words are not tied to
    // the list at launch.
    std::vector<std::string> languages;
    for (const QString& language : QLocale().uiLanguages())
      languages.push_back(language.toStdString());
    return languages;
  }});
}

DesktopMachine::~DesktopMachine() = default;

AppLifecycle::Options DesktopMachine::options() {
  AppLifecycle::Options options;
  UserDefaults& defaults = standardUserDefaults();
  options.scheduler = m_scheduler.get();
  options.defaults = &defaults;
  options.colors = &AgentColorStore::shared();
  options.activationPolicy = m_policy.get();
  options.screens = m_screens.get();
  options.workspace = m_workspace.get();
  options.clipboard = m_clipboard.get();
  options.saveChooser = m_saveChooser.get();
  options.quitApplication = [] { QCoreApplication::quit(); };
  // This program again, with the same arguments, detached; it makes its own settings again
  // from the environment this one was given.
  options.startNewInstance = [] {
    std::vector<std::string> arguments;
    for (const QString& argument : QCoreApplication::arguments()) {
      arguments.push_back(argument.toStdString());
    }
    // The first argument is the program's own name, which is passed separately as the file path: a
    // start with "zembrol --x" hands on just "--x". The check matters because erasing from an
    // empty vector is undefined.
    if (!arguments.empty()) arguments.erase(arguments.begin());
    return startDetachedProgram(QCoreApplication::applicationFilePath().toStdString(), arguments);
  };
  // The agents read where they write them, over this machine's desktop and settings.
  options.services =
      desktopAgentServices(*m_scheduler, *m_workspace, defaults, standardRolloutOffsetsPath());

  options.glow.wake = m_wake.get();
  // The captured reference names the settings object standardUserDefaults() returned, not a local
  // of this function, so the factory can still be called after options() has returned. The cards'
  // panel factories below rely on the same.
  options.glow.makePanel = [&defaults](const Rect& contentRect) {
    return std::make_unique<HudPanel>(contentRect, false, defaults);
  };
  options.glow.makeGestureTap = [] { return std::make_unique<LibinputGestureTap>(); };
  options.glow.displayFrames = &QtDisplayFrameSource::make;
  options.glow.observeActiveDesktop = true;

  options.cards.makePanel = [&defaults] { return makeHudPanel(defaults); };
  options.cards.makePillPanel = [&defaults] { return makePillPanel(defaults); };
  options.cards.preferences = &desktopDisplayPreferences();

  // The sound player is made right here, while the completion notifier is handed over as a
  // function to be called later.
  options.tray.soundPlayer = makeCanberraSoundPlayer();
  options.tray.makeCompletionNotifier = &makeDesktopCompletionNotifier;

  options.chats.accessibility = m_accessibility.get();
  // Probed at each call, so a change in access to the input devices shows without a restart.
  options.setup.listenEventPreflight = [] { return evdevNodesReadable(); };

  options.remote.confirmPhone = [](const std::string& name, double codeAge,
                                   const EnrollmentPrompt::ExpectedCodeSource& expected) {
    // A new prompt serves each enrollment, so no state carries over from one phone to the next.
    return EnrollmentPrompt(showEnrollmentAlert, systemClock())
        .confirmPhone(name, codeAge, expected);
  };
  // Looked up at each call, so the answer is not fixed when the options are made.
  options.remote.findCodexExecutable = [] { return findAgentExecutable(kCodexToolName); };
  return options;
}

}  // namespace zembrol
