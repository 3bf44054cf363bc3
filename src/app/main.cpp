// Zembrol: sits beside the AI coding agents and answers their hook requests.

#include <QApplication>
#include <QLoggingCategory>
#include <QTimer>

#include "app/agent_services.h"
#include "app/app_lifecycle.h"
#include "app/desktop_machine.h"
#include "app/single_instance.h"
#include "app/zembrol_icon.h"
#include "connectors/codex_rollout_observer.h"
#include "model/child_process.h"
#include "model/memory_release.h"
#include "model/user_defaults.h"
#include "platform/display_platform.h"
#include "platform/keyring_secret_store.h"
#include "platform/qt_log_sink.h"
#include "platform/unix_signals.h"

namespace {

// A settings file too large to read as one (up to 128 MiB) is parsed, its read positions moved
// to their own file and the rest set aside here, before the window system starts: no later
// step on the main thread waits on that much disk work.
void settleSettings() {
  zembrol::UserDefaults& defaults = zembrol::standardUserDefaults();
  const std::string offsetsPath = zembrol::standardRolloutOffsetsPath();
  if (!offsetsPath.empty()) {
    zembrol::CodexRolloutObserver::moveOffsetsOutOfDefaults(defaults, offsetsPath);
  }
  defaults.replaceUnreadableFile();
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: hooks' large payloads, parsed on the broker's connection threads,
  // must go back to the system once the store lets them go.
  zembrol::keepLargeBlocksOutOfArenas();
  settleSettings();
  // Through XWayland on a Wayland desktop that has it: only there can the panels be placed.
  const zembrol::DisplayPlatformChoice platform = zembrol::applyDisplayPlatform();
  // Through shared memory, Qt waits for the X server (a round trip) before it paints again over
  // what it last sent; a pulse repaints the same small panels many times a second, and each of
  // those waits wakes two threads. Sent over the socket, a panel's pixels need no wait. Only
  // for this process: what it starts keeps shared-memory images.
  if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) {
    zembrol::childprocess::setOwnVariable("QT_XCB_NO_MITSHM", "1");
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Zembrol");
  QApplication::setOrganizationDomain("zembrol.dev");
  QApplication::setQuitOnLastWindowClosed(false);
  // Every window's icon, and the one the setup window and the guide show in their headers.
  QApplication::setWindowIcon(zembrol::applicationIcon());
  QLoggingCategory::setFilterRules("dev.zembrol.*.info=true");
  zembrol::installQtLogSink();
  zembrol::logDisplayPlatform(platform);

  // One Zembrol per user: a later start shows the running one and leaves.
  zembrol::SingleInstance instance(zembrol::SingleInstance::defaultFolder());
  switch (instance.claim()) {
    case zembrol::SingleInstance::Claim::first:
      break;
    case zembrol::SingleInstance::Claim::shown:
      return 0;
    case zembrol::SingleInstance::Claim::noAnswer:
      qWarning("Another Zembrol is already running and did not answer");
      return 1;
  }

  // The real machine, and paired phones and their keys in the desktop keyring.
  zembrol::DesktopMachine machine;
  zembrol::KeyringSecretStore secrets;
  zembrol::AppLifecycle::Options options = machine.options();
  options.remote.secrets = &secrets;
  options.singleInstance = &instance;
  zembrol::AppLifecycle lifecycle(std::move(options));
  zembrol::TerminationSignals termination;
  QObject::connect(&termination, &zembrol::TerminationSignals::terminationRequested, &lifecycle,
                   [&lifecycle] { lifecycle.terminate(); });

  // Launch runs on the event loop's first turn, as every later step does.
  QTimer::singleShot(0, &lifecycle, [&lifecycle] { lifecycle.launch(); });
  return QApplication::exec();
}
