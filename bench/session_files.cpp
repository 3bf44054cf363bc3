// What a pass of the session-file observers costs on a long-time user's folders: 10,000 old
// Codex rollouts, 50 live ones written to between passes, 20,000 read positions carried over
// from earlier runs (of files gone since) and 10,000 Claude Code transcripts touched before
// every pass. The tree is made in a throw-away folder (tests/support/session_trees.h).
//
//   build/bin/session_files [--old=10000] [--transcripts=10000] [benchmark flags]
//
// Printed first: what the rollout observer did until its first whole walk (passes, files read,
// positions written) and the passes each observer takes to see a new session, then the
// benchmarks: one steady pass of each observer.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "connectors/codex_rollout_file_observer.h"
#include "connectors/transcript_activity_file_monitor.h"
#include "support/session_trees.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace trees = zembrol::testing::sessiontrees;
using namespace zembrol;

// Drives the two file observers by hand over one generated tree, calling scan once per pass and
// reading results from their callbacks and counters. The sizes must be set before the first call
// of tree(), which builds the tree once and hands the same one to both reports and both
// benchmarks. Because the tree is shared, lines appended to live rollouts stay there for later
// runs, and the new-session report removes the files it adds before the benchmarks start.
std::size_t g_old = 10000;
std::size_t g_transcripts = 10000;
constexpr std::size_t kLive = 50;

// A question that stands unanswered in the rollout. reportNewSession waits for the signal this
// line brings, so it has to remain one the observer reports.
const std::string kRolloutLine =
    R"({"timestamp":"2026-01-01T10:00:00.000Z","type":"response_item","payload":{"type":"function_call","name":"request_user_input","arguments":"{\"questions\":[{\"header\":\"Pick\",\"question\":\"Which one?\",\"options\":[\"A\",\"B\"]}]}","call_id":"call_1"}})"
    "\n";
const std::string kMessageLine =
    R"({"timestamp":"2026-01-01T10:00:00.000Z","type":"event_msg","payload":{"type":"agent_message","message":"working on it"}})"
    "\n";
const std::string kTranscript =
    R"({"type":"user","message":{"role":"user","content":"go on"}})"
    "\n"
    R"({"type":"assistant","message":{"role":"assistant","stop_reason":"end_turn","content":[]}})"
    "\n";

struct Tree {
  // Must stay the first member: sessions and projects are initialised from home.path(), and
  // members are initialised in the order they are declared.
  zembrol::testing::TempDir home;
  fs::path sessions = home.path() / ".codex" / "sessions";
  fs::path projects = home.path() / ".claude" / "projects";
  std::vector<fs::path> live;
  std::vector<fs::path> transcripts;
  CodexRolloutObserver::Offsets carried;
};

Tree& tree() {
  // The lambda runs on the first call alone, so g_old and g_transcripts are read just once and
  // later changes to them have no effect.
  static Tree* made = [] {
    auto* t = new Tree;
    const Date now = std::chrono::system_clock::now();
    std::string old;
    // An old rollout is 21 lines: twenty plain messages, then the question at the very end.
    for (int i = 0; i < 20; ++i) old += kMessageLine;
    old += kRolloutLine;
    trees::writeRollouts(t->sessions, g_old, now - std::chrono::hours(24 * 30), old, 100);
    t->live = trees::writeRollouts(t->sessions, kLive, now, kMessageLine, 50, g_old);
    t->transcripts = trees::writeTranscripts(t->projects, g_transcripts, now, kTranscript, 100);
    t->carried = trees::carriedOffsets(t->sessions, 20000);
    return t;
  }();
  return *made;
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 tests for a prefix without searching the rest of the line. The offset
    // 6 skips the label, and strtol passes over blanks and stops at the unit, so "VmRSS:   5120
    // kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  // Zero stands for unknown: the status file could not be opened or has no such line.
  return 0;
}

