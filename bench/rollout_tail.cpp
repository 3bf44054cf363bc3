// How fast the Codex rollout observer catches up with a large rollout file, beside `wc -l` on
// the same warm file, and what lastTurnEnded costs on a small and a huge transcript.
//
//   build/bin/rollout_tail [--size-mib=512] [benchmark flags]
//
// The file (rollout-shaped: mostly 0.5 to 3 KB messages, reasoning, tool calls and outputs, a
// turn every ~100 lines, a few questions and permission calls) is generated once in $TMPDIR.
// Target: the catch-up at least a third of the speed of `wc -l`.

#include <benchmark/benchmark.h>

#include "bench_main.h"
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "connectors/codex_rollout_file_observer.h"
#include "connectors/transcript_activity_file_monitor.h"

namespace {

namespace fs = std::filesystem;
using namespace zembrol;

// Set by generate(), which main() calls before anything is timed; catchUp() and transcript()
// depend on them.
fs::path g_folder;
fs::path g_rollout;
std::uint64_t g_size = 0;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// One line of the rollout, without its newline. The index alone places the turn marks and the rare
// questions and permission calls; the random source picks the kind and length of the rest. With a
// fixed seed and rising indexes the same file comes out each time.
std::string rolloutLine(std::mt19937& random, std::size_t index) {
  // Opens the outer object and stops right before the value of `type`, so each return below
  // supplies that value and the closing braces.
  static const std::string ts = R"({"timestamp":"2026-12-16T10:00:00.000Z","type":)";
  const std::string words = "the quick brown fox jumps over the lazy dog while the build runs ";
  auto text = [&](std::size_t length) {
    std::string out;
    while (out.size() < length) out += words;
    // Cuts the last repeat to the exact length. The words hold no quote or backslash, so quoted()
    // can turn the text into JSON without escaping.
    out.resize(length);
    return out;
  };
  // 500 to 2,999 characters. Drawn for every line, even for those that do not use it.
  const std::size_t length = 500 + random() % 2500;
  const std::string id = "call_" + std::to_string(index);
  if (index % 100 == 0)
    return ts + R"("event_msg","payload":{"type":"task_started","model_context_window":272000}})";
  if (index % 100 == 99)
    return ts + R"("event_msg","payload":{"type":"task_complete","last_agent_message":"done"}})";
  if (index % 5000 == 50) {
    return ts +
           R"("response_item","payload":{"type":"function_call","name":"request_user_input","arguments":"{\"questions\":[{\"header\":\"Pick\",\"question\":\"Which one?\",\"options\":[\"A\",\"B\"]}]}","call_id":")" +
           id + "\"}}";
  }
  // The literal that ends this line needs its own delimiter `j`, because the text contains a
  // closing parenthesis followed by a quote, which would end a plain raw string early.
  if (index % 5000 == 70) {
    return ts +
           R"("response_item","payload":{"type":"custom_tool_call","status":"completed","call_id":")" +
           id +
           R"j(","name":"exec","input":"await request_permissions({ reason: \"network for the tests\" })"}})j";
  }
  switch (random() % 6) {
    case 0:
      return ts +
             R"("response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":)" +
             quoted(text(length)) + "}]}}";
    case 1:
      return ts +
             R"("response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"ls\"]}","call_id":")" +
             id + "\"}}";
    case 2:
      return ts + R"("response_item","payload":{"type":"function_call_output","call_id":")" + id +
             R"(","output":)" + quoted(text(length)) + "}}";
    case 3:
      return ts + R"("event_msg","payload":{"type":"agent_message","message":)" +
             quoted(text(length)) + "}}";
    case 4:
      return ts +
             R"("event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1200}}}})";
    default:
      return ts +
             R"("response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":)" +
             quoted(text(length)) + "}]}}";
  }
}

// Leaves a rollout of at least `bytes` in the temporary folder and sets the three globals. The
// size is part of the name, so runs with different sizes keep separate files.
void generate(std::uint64_t bytes) {
  g_folder = fs::temp_directory_path() / "zembrol-rollout-bench";
  g_rollout = g_folder / ("rollout-" + std::to_string(bytes >> 20) + "MiB.jsonl");
  fs::create_directories(g_folder);
  // A file that is already long enough is reused; a shorter one, such as an interrupted run
  // leaves, is written again from the start.
  if (!fs::exists(g_rollout) || fs::file_size(g_rollout) < bytes) {
    std::mt19937 random(7);
    std::ofstream out(g_rollout, std::ios::binary | std::ios::trunc);
    std::string chunk;
    std::uint64_t written = 0;
    for (std::size_t index = 0; written < bytes; ++index) {
      chunk += rolloutLine(random, index);
      chunk += '\n';
      // Lines are gathered to a little over 1 MiB per write. `written` grows only here, so the
      // loop ends right after a write and the file may run past `bytes`.
      if (chunk.size() > (1 << 20)) {
        out << chunk;
        written += chunk.size();
        chunk.clear();
      }
    }
    out << chunk;
  }
  // Taken from the disk because the file can be longer than asked for, and catchUp() must reach
  // its real end. The stream has been closed by the end of the block above, so everything is
  // flushed.
  g_size = fs::file_size(g_rollout);
}

