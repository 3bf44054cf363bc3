// A phone's answer from the moment it reaches the relay until the bridge hands it on as a
// decision: the relay transport's poll is already held by the relay of our own on 127.0.0.1,
// the answer is sealed and signed beforehand, and the bridge runs on the Qt event loop with the
// application's scheduler and the system clock. Reports the median in `median_ms` (target:
// under 50 ms).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "bench_stats.h"
#include "model/agent_request_store.h"
#include "model/base64.h"
#include "platform/qt_scheduler.h"
#include "remote/crypto.h"
#include "remote/relay_remote_transport.h"
#include "remote/remote_bridge.h"
#include "support/event_loop_wait.h"
#include "support/phone_simulator.h"
#include "support/sample_requests.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"

namespace zembrol {
namespace {

using Clock = std::chrono::steady_clock;
using testing::PhoneSimulator;

// Runs the event loop until `done` holds; false after ten seconds.
template <class Predicate>
bool serveUntil(Predicate done) {
  return testing::processEventsUntil(done, std::chrono::seconds(10));
}

struct Setup {
  testing::TempDir home;
  testing::TestRelay relay;
  QtScheduler scheduler;
  AgentRequestStore store;
  PhoneSimulator phone{testing::goldenPairing()};
  RemoteDevice device;
  std::string channel;
  std::unique_ptr<RemoteBridge> bridge;
  // Set by the bridge's decide; the loop waiting for it, while one waits.
  std::optional<Clock::time_point> decidedAt;
  std::string decidedID;
  QEventLoop* waiting = nullptr;
  int counter = 0;

  Setup() {
    qputenv("HOME", QByteArray::fromStdString(home.str()));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.str() + "/data"));
    device.pairing = phone.pairing();
    device.platform = RemotePlatform::ios;
    device.transport = RemoteTransportKind::relay;
    device.name = "Bench phone";
    device.keys = phone.keys();
    channel = RemoteCrypto::relayChannel(device.pairing.key);

    RemoteBridge::Environment environment;
    environment.scheduler = &scheduler;
    bridge = std::make_unique<RemoteBridge>(
        store, [] { return true; }, [] { return 0.0; },
        [this](const std::string& id, const AgentDecision&) {
          decidedAt = Clock::now();
          decidedID = id;
          if (waiting) waiting->quit();
        },
        RemoteBridge::MakeLimits{}, environment);
    bridge->transportFactory =
        [this](const RemoteDevice& d,
               const std::optional<QUrl>& url) -> std::shared_ptr<RemoteTransport> {
      if (!url) return nullptr;
      return std::make_shared<RelayRemoteTransport>(*url, d.pairing, scheduler);
    };
    bridge->deviceLookup = [this](const std::string& id) -> std::optional<RemoteDevice> {
      if (id == device.pairing.id) return device;
      return std::nullopt;
    };
    bridge->reconcileRoutes({device}, QUrl(QString::fromStdString(relay.url())), true);
  }

  NormalizedAgentRequest request(std::string id) {
    return testing::hookCommandRequest(std::move(id), systemClock().now());
  }

  // One request escalated to the relay and answered by the phone: the time from the answer
  // stored on the relay to the bridge's decide, or none when something did not arrive.
  std::optional<double> roundTrip() {
    const std::string id = "bench-" + std::to_string(++counter);
    store.upsert(request(id));
    bridge->reconcileRequests();
    const bool published = serveUntil([&] {
      const auto stored = relay.channel(channel);
      return stored.is_object() && stored["requests"].contains(id) && stored["decisions"].empty();
    });
    if (!published) return std::nullopt;
    // The transport's poll waits on the relay.
    if (!serveUntil([&] { return relay.heldPolls(channel) > 0; })) return std::nullopt;

    const auto sealed = phone.sealAnswer(phone.answer(id, "0:allowOnce", false, systemClock().now(),
                                                      "nonce-" + std::to_string(counter)));
    const std::string payload = base64::encode(sealed.data(), sealed.size());
    decidedAt.reset();
    QEventLoop loop;
    QTimer::singleShot(std::chrono::seconds(10), &loop, &QEventLoop::quit);
    waiting = &loop;
    const auto sent = Clock::now();
    relay.addDecision(channel, {"decision-" + std::to_string(counter), id, payload});
    if (!decidedAt) loop.exec();
    waiting = nullptr;
    if (!decidedAt || decidedID != id) return std::nullopt;
    const double ms = std::chrono::duration<double, std::milli>(*decidedAt - sent).count();

    // Answered: the request leaves the store and the relay, as after a real answer.
    store.withdraw(id);
    bridge->reconcileRequests();
    return ms;
  }
};

// Made on first use, released before the application object.
std::unique_ptr<Setup> g_setup;
Setup& setup() {
  if (!g_setup) g_setup = std::make_unique<Setup>();
  return *g_setup;
}

void BM_RelayDecisionToDecide(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto ms = setup().roundTrip();
    if (!ms) {
      state.SkipWithError("the answer did not reach decide");
      return;
    }
    samples.push_back(*ms);
    state.SetIterationTime(*ms / 1000);
  }
  const double middle = median(samples);
  state.counters["median_ms"] = middle;
  state.counters["max_ms"] =
      samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
  std::fprintf(stderr,
               "relay decision to decide: median %.2f ms over %zu answers (target < 50 ms): %s\n",
               middle, samples.size(), middle < 50 ? "met" : "NOT met");
}
BENCHMARK(BM_RelayDecisionToDecide)
    ->UseManualTime()
    ->Iterations(bench::iterations(50))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int status = zembrol::bench::runBenchmarks(argc, argv);
  zembrol::g_setup.reset();
  return status;
}