// One rollout observer with its callbacks tallied. The callbacks capture this, so an instance must
// stay at the same address for as long as its observer lives.
struct Rollouts {
  std::size_t signals = 0;
  std::size_t saved = 0;  // positions in the last save
  // A value above zero is how the reports tell that the first whole walk is over.
  std::size_t saves = 0;
  // Declared last so that it is destroyed first, while the tallies its callbacks write to still
  // exist.
  std::unique_ptr<CodexRolloutFileObserver> observer;
  Rollouts() {
    CodexRolloutObserver::Configuration configuration;
    configuration.root = tree().sessions.string();
    configuration.onSignals = [this](std::vector<CodexRolloutSignal> batch) {
      signals += batch.size();
    };
    // Returns a copy, so every observer starts from the same carried positions whatever earlier
    // ones did.
    configuration.loadOffsets = [] { return tree().carried; };
    configuration.saveOffsets = [this](const CodexRolloutObserver::Offsets& offsets) {
      saved = offsets.size();
      ++saves;
    };
    observer = std::make_unique<CodexRolloutFileObserver>(std::move(configuration));
  }
};

void appendToLive() {
  // Each stream is a temporary, closed at the end of its statement, so the line has reached the
  // file before the next scan.
  for (const fs::path& path : tree().live)
    std::ofstream(path, std::ios::binary | std::ios::app) << kMessageLine;
}

void touchTranscripts() {
  const Date now = std::chrono::system_clock::now();
  for (const fs::path& path : tree().transcripts) trees::setModified(path, now);
}

void BM_RolloutPass(benchmark::State& state) {
  Rollouts rollouts;
  // Warm-up, repeated on every call of this function because each call makes a new observer. It
  // keeps the first reading of the old rollouts out of the timed passes.
  for (int i = 0; i < 20; ++i)
    rollouts.observer->scan(std::chrono::system_clock::now());  // whole walks
  // A copy, not a reference: the counters move on during the loop, and the warm-up's share has to
  // be subtracted afterwards.
  const auto before = rollouts.observer->counters();
  for (auto _ : state) {
    // Appending to the 50 live files is preparation, so the clock is stopped and just the scan is
    // timed.
    state.PauseTiming();
    appendToLive();
    state.ResumeTiming();
    rollouts.observer->scan(std::chrono::system_clock::now());
  }
  const auto& after = rollouts.observer->counters();
  const double passes = static_cast<double>(after.passes - before.passes);
  state.counters["files_read"] = static_cast<double>(after.fileReads - before.fileReads) / passes;
  state.counters["bytes_read"] = static_cast<double>(after.bytesRead - before.bytesRead) / passes;
  state.counters["entries_listed"] = static_cast<double>(after.listed - before.listed) / passes;
  state.counters["deliveries"] = static_cast<double>(after.deliveries - before.deliveries) / passes;
}
BENCHMARK(BM_RolloutPass)->Unit(benchmark::kMicrosecond);

void BM_TranscriptPass(benchmark::State& state) {
  TranscriptActivityMonitor::Configuration configuration;
  configuration.sources = {{AgentProvider::claudeCode, tree().projects.string(), 2},
                           {AgentProvider::codex, tree().sessions.string(), 4}};
  // Captured by reference in the callback, so it is declared before the monitor and outlives it.
  std::size_t sightings = 0;
  configuration.onSightings = [&](std::vector<TranscriptActivityMonitor::Sighting> batch) {
    sightings += batch.size();
  };
  TranscriptActivityFileMonitor monitor(configuration);
  for (auto _ : state) {
    state.PauseTiming();
    touchTranscripts();
    state.ResumeTiming();
    monitor.scan(std::chrono::system_clock::now());
  }
  const auto& counters = monitor.counters();
  // No earlier count is subtracted here: the monitor is new and is scanned nowhere but in the loop
  // above.
  const double passes = static_cast<double>(counters.passes);
  state.counters["stats"] = static_cast<double>(counters.stats) / passes;
  state.counters["tails_read"] = static_cast<double>(counters.tailReads) / passes;
  state.counters["sightings"] = static_cast<double>(sightings) / passes;
  state.counters["deliveries"] = static_cast<double>(counters.deliveries) / passes;
}
BENCHMARK(BM_TranscriptPass)->Unit(benchmark::kMicrosecond);

