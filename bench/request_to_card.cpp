// From a real helper sending a PermissionRequest to the approval card on screen, and from a
// click on the card's "Allow once" to the helper printing the decision: the request's road
// through the application (broker, hook requests, store, approval cards) in this process, on
// the X display of the environment (run it through scripts/x-session.sh).
// The card counts as on screen at the first Qt expose of its panel's window; the click is
// posted to the button in this process. Each benchmark reports its median in `median_ms`.
// LongCommandToCardOnScreen does the same with a command of about 900 KB in each shape, and
// LongCommandStages times the main thread's steps for such a request one by one, without the
// helper.

#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "approval/approval_popup_coordinator.h"
#include "approval/display_preferences.h"
#include "approval/queue_request_cell.h"
#include "hud/hud_panel.h"
#include "hud/request_queue_view.h"
#include "integration/agent_integration_manager.h"
#include "integration/claude_hook_adapter.h"
#include "integration/hook_protocol.h"
#include "model/agent_colors.h"
#include "model/agent_request_store.h"
#include "model/json_value.h"
#include "model/user_defaults.h"
#include "platform/qt_scheduler.h"
#include "platform/screens.h"
#include "shell/zembrol_settings.h"
#include "support/long_commands.h"

#include "bench_main.h"
#include "bench_stats.h"

namespace zembrol {
namespace {

using Clock = std::chrono::steady_clock;

class MemoryDefaults final : public UserDefaults {
 public:
  DefaultsValue value(const std::string& key) const override {
    const auto it = m_values.find(key);
    return it == m_values.end() ? DefaultsValue() : it->second;
  }

 protected:
  void write(const std::string& key, DefaultsValue value) override {
    m_values[key] = std::move(value);
  }

