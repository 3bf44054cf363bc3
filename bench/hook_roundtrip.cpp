// One hook round trip as an agent pays for it: start a process that relays a payload to a
// live broker and exits. The real helper is measured beside a minimal C client doing the same
// connect/send/read, and the ratio of the two is printed (target: helper within 1.10x).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "integration/hook_protocol.h"
#include "integration/local_agent_broker.h"

extern char** environ;

namespace {

std::filesystem::path g_home;
std::filesystem::path g_payload;

void runOnce(const char* program, benchmark::State& state) {
  const char* argv[] = {program, "--provider", "claude", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, g_payload.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    state.SkipWithError("spawn failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
}

void BM_HookHelper(benchmark::State& state) {
  for (auto _ : state) runOnce(ZEMBROL_HOOK_HELPER, state);
}
void BM_MinimalClient(benchmark::State& state) {
  for (auto _ : state) runOnce(ZEMBROL_MINIMAL_CLIENT, state);
}
// Process start-up times are noisy: several interleaved repetitions, compared by median.
BENCHMARK(BM_MinimalClient)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(zembrol::bench::minTime(0.5))
    ->Repetitions(zembrol::bench::repetitions(7));
BENCHMARK(BM_HookHelper)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(zembrol::bench::minTime(0.5))
    ->Repetitions(zembrol::bench::repetitions(7));

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/zembrol-bench-XXXXXX";
  g_home = mkdtemp(pattern);
  g_payload = g_home / "payload.json";
  std::ofstream(g_payload)
      << R"({"session_id":"s1","hook_event_name":"PostToolUse","cwd":"/tmp","tool_name":"Bash","tool_input":{"command":"ls -la"}})";
  setenv("XDG_DATA_HOME", g_home.c_str(), 1);

  zembrol::BrokerOptions options;
  options.applicationSupportDirectory = g_home.string();
  zembrol::LocalAgentBroker broker(
      std::string(zembrol::hookprotocol::kBrokerDirectoryName),
      [](zembrol::BrokerEnvelope envelope, zembrol::BrokerReply reply, zembrol::CancellationToken) {
        reply(zembrol::BrokerEnvelope::acceptedReceipt(envelope.nonce));
      },
      options);
  broker.start();

  // Alternate the two programs so a busy moment of the machine does not favour either.
  std::vector<char*> arguments(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + 1, interleave);
  // Each benchmark's median real time, for the ratio.
  std::map<std::string, double> times;
  const int status = zembrol::bench::runBenchmarks(
      static_cast<int>(arguments.size()), arguments.data(),
      [&](const benchmark::BenchmarkReporter::Run& run) {
        using Run = benchmark::BenchmarkReporter::Run;
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
          times[run.run_name.function_name] = run.GetAdjustedRealTime();
      });
  broker.stop();
  std::filesystem::remove_all(g_home);

  const double helper = times["BM_HookHelper"];
  const double minimal = times["BM_MinimalClient"];
  if (helper > 0 && minimal > 0) {
    const double ratio = helper / minimal;
    std::fprintf(
        stderr,
        "hook round trip (medians): helper %.1f us, minimal client %.1f us, ratio %.2fx (target <= "
        "1.10x): %s\n",
        helper, minimal, ratio, ratio <= 1.1 ? "met" : "NOT met");
  }
  return status;
}