// The start: passes until the first whole walk, what was read and written meanwhile.
void reportStart() {
  Rollouts rollouts;
  int passes = 0;
  // Stops at the first save, or after 1,000 passes if none comes. A save during the twelfth scan
  // leaves saves at 1 and passes at 12.
  while (rollouts.saves == 0 && passes < 1000) {
    rollouts.observer->scan(std::chrono::system_clock::now());
    ++passes;
  }
  const auto& counters = rollouts.observer->counters();
  std::fprintf(
      stderr,
      "tree: %zu old rollouts, %zu live, %zu carried positions, %zu transcripts\n"
      "rollout start: first positions written after %d passes of 0.7 s; %llu files read (%llu "
      "bytes), %zu "
      "signals, %zu positions kept of %zu loaded; RSS %ld KiB\n",
      g_old, kLive, tree().carried.size(), g_transcripts, passes,
      static_cast<unsigned long long>(counters.fileReads),
      static_cast<unsigned long long>(counters.bytesRead), rollouts.signals, rollouts.saved,
      tree().carried.size(), rssKiB());
}

// How soon a new session shows, once the observers went round the tree: the passes until a new
// rollout's question is read, and until a new transcript is reported.
void reportNewSession() {
  Rollouts rollouts;
  for (int pass = 0; rollouts.saves == 0 && pass < 1000; ++pass)
    rollouts.observer->scan(std::chrono::system_clock::now());
  // A year of its own lets the clean-up below remove the whole folder without touching generated
  // rollouts.
  const fs::path rollout = tree().sessions / "2099/01/01/rollout-new-session.jsonl";
  fs::create_directories(rollout.parent_path());
  // Taken after the first walk, so signals from rollouts already in the tree are not mistaken for
  // the new one.
  const std::size_t before = rollouts.signals;
  std::ofstream(rollout, std::ios::binary) << kRolloutLine;
  int rolloutPasses = 0;
  while (rollouts.signals == before && rolloutPasses < 1000) {
    rollouts.observer->scan(std::chrono::system_clock::now());
    ++rolloutPasses;
  }
  fs::remove_all(tree().sessions / "2099");

  TranscriptActivityMonitor::Configuration configuration;
  configuration.sources = {{AgentProvider::claudeCode, tree().projects.string(), 2},
                           {AgentProvider::codex, tree().sessions.string(), 4}};
  bool seen = false;
  configuration.onSightings = [&](std::vector<TranscriptActivityMonitor::Sighting> batch) {
    // Once true it stays true, even if later batches hold other sessions.
    for (const auto& sighting : batch) seen = seen || sighting.sessionID == "new-session";
  };
  TranscriptActivityFileMonitor monitor(configuration);
  // The generated transcripts were dated now. Set back an hour, they leave the new one as the most
  // recent under projects.
  const Date old = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (const fs::path& path : tree().transcripts) trees::setModified(path, old);
  for (int i = 0; i < 40; ++i) monitor.scan(std::chrono::system_clock::now());  // whole walks
  // This project folder must already be in the generated tree, since opening an ofstream creates
  // no directories.
  const fs::path transcript = tree().projects / "-home-user-project-42" / "new-session.jsonl";
  std::ofstream(transcript, std::ios::binary) << kTranscript;
  int transcriptPasses = 0;
  while (!seen && transcriptPasses < 1000) {
    monitor.scan(std::chrono::system_clock::now());
    ++transcriptPasses;
  }
  fs::remove(transcript);
  std::fprintf(stderr,
               "new session: question read after %d rollout passes; transcript reported after %d "
               "transcript passes\n",
               rolloutPasses, transcriptPasses);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The lengths 6 and 14 cover the flag up to its equals sign, so strchr below finds one
    // whenever a target is set. A value without digits is read as 0.
    std::size_t* target = std::strncmp(argv[i], "--old=", 6) == 0            ? &g_old
                          : std::strncmp(argv[i], "--transcripts=", 14) == 0 ? &g_transcripts
                                                                             : nullptr;
    if (!target) continue;
    *target = std::strtoull(std::strchr(argv[i], '=') + 1, nullptr, 10);
    // Takes the flag out before the benchmark library sees the arguments. With argc 3 and i 1, two
    // pointers move down: the last argument and the closing null. Stepping i back makes the loop
    // look at the argument that moved into this place.
    std::memmove(argv + i, argv + i + 1, sizeof(char*) * static_cast<std::size_t>(argc - i));
    --argc;
    --i;
  }
  tree();
  reportStart();
  reportNewSession();
  return zembrol::bench::runBenchmarks(argc, argv);
}
