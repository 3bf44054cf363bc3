// The store's actionable list is filtered and sorted anew at every read; views and the phone
// bridge read it often. Measures that read over a store of 10,000 requests.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <string>

#include "model/agent_request_store.h"

namespace zembrol {
namespace {

// Builds the store on the first call and hands the same one to both benchmarks, which ask for it
// before their timing loops so that filling it is not measured. The static `filled` is what makes
// the fill run once; the reads afterwards go through a const reference.
AgentRequestStore& storeWith10000Requests() {
  static AgentRequestStore store;
  static const bool filled = [] {
    const Date start = systemClock().now() - std::chrono::hours(1);
    const RequestRisk risks[] = {RequestRisk::low, RequestRisk::medium, RequestRisk::unknown,
                                 RequestRisk::high, RequestRisk::destructive};
    for (int i = 0; i < 10'000; ++i) {
      NormalizedAgentRequest r;
      // 7919 shares no factor with 10,000, so the ids are all distinct but arrive out of order: i
      // = 1 gives 7919, i = 2 gives 5838.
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
      // Creation times repeat every 600 requests, so many requests tie on time. The latest is 599
      // seconds after a start one hour ago, so none lies in the future.
      r.createdAt = start + std::chrono::seconds(i % 600);
      // One in ten has left pending; one in ten has expired.
      if (i % 10 == 3) r.state = AgentRequestState::answered;
      // Last digits 3 and 7 never meet, so 1,000 requests are answered, another 1,000 carry an
      // expiry an hour old, and 8,000 are left as they were.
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
  // Read once more outside the timed loop, so the report shows how long the list was that the time
  // belongs to.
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

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) { return zembrol::bench::runBenchmarks(argc, argv); }