// Reads the whole file from offset 0 in back-to-back passes; the signals delivered.
std::size_t catchUp(bool skipUnparsed) {
  std::size_t signals = 0;
  CodexRolloutObserver::Configuration configuration;
  configuration.root = g_folder.string();
  // Position 0 makes each new observer read the whole file, so every call does the same work.
  configuration.loadOffsets = [] { return CodexRolloutObserver::Offsets{{g_rollout.string(), 0}}; };
  configuration.onSignals = [&](std::vector<CodexRolloutSignal> delivered) {
    signals += delivered.size();
  };
  CodexRolloutFileObserver::Tuning tuning;
  tuning.skipUnparsed = skipUnparsed;
  CodexRolloutFileObserver observer(configuration, systemClock(), tuning);
  // The positions are loaded at the first read: only then does the file have one.
  for (std::uint64_t read = 0; read < g_size;) {
    // One call need not reach the end, so the loop repeats it until the observer's own position
    // equals the file size.
    observer.tail(g_rollout.string());
    const auto offsets = observer.offsets();
    const auto offset = offsets.find(g_rollout.string());
    // A missing position or one that did not advance would keep this loop going forever, so the
    // program ends with a message instead.
    if (offset == offsets.end() || offset->second <= read) {
      std::fprintf(stderr, "the observer stopped reading the rollout at %llu of %llu bytes\n",
                   static_cast<unsigned long long>(read), static_cast<unsigned long long>(g_size));
      std::exit(1);
    }
    read = offset->second;
  }
  return signals;
}

// The shortest of three rounds, since other work on the machine can only lengthen a round.
double seconds(const std::function<void()>& work) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_RolloutCatchUp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(catchUp(state.range(0) != 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_size));
}
BENCHMARK(BM_RolloutCatchUp)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("skipUnparsed")
    ->Unit(benchmark::kMillisecond);

// A transcript of `size` bytes whose last 512 KiB are real lines (the rest a hole).
fs::path transcript(std::uint64_t size) {
  // Lies in the folder that generate() created, so generate() has to run first.
  const fs::path path = g_folder / ("transcript-" + std::to_string(size) + ".jsonl");
  std::string tail;
  while (tail.size() < (512u << 10)) {
    tail +=
        R"({"type":"user","message":{"role":"user","content":")" + std::string(900, 'u') + "\"}}\n";
    tail +=
        R"({"type":"assistant","message":{"role":"assistant","stop_reason":"tool_use","content":")" +
        std::string(900, 'a') + "\"}}\n";
  }
  // The transcript closes with an ended turn, after pairs whose assistant line stopped for a tool.
  tail += R"({"type":"assistant","message":{"stop_reason":"end_turn"}})"
          "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Extending the emptied file makes the hole, and the write behind it brings the length to
  // exactly `size`. `size` must be larger than the tail, since the subtraction is unsigned; the
  // smallest one used, 1 MiB, is about twice the tail.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size - tail.size())) != 0 ||
      ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) !=
          static_cast<ssize_t>(tail.size())) {
    std::perror("transcript");
    std::exit(1);
  }
  ::close(fd);
  return path;
}

// Both sizes end in the same tail, so a difference between 1 MiB and 1 GiB comes from the length
// in front of it. Making and removing the file stay outside the timing.
void BM_LastTurnEnded(benchmark::State& state) {
  const fs::path path = transcript(static_cast<std::uint64_t>(state.range(0)) << 20);
  for (auto _ : state)
    benchmark::DoNotOptimize(TranscriptActivityFileMonitor::lastTurnEnded(path.string()));
  fs::remove(path);
}
BENCHMARK(BM_LastTurnEnded)->Arg(1)->Arg(1024)->ArgName("MiB")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 512;
  for (int i = 1; i < argc; ++i) {
    // The program's own flag is taken out of argv before the benchmark library gets the arguments.
    // 11 is the length of the prefix.
    if (std::strncmp(argv[i], "--size-mib=", 11) == 0) {
      mib = std::strtoull(argv[i] + 11, nullptr, 10);
      // Moves the later arguments down together with the null pointer that ends argv: with argc =
      // 3 and i = 1, two pointers move. Stepping i back then lets the argument that moved into
      // this place be examined too.
      std::memmove(argv + i, argv + i + 1, sizeof(char*) * static_cast<std::size_t>(argc - i));
      --argc;
      --i;
    }
  }
  generate(mib << 20);
  const std::string wc = "wc -l '" + g_rollout.string() + "' >/dev/null";
  if (std::system(wc.c_str()) != 0) return 1;  // warms the page cache
  // Includes starting a shell and `wc` each time, which weighs more on a small file.
  const double wcSeconds = seconds([&] {
    if (std::system(wc.c_str()) != 0) std::exit(1);
  });
  const double tailSeconds = seconds([] { catchUp(true); });
  const double everySeconds = seconds([] { catchUp(false); });
  // Millions of bytes, not MiB: the default 512 MiB shows as about 537 MB.
  const double mb = static_cast<double>(g_size) / 1e6;
  // Both read the same bytes, so the ratio of speeds is the inverse ratio of times: 0.1 s for `wc`
  // and 0.25 s for the catch-up print as 0.40.
  std::fprintf(
      stderr,
      "file %.0f MB: wc -l %.0f MB/s; catch-up %.0f MB/s (%.2f of wc -l); parsing every line %.0f "
      "MB/s (%.2f)\n",
      mb, mb / wcSeconds, mb / tailSeconds, wcSeconds / tailSeconds, mb / everySeconds,
      wcSeconds / everySeconds);

  return zembrol::bench::runBenchmarks(argc, argv);
}
