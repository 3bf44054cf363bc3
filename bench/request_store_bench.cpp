// The store's actionable list is filtered and sorted anew at every read; views and the phone
// bridge read it often. Measures that read over a store of 10,000 requests, and what a long day
// of large requests leaves the process holding once they are answered or withdrawn.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <fstream>
#include <string>

#include "model/agent_request_store.h"

namespace zembrol {
namespace {

AgentRequestStore& storeWith10000Requests() {
  static AgentRequestStore store;
  static const bool filled = [] {
    const Date start = systemClock().now() - std::chrono::hours(1);
    const RequestRisk risks[] = {RequestRisk::low, RequestRisk::medium, RequestRisk::unknown,
                                 RequestRisk::high, RequestRisk::destructive};
    for (int i = 0; i < 10'000; ++i) {
      NormalizedAgentRequest r;
      r.id = "codex-observed:" + std::to_string((i * 7919) % 10'000);
      r.providerRequestID = r.id;
      r.provider = static_cast<AgentProvider>(i % 4);
      r.origin = AgentRequestOrigin::codexObserved;
      r.requestType = AgentRequestType::bashCommand;
      r.title = "Run command";
      r.summary = "npm run build -- --project packages/app-" + std::to_string(i);
      r.details = "The agent wants to run a command in its working folder.";
      r.scope = "/home/user/projects/app";
      r.risk = risks[i % 5];
      r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::allowForSession(),
                              AgentDecision::deny()};
      r.createdAt = start + std::chrono::seconds(i % 600);
      // One in ten has left pending; one in ten has expired.
      if (i % 10 == 3) r.state = AgentRequestState::answered;
      if (i % 10 == 7) r.expiresAt = start;
      store.upsert(std::move(r));
    }
    return true;
  }();
  (void)filled;
  return store;
}

void BM_ActionableRequests10000(benchmark::State& state) {
  const AgentRequestStore& store = storeWith10000Requests();
  for (auto _ : state) {
    auto list = store.actionableRequests();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["actionable"] = static_cast<double>(store.actionableRequests().size());
}
BENCHMARK(BM_ActionableRequests10000)->Unit(benchmark::kMillisecond);

void BM_ActionableRequestsByProvider10000(benchmark::State& state) {
  const AgentRequestStore& store = storeWith10000Requests();
  for (auto _ : state) {
    auto groups = store.actionableRequestsByProvider();
    benchmark::DoNotOptimize(groups.data());
  }
}
BENCHMARK(BM_ActionableRequestsByProvider10000)->Unit(benchmark::kMillisecond);

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// Requests carrying `payloadBytes` of the agent's input each (a file write's content), every
// one answered (range 1) or withdrawn (0) in turn. Reports the growth of the resident memory.
void BM_LargeRequestsFinished(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::size_t payloadBytes = static_cast<std::size_t>(state.range(1)) * 1024;
  const bool answered = state.range(2) != 0;
  double growth = 0;
  std::size_t finishedBytes = 0;
  for (auto _ : state) {
    const double before = residentMiB();
    {
      AgentRequestStore store;
      for (std::size_t i = 0; i < count; ++i) {
        NormalizedAgentRequest r;
        r.id = "write-" + std::to_string(i);
        r.origin = AgentRequestOrigin::claudeHook;
        r.requestType = AgentRequestType::fileWrite;
        r.risk = RequestRisk::medium;
        r.summary = "/home/user/project/src/file" + std::to_string(i) + ".cpp";
        r.availableDecisions = {AgentDecision::deny(), AgentDecision::allowOnce()};
        r.providerPayload = JSONValue(JSONValue::Object{
            {"tool_name", "Write"},
            {"tool_input",
             JSONValue(JSONValue::Object{{"file_path", r.summary},
                                         {"content", std::string(payloadBytes, 'x')}})}});
        store.upsert(std::move(r));
        const std::string id = "write-" + std::to_string(i);
        if (answered) {
          store.beginAnswering(id, AgentDecision::allowOnce());
          store.updateState(id, AgentRequestState::answered,
                            DecisionDeliveryState::providerResolved);
        } else {
          store.withdraw(id);
        }
      }
      growth = residentMiB() - before;
      finishedBytes = store.finishedRequestBytes();
    }
  }
  state.counters["rss_growth_MiB"] = growth;
  state.counters["finished_KiB"] = static_cast<double>(finishedBytes) / 1024;
}
BENCHMARK(BM_LargeRequestsFinished)
    ->Args({600, 512, 1})
    ->Args({800, 50, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) { return zembrol::bench::runBenchmarks(argc, argv); }
