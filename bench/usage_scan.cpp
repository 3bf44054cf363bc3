// Claude usage over a generated tree of Claude-like session logs (about 200 MB, about 40 % of
// the lines carrying usage), reported as bytes per second.
//   usage_scan [--megabytes=N] [benchmark flags]

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "remote/usage_readers.h"

namespace {

namespace fs = std::filesystem;

// Writes a tree of made-up session logs once, times claudeUsageWindows over the whole of it, and
// deletes it at the end. main has to take its own flag first, then call generate(), which sets the
// root and byte count the benchmark relies on.
std::size_t g_megabytes = 200;
fs::path g_root;
std::size_t g_bytes = 0;

std::string stamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // UTC, as the literal Z in the format promises. The milliseconds are fixed text.
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.123Z", &tm);
  return text;
}

// Files of about 4 MB under project folders; usage lines spread over the last six days.
void generate() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/zembrol-usage-scan-XXXXXX";
  g_root = ::mkdtemp(pattern);
  // The fixed seed repeats the same draws on each run, while the timestamps still move with the
  // current time.
  std::mt19937 random(7);
  const auto now = std::chrono::system_clock::now();
  const std::string filler(600, 'x');
  std::size_t written = 0;
  // Whole files are written, so the size rounds up to a multiple of 4 MiB: 10 gives three files,
  // and 200 gives 50 files over 20 folders.
  for (int file = 0; written < g_megabytes * 1024 * 1024; ++file) {
    const fs::path folder = g_root / ("project-" + std::to_string(file % 20));
    fs::create_directories(folder);
    std::ofstream out(folder / ("session-" + std::to_string(file) + ".jsonl"));
    for (std::size_t inFile = 0; inFile < 4 * 1024 * 1024;) {
      std::string line;
      const auto at = now - std::chrono::seconds(random() % (6 * 24 * 3600));
      // Draws 0 to 3 out of ten give the 40 % of lines with usage.
      if (random() % 10 < 4) {
        line =
            R"({"type":"assistant","timestamp":")" + stamp(at) + R"(","requestId":"req_)" +
            std::to_string(random()) + R"(","message":{"id":"msg_)" + std::to_string(random()) +
            R"(","role":"assistant","content":[{"type":"text","text":")" + filler.substr(0, 300) +
            R"("}],"usage":{"input_tokens":12,"output_tokens":345,"cache_creation_input_tokens":67,"cache_read_input_tokens":8901}}})";
      } else {
        line = R"({"type":"user","timestamp":")" + stamp(at) +
               R"(","message":{"role":"user","content":")" + filler + R"("}})";
      }
      line += '\n';
      out << line;
      inFile += line.size();
    }
    written += 4 * 1024 * 1024;
  }
  g_bytes = written;
}

void BM_ClaudeUsageScan(benchmark::State& state) {
  for (auto _ : state) {
    auto usage = zembrol::claudeUsageWindows(std::chrono::system_clock::now(), g_root);
    benchmark::DoNotOptimize(usage);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}
// Wall-clock time, so waiting for file reads counts towards the rate.
BENCHMARK(BM_ClaudeUsageScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--megabytes=", 12) == 0) {
      g_megabytes = std::stoul(argv[i] + 12);
      std::memmove(argv + i, argv + i + 1, sizeof(char*) * static_cast<std::size_t>(argc - i));
      --argc;
      --i;
    }
  }
  generate();
  const int status = zembrol::bench::runBenchmarks(argc, argv);
  std::error_code ignored;
  // With an error code, a failed removal does not throw and the benchmark's status is still
  // returned.
  fs::remove_all(g_root, ignored);
  return status;
}
