// Zembrol's own share of a permission request's wait: from the start of the real helper program
// to the approval card on screen, through the whole application as main() builds it (the real
// machine: glow, tray and its alert sound, phones, session observers, cards), in a throw-away
// HOME, on the X display of the environment (run it through scripts/x-session.sh).
//
// The helper is started as an agent's hook starts it (a new process, the hook's JSON on its
// standard input). The card counts as on screen at the first Qt expose of its panel's window
// after the start; then "Allow once" is clicked so that the helper ends and the card goes.
// Argument 1 runs with the alert sounds on (the default setting), 0 with them off, each in an
// application of its own; each reports its median in `median_ms`.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "app/app_lifecycle.h"
#include "app/desktop_machine.h"
#include "approval/agent_approval_card.h"
#include "model/secret_store.h"
#include "model/user_defaults.h"

#include "bench_main.h"
#include "bench_stats.h"

extern char** environ;

namespace zembrol {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The first expose of each window since the last arming.
class ExposeWatch final : public QObject {
 public:
  std::map<const QWindow*, Clock::time_point> exposed;
  void arm() { exposed.clear(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose) {
      if (auto* window = qobject_cast<QWindow*>(watched); window && window->isExposed()) {
        exposed.try_emplace(window, Clock::now());
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

// The helper, started the way a hook starts it: its input from `payload`, its output (the
// decision) into a pipe.
struct Helper {
  pid_t pid = -1;
  int output = -1;

  bool start(const std::filesystem::path& payload) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, payload.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    const char* argv[] = {ZEMBROL_HOOK_HELPER, "--provider", "claude", nullptr};
    const int failed = posix_spawn(&pid, ZEMBROL_HOOK_HELPER, &actions, nullptr,
                                   const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    output = pipeFds[0];
    return failed == 0;
  }
  bool ended() {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) pid = -1;
    return pid < 0;
  }
  ~Helper() {
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (output >= 0) ::close(output);
  }
};

struct Application {
  DesktopMachine machine;
  InMemorySecretStore secrets;
  std::unique_ptr<AppLifecycle> lifecycle;
  ExposeWatch watch;
  std::filesystem::path payload;

  Application(const QString& home, bool sounds) {
    // Past the guide, as a user who set it up long ago.
    standardUserDefaults().setBool("setup.completed", true);
    standardUserDefaults().setBool("notifications.sounds", sounds);
    AppLifecycle::Options options = machine.options();
    options.remote.secrets = &secrets;
    lifecycle = std::make_unique<AppLifecycle>(std::move(options));
    lifecycle->launch();
    qApp->installEventFilter(&watch);
    payload = std::filesystem::path(home.toStdString()) / "payload.json";
    std::filesystem::copy_file(ZEMBROL_FIXTURES_DIR "/claude_permission_request_bash.json", payload,
                               std::filesystem::copy_options::overwrite_existing);
  }
  ~Application() {
    qApp->removeEventFilter(&watch);
    lifecycle->terminate();
    serveUntil([] { return false; }, std::chrono::milliseconds(500));
    lifecycle.reset();
  }

  template <class Predicate>
  static bool serveUntil(Predicate done, Clock::duration timeout = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
  }

  static AgentApprovalCard* visibleCard() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (!top->isVisible()) continue;
      for (AgentApprovalCard* card : top->findChildren<AgentApprovalCard*>()) {
        if (card->isVisible()) return card;
      }
    }
    return nullptr;
  }

  // One request: from the helper's start to its card on screen, in ms; none on failure.
  std::optional<double> roundTrip() {
    if (!serveUntil([] { return !visibleCard(); })) return std::nullopt;
    watch.arm();
    Helper helper;
    const auto started = Clock::now();
    if (!helper.start(payload)) return std::nullopt;
    AgentApprovalCard* card = nullptr;
    std::optional<Clock::time_point> shown;
    if (!serveUntil([&] {
          card = visibleCard();
          const QWindow* window = card ? card->window()->windowHandle() : nullptr;
          if (const auto it = window ? watch.exposed.find(window) : watch.exposed.end();
              it != watch.exposed.end()) {
            shown = it->second;
          }
          return shown.has_value() || helper.ended();
        }) ||
        !shown) {
      return std::nullopt;
    }
    const double toCard = ms(*shown - started);
    QAbstractButton* allow = nullptr;
    for (QAbstractButton* b : card->findChildren<QAbstractButton*>()) {
      if (b->text() == "Allow once" || b->accessibleName() == "Allow once") allow = b;
    }
    if (!allow) return std::nullopt;
    QTest::mouseClick(allow, Qt::LeftButton, {}, allow->rect().center());
    if (!serveUntil([&] { return helper.ended(); })) return std::nullopt;
    return toCard;
  }
};

std::unique_ptr<QTemporaryDir>& homeSlot() {
  static std::unique_ptr<QTemporaryDir> home;
  return home;
}

void HelperStartToCardOnScreen(benchmark::State& state) {
  Application app(homeSlot()->path(), state.range(0) != 0);
  // The first request of a run also pays for the first card's and the sound's set-up.
  if (!app.roundTrip()) {
    state.SkipWithError("no card, or the helper did not end");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto toCard = app.roundTrip();
    if (!toCard) {
      state.SkipWithError("no card, or the helper did not end");
      return;
    }
    samples.push_back(*toCard);
    state.SetIterationTime(*toCard / 1000);
  }
  state.counters["median_ms"] = median(samples);
  state.SetLabel(state.range(0) ? "alert sounds on" : "alert sounds off");
}
BENCHMARK(HelperStartToCardOnScreen)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(bench::iterations(20))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("DISPLAY")) {
    fprintf(stderr, "app_request_to_card needs an X display: scripts/x-session.sh exec DIR -- %s\n",
            argv[0]);
    return 2;
  }
  // The application's own files (settings, socket, hooks) in a throw-away home, before anything
  // reads where they are.
  zembrol::homeSlot() = std::make_unique<QTemporaryDir>();
  const QByteArray home = zembrol::homeSlot()->path().toUtf8();
  qputenv("HOME", home);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    qunsetenv(name);
  qputenv("QT_QPA_PLATFORM", "xcb");
  qputenv("QT_XCB_NO_MITSHM", "1");  // as main() has it
  QApplication app(argc, argv);
  QApplication::setApplicationName("Zembrol");
  QApplication::setQuitOnLastWindowClosed(false);
  const int status = zembrol::bench::runBenchmarks(argc, argv);
  zembrol::homeSlot().reset();
  return status;
}