 private:
  std::map<std::string, DefaultsValue> m_values;
};

// Notes the first expose of a window after it was armed.
class ExposeWatch final : public QObject {
 public:
  std::optional<Clock::time_point> exposedAt;
  void arm() { exposedAt.reset(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && !exposedAt) {
      if (auto* window = qobject_cast<QWindow*>(watched); window && window->isExposed()) {
        exposedAt = Clock::now();
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

// The road of a request as the application wires it: the integration manager (broker, hook
// requests, store, router) and the approval cards that evaluate at every change of the
// requests and hand the click back to the manager. The rest of the application (glow, tray,
// windows, phones, session observers) stays out.
struct Application {
  QTemporaryDir home;
  MemoryDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  FixedDisplayPreferences preferences;
  QtScheduler scheduler;
  QtScreenSource screens;
  std::unique_ptr<AgentIntegrationManager> integrations;
  std::unique_ptr<ApprovalPopupCoordinator> cards;
  ExposeWatch watch;
  std::string payload;            // the fixture's
  std::vector<double> orderedIn;  // request to the panel ordered in, before the server shows it

  Application() {
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_CONFIG_HOME");
    defaults.setBool("setup.completed", true);
    // The home is a throw-away one; no session observer runs, so OpenCode servers among the
    // machine's listening sockets cannot put their requests in the card's place.
    AgentIntegrationManager::Services services;
    services.scheduler = &scheduler;
    services.defaults = &defaults;
    services.homeDirectory = home.path().toStdString();
    services.agentSearch.home = services.homeDirectory;
    services.agentSearch.systemDirectories = {};
    services.loginShell.shell = "/bin/true";
    AgentIntegrationManager::Hooks hooks;
    hooks.requestsChanged = [this] {
      if (cards) cards->evaluate();
    };
    integrations = std::make_unique<AgentIntegrationManager>(std::move(services), std::move(hooks));

    ApprovalPopupCoordinator::Environment env;
    env.defaults = &defaults;
    env.screens = &screens;
    env.scheduler = &scheduler;
    env.preferences = &preferences;
    ZembrolSettings* popupSettings = &settings;
    AgentIntegrationManager* manager = integrations.get();
    cards = std::make_unique<ApprovalPopupCoordinator>(
        integrations->store(),
        ApprovalPopupCoordinator::Settings{
            [popupSettings] { return popupSettings->approvalPopupMode(); },
            [popupSettings] { return popupSettings->queueLayoutMode(); },
            [popupSettings] { return popupSettings->showExternalDisplayPill(); },
            [popupSettings] { return popupSettings->externalDisplayPillScale(); }},
        [manager](const std::string& id, const AgentDecision& decision) {
          manager->submit(decision, id);
        },
        std::move(env));
    integrations->startBroker();
    qApp->installEventFilter(&watch);
    std::ifstream in(ZEMBROL_FIXTURES_DIR "/claude_permission_request_bash.json");
    std::stringstream text;
    text << in.rdbuf();
    payload = text.str();
  }
  ~Application() {
    qApp->removeEventFilter(&watch);
    cards->teardown();
    integrations->stop();
    QCoreApplication::processEvents();
    cards.reset();
    integrations.reset();
  }

  template <class Predicate>
  bool serveUntil(Predicate done, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
  }

  AgentApprovalCard* visibleCard(HudPanel** panel = nullptr) {
    for (const auto& [id, slot] : cards->corners()) {
      if (slot->panel && slot->panel->isVisible() && slot->hosting && slot->hosting->card()) {
        if (panel) *panel = dynamic_cast<HudPanel*>(slot->panel.get());
        return slot->hosting->card();
      }
    }
    return nullptr;
  }

  // One request: (request to card on screen, click to decision printed), or none on failure.
  std::optional<std::pair<double, double>> roundTrip() { return roundTrip(payload); }
  std::optional<std::pair<double, double>> roundTrip(
      const std::string& payload, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    // The last card has gone.
    if (!serveUntil([&] { return !visibleCard(); })) return std::nullopt;
    watch.arm();
    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.remove("XDG_DATA_HOME");
    helper.setProcessEnvironment(environment);
    const auto sent = Clock::now();
    helper.start(ZEMBROL_HOOK_HELPER, {"--provider", "claude"});
    helper.write(QByteArray::fromStdString(payload));
    helper.closeWriteChannel();
    HudPanel* panel = nullptr;
    AgentApprovalCard* card = nullptr;
    std::optional<Clock::time_point> ordered;
    if (!serveUntil(
            [&] {
              card = visibleCard(&panel);
              if (card && !ordered) ordered = Clock::now();
              return card && watch.exposedAt;
            },
            timeout)) {
      return std::nullopt;
    }
    const auto shown = *watch.exposedAt;
    orderedIn.push_back(std::chrono::duration<double, std::milli>(*ordered - sent).count());
    QAbstractButton* allow = nullptr;
    for (QAbstractButton* b : card->findChildren<QAbstractButton*>()) {
      if (b->text() == "Allow once" || b->accessibleName() == "Allow once") allow = b;
    }
    if (!allow) return std::nullopt;
    const auto clicked = Clock::now();
    QTest::mouseClick(allow, Qt::LeftButton, {}, allow->rect().center());
    if (!serveUntil([&] {
          return helper.state() == QProcess::NotRunning || helper.bytesAvailable() > 0;
        })) {
      return std::nullopt;
    }
    const auto printed = Clock::now();
    helper.waitForFinished(5000);
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    return std::pair{ms(shown - sent), ms(printed - clicked)};
  }
};

// Made on first use, ended by main() while the QApplication is still there.
std::unique_ptr<Application>& applicationSlot() {
  static std::unique_ptr<Application> instance;
  return instance;
}

Application& application() {
  std::unique_ptr<Application>& slot = applicationSlot();
  if (!slot) slot = std::make_unique<Application>();
  return *slot;
}

void Measure(benchmark::State& state, bool toCard) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto trip = application().roundTrip();
    if (!trip) {
      state.SkipWithError("no card, or no decision printed");
      return;
    }
    const double ms = toCard ? trip->first : trip->second;
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["median_ms"] = median(samples);
  if (toCard) state.counters["ordered_in_median_ms"] = median(application().orderedIn);
}

void RequestToCardOnScreen(benchmark::State& state) { Measure(state, true); }
void ClickToDecisionPrinted(benchmark::State& state) { Measure(state, false); }
BENCHMARK(RequestToCardOnScreen)
    ->UseManualTime()
    ->Iterations(bench::iterations(30))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ClickToDecisionPrinted)
    ->UseManualTime()
    ->Iterations(bench::iterations(30))
    ->Unit(benchmark::kMillisecond);

// The fixture's request with its command replaced by `command`.
std::string payloadWithCommand(const std::string& fixture, const std::string& command) {
  nlohmann::json json = nlohmann::json::parse(fixture);
  json["tool_input"]["command"] = command;
  return json.dump();
}

// A command of about 900 KB in the shape of the argument: as long as the envelope around it
// still fits (quotes and backslashes grow when written as JSON).
std::string longCommandPayload(const std::string& fixture, std::int64_t shape) {
  for (std::size_t bytes = 900 * 1000;; bytes -= 50 * 1000) {
    std::string payload =
        payloadWithCommand(fixture, testing::longCommand(testing::kCommandShapes[shape], bytes));
    if (payload.size() + 4096 < hookprotocol::kMaxEnvelopeBytes) return payload;
  }
}

void LongCommandToCardOnScreen(benchmark::State& state) {
  const std::string payload = longCommandPayload(application().payload, state.range(0));
  const std::size_t commandBytes =
      nlohmann::json::parse(payload)["tool_input"]["command"].get<std::string>().size();
  state.SetLabel(std::string(testing::shapeName(testing::kCommandShapes[state.range(0)])) + ", " +
                 std::to_string(commandBytes / 1000) + " KB");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto trip = application().roundTrip(payload, std::chrono::seconds(120));
    if (!trip) {
      state.SkipWithError("no card, or no decision printed");
      return;
    }
    samples.push_back(trip->first);
    state.SetIterationTime(trip->first / 1000);
  }
  state.counters["median_ms"] = median(samples);
}
BENCHMARK(LongCommandToCardOnScreen)
    ->DenseRange(0, 4)
    ->UseManualTime()
    ->Iterations(bench::iterations(5))
    ->Unit(benchmark::kMillisecond);

// The main thread's steps for such a request, one by one, in milliseconds of its processor time:
// the hook payload
// normalised, the request classified by the store, an approval card and a queue cell built and
// laid out for it, and the inspector's list given it.
// Argument -1: the fixture's own short command, for comparison.
void LongCommandStages(benchmark::State& state) {
  const bool ordinary = state.range(0) < 0;
  const std::string text =
      ordinary ? application().payload : longCommandPayload(application().payload, state.range(0));
  state.SetLabel(ordinary ? "the fixture's command"
                          : testing::shapeName(testing::kCommandShapes[state.range(0)]));
  const std::optional<JSONValue> payload = JSONValue::parse(text);
  if (!payload) {
    state.SkipWithError("payload does not parse");
    return;
  }
  FixedDisplayPreferences preferences;
  ApprovalCardContext context;
  context.preferences = &preferences;
  context.palette = [](AgentProvider p) { return iconPalette(p); };
  // The main thread's own processor time: on a shared machine, the wall clock would count the
  // other processes' turns too.
  const auto cpuNow = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto ms = [&](std::chrono::nanoseconds from) {
    return std::chrono::duration<double, std::milli>(cpuNow() - from).count();
  };
  std::map<std::string, std::vector<double>> stages;
  for (auto _ : state) {
    auto start = cpuNow();
    std::optional<NormalizedAgentRequest> request =
        ClaudeHookAdapter::normalizeHookPayload(*payload, systemClock().now());
    stages["normalise_ms"].push_back(ms(start));
    if (!request) {
      state.SkipWithError("no request");
      return;
    }
    start = cpuNow();
    AgentRequestStore store;
    store.upsert(*request);
    stages["classify_ms"].push_back(ms(start));
    const NormalizedAgentRequest& stored = store.requests().front();

    start = cpuNow();
    ApprovalCardInputs cardInputs;
    cardInputs.request = stored;
    {
      AgentApprovalCard card(std::move(cardInputs), context);
      card.show();
      QCoreApplication::processEvents();
      stages["card_ms"].push_back(ms(start));
    }
    start = cpuNow();
    QueueCellInputs cellInputs;
    cellInputs.request = stored;
    {
      QueueRequestCell cell(std::move(cellInputs), context);
      cell.show();
      QCoreApplication::processEvents();
      stages["cell_ms"].push_back(ms(start));
    }
    start = cpuNow();
    {
      AgentRequest row;
      row.id = stored.id;
      row.summary = stored.summary;
      row.projectName = stored.projectName;
      RequestQueueView list;
      list.resize(300, 400);
      list.setRequests({row});
      list.show();
      QCoreApplication::processEvents();
      stages["inspector_list_ms"].push_back(ms(start));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  for (const auto& [name, samples] : stages) state.counters[name] = median(samples);
}
BENCHMARK(LongCommandStages)
    ->DenseRange(-1, 4)
    ->Iterations(bench::iterations(5))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("DISPLAY")) {
    fprintf(stderr, "request_to_card needs an X display: scripts/x-session.sh exec DIR -- %s\n",
            argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  const int status = zembrol::bench::runBenchmarks(argc, argv);
  zembrol::applicationSlot().reset();
  return status;
}
