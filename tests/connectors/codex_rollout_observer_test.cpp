#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "connectors/codex_rollout_file_observer.h"
#include "model/base64.h"
#include "model/text.h"
#include "model/user_defaults.h"
#include "support/codex_rollout_lines.h"
#include "support/files_and_processes.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/session_trees.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
namespace rollout = testing::rollout;
using namespace std::chrono_literals;
using Signals = std::vector<CodexRolloutSignal>;
using Offsets = CodexRolloutObserver::Offsets;

constexpr std::uint64_t MiB = 1 << 20;

CodexRolloutSignal resolved(const std::string& id) { return {CodexRolloutSignal::Resolved{id}}; }

std::vector<std::string> pendingIDs(const Signals& signals) {
  std::vector<std::string> ids;
  for (const CodexRolloutSignal& signal : signals) {
    if (const auto* pending = std::get_if<CodexRolloutSignal::Pending>(&signal.value))
      ids.push_back(pending->callID);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// `line` (a JSON object) padded at its end to exactly `size` bytes.
std::string sized(const std::string& line, std::size_t size) {
  const std::string head = line.substr(0, line.size() - 1) + R"(,"pad":")";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

// Lines that no signal comes from, `size` bytes in all (at least 200), each ending in a line feed.
std::string filler(std::uint64_t size) {
  const std::string one = sized(rollout::message("assistant", "working"), 1023) + "\n";
  std::string out;
  out.reserve(size);
  while (size - out.size() >= one.size() + 200) out += one;
  out += sized(rollout::reasoning("x"), size - out.size() - 1) + "\n";
  return out;
}

void append(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

Date modifiedAt(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return Date(std::chrono::duration_cast<Date::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

class CodexRolloutObserverTest : public ::testing::Test {
 protected:
  std::unique_ptr<CodexRolloutFileObserver> make(Offsets offsets = {},
                                                 CodexRolloutFileObserver::Tuning tuning = {},
                                                 const Clock& clock = systemClock()) {
    CodexRolloutObserver::Configuration configuration;
    configuration.root = m_root.string();
    configuration.onSignals = [this](std::vector<CodexRolloutSignal> signals) {
      ++m_deliveries;
      for (CodexRolloutSignal& signal : signals) m_signals.push_back(std::move(signal));
    };
    configuration.loadOffsets = [offsets = std::move(offsets)] { return offsets; };
    configuration.saveOffsets = [this](const Offsets& offsets) {
      ++m_saves;
      m_saved = offsets;
    };
    return std::make_unique<CodexRolloutFileObserver>(std::move(configuration), clock, tuning);
  }
  // A pass a moment after the file was written.
  void scan(CodexRolloutFileObserver& observer, const fs::path& file) {
    observer.scan(modifiedAt(file) + 1s);
  }
  Signals take() { return std::exchange(m_signals, {}); }

  testing::TempDir m_home;
  fs::path m_root = m_home.path() / ".codex" / "sessions";
  fs::path m_file = m_root / "2026" / "12" / "16" / "rollout-1.jsonl";
  Signals m_signals;
  int m_deliveries = 0;
  int m_saves = 0;
  Offsets m_saved;
};

TEST_F(CodexRolloutObserverTest, AFirstReadOfALargeFileDeliversOnlyTheCallsStillOpen) {
  // The read starts 64 MiB before the end, inside a line whose rest would read as a question.
  const std::string trap = rollout::question("inside-the-cut-line", false);
  std::string tail = rollout::event("task_started") + "\n" + rollout::question("a", false) + "\n" +
                     rollout::functionCall("request_permissions", "b", "{}") + "\n" +
                     rollout::output("b") + "\n" + rollout::question("c", false, "first") + "\n" +
                     rollout::question("c", false, "second") + "\n" +
                     rollout::event("agent_message") + "\n";
  tail += filler(64 * MiB - trap.size() - 1 - tail.size());
  testing::writeFile(m_file, filler(36 * MiB) + "12345678" + trap + "\n" + tail);
  ASSERT_EQ(fs::file_size(m_file), 100 * MiB + 8);

  auto observer = make();
  observer->scan(modifiedAt(m_file) + 60s);
  const Signals signals = take();
  EXPECT_EQ(pendingIDs(signals), (std::vector<std::string>{"a", "c"}));
  for (const CodexRolloutSignal& signal : signals) {
    const auto& pending = std::get<CodexRolloutSignal::Pending>(signal.value);
    if (pending.callID == "c") {
      EXPECT_EQ(pending.title, "second");
    }
  }
  EXPECT_EQ(observer->offsets().at(m_file.string()), 100 * MiB + 8);
  EXPECT_EQ(m_saved, observer->offsets());

  scan(*observer, m_file);
  EXPECT_TRUE(take().empty());
}

TEST_F(CodexRolloutObserverTest, AFirstReadOfAnAnsweredRequestDeliversNothing) {
  const std::string lines = rollout::sessionMeta("s", "/w/app") + "\n" +
                            rollout::event("task_started") + "\n" +
                            rollout::customExec("e", "request_permissions({reason: \"network\"})") +
                            "\n" + rollout::output("e", "custom_tool_call_output") + "\n" +
                            rollout::event("task_complete") + "\n";
  testing::writeFile(m_file, lines + R"({"type":"event_msg","payl)");
  auto observer = make();
  scan(*observer, m_file);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(observer->offsets().at(m_file.string()), lines.size());
  EXPECT_EQ(m_saves, 1);
}

TEST_F(CodexRolloutObserverTest, LaterReadsFollowOnlyWhatWasAppended) {
  testing::writeFile(m_file, rollout::question("q1", false) + "\n");
  auto observer = make({{m_file.string(), 0}});
  scan(*observer, m_file);
  EXPECT_EQ(pendingIDs(take()), std::vector<std::string>{"q1"});

  // A last line without its line feed waits for it.
  const std::uint64_t before = fs::file_size(m_file);
  append(m_file, rollout::output("q1"));
  scan(*observer, m_file);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(observer->offsets().at(m_file.string()), before);
  append(m_file, "\n" + rollout::event("task_started") + "\n");
  scan(*observer, m_file);
  EXPECT_EQ(take(), (Signals{resolved("q1"), {CodexRolloutSignal::TurnStarted{"codex-observed"}}}));

  // Nothing new: nothing is delivered.
  scan(*observer, m_file);
  EXPECT_TRUE(take().empty());
}

TEST_F(CodexRolloutObserverTest, OnlyRecentFilesAreRead) {
  testing::writeFile(m_file, rollout::question("q", false) + "\n");
  const Date written = modifiedAt(m_file);
  auto observer = make({{m_file.string(), 0}});
  observer->scan(written + 901s);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(observer->offsets().at(m_file.string()), 0u);
  EXPECT_EQ(m_saves, 0);
  observer->scan(written + 899s);
  EXPECT_EQ(pendingIDs(take()), std::vector<std::string>{"q"});
  // A date in the future counts as recent.
  append(m_file, rollout::question("r", false) + "\n");
  observer->scan(modifiedAt(m_file) - 10s);
  EXPECT_EQ(pendingIDs(take()), std::vector<std::string>{"r"});
}

// A file shorter than its saved offset was truncated and written again since: it is read from
// its new start, and what it holds open is reported.
TEST_F(CodexRolloutObserverTest, AnOffsetPastTheEndReadsTheFileAgainFromItsStart) {
  testing::writeFile(m_file, rollout::question("old", false) + "\n");
  const std::uint64_t size = fs::file_size(m_file);
  auto observer = make({{m_file.string(), size + 5000}});
  scan(*observer, m_file);
  EXPECT_EQ(pendingIDs(take()), std::vector<std::string>{"old"});
  EXPECT_EQ(observer->offsets().at(m_file.string()), size);
  append(m_file, rollout::question("new", false) + "\n");
  scan(*observer, m_file);
  EXPECT_EQ(pendingIDs(take()), std::vector<std::string>{"new"});
}

TEST_F(CodexRolloutObserverTest, LinesPastTheCapAreSkippedWhole) {
  const std::string atCap = sized(rollout::question("at-cap", false), 4 * MiB);
  const std::string overCap = sized(rollout::question("over-cap", false), 4 * MiB + 1);
  testing::writeFile(m_file,
                     atCap + "\n" + overCap + "\n" + rollout::question("next", false) + "\n");
  auto observer = make({{m_file.string(), 0}});
  scan(*observer, m_file);
  EXPECT_EQ(pendingIDs(take()), (std::vector<std::string>{"at-cap", "next"}));
  EXPECT_EQ(observer->offsets().at(m_file.string()), fs::file_size(m_file));
}

TEST_F(CodexRolloutObserverTest, ALongLineIsSkippedAcrossPasses) {
  CodexRolloutFileObserver::Tuning tuning;
  tuning.passBudget = 5 * MiB;
  const std::string longLine = sized(rollout::question("long", false), 6 * MiB);
  testing::writeFile(m_file, longLine + "\n" + rollout::question("after", false) + "\n");
  auto observer = make({{m_file.string(), 0}}, tuning);
  scan(*observer, m_file);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(observer->offsets().at(m_file.string()), 5 * MiB);  // inside the long line
  scan(*observer, m_file);
  EXPECT_EQ(pendingIDs(take()), std::vector<std::string>{"after"});
  EXPECT_EQ(observer->offsets().at(m_file.string()), fs::file_size(m_file));
}

TEST_F(CodexRolloutObserverTest, ALargeAppendIsCaughtUpInTwoPassesInLineOrder) {
  testing::writeFile(m_file, rollout::sessionMeta("s", "/w/app") + "\n");
  auto observer = make();
  scan(*observer, m_file);
  append(m_file, rollout::question("p1", false) + "\n" + filler(50 * MiB) + rollout::output("p1") +
                     "\n" + filler(20 * MiB) + rollout::question("p2", false) + "\n" +
                     filler(30 * MiB) + rollout::event("task_complete") + "\n");
  scan(*observer, m_file);
  EXPECT_EQ(take().size(), 2u);  // p1 pending, then resolved
  scan(*observer, m_file);
  const Signals second = take();
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(pendingIDs({second[0]}), std::vector<std::string>{"p2"});
  EXPECT_EQ(second[1], resolved("p2"));
  EXPECT_EQ(second[2], (CodexRolloutSignal{CodexRolloutSignal::TurnEnded{"s"}}));
  EXPECT_EQ(observer->offsets().at(m_file.string()), fs::file_size(m_file));
}

TEST_F(CodexRolloutObserverTest, AfterARestartTheSessionIsUnknownUntilItsMetaLine) {
  testing::writeFile(
      m_file, rollout::sessionMeta("s1", "/w/app") + "\n" + rollout::question("q1", false) + "\n");
  Offsets offsets;
  {
    auto observer = make();
    scan(*observer, m_file);
    ASSERT_EQ(pendingIDs(take()), std::vector<std::string>{"q1"});
    offsets = observer->offsets();
  }
  append(m_file, rollout::output("q1") + "\n" + rollout::question("q2", false) + "\n");
  auto restarted = make(offsets);
  scan(*restarted, m_file);
  Signals signals = take();
  ASSERT_EQ(signals.size(), 1u);  // q1's output finds nothing to resolve
  auto pending = std::get<CodexRolloutSignal::Pending>(signals[0].value);
  EXPECT_EQ(pending.sessionID, "codex-observed");
  EXPECT_EQ(pending.project, "Codex");

  append(m_file,
         rollout::sessionMeta("s1", "/w/app") + "\n" + rollout::question("q3", false) + "\n");
  scan(*restarted, m_file);
  signals = take();
  ASSERT_EQ(signals.size(), 1u);
  pending = std::get<CodexRolloutSignal::Pending>(signals[0].value);
  EXPECT_EQ(pending.sessionID, "s1");
  EXPECT_EQ(pending.project, "app");
}

TEST_F(CodexRolloutObserverTest, OnlyVisibleRegularJsonlFilesAreRead) {
  const std::string question = rollout::question("q", false) + "\n";
  testing::writeFile(m_root / "X.JSONL", question);
  testing::writeFile(m_root / ".hidden" / "a.jsonl", question);
  testing::writeFile(m_root / ".b.jsonl", question);
  testing::writeFile(m_root / "notes.json", question);
  ASSERT_EQ(::mkfifo((m_root / "s.jsonl").c_str(), 0600), 0);
  testing::writeFile(m_file, question);

  auto observer = make();
  observer->scan(std::chrono::system_clock::now());
  EXPECT_EQ(pendingIDs(take()), std::vector<std::string>{"q"});
  EXPECT_EQ(observer->offsets(), (Offsets{{m_file.string(), question.size()}}));
  // The next pass runs as well.
  append(m_file, rollout::output("q") + "\n");
  observer->scan(std::chrono::system_clock::now());
  EXPECT_EQ(take(), Signals{resolved("q")});
}

TEST_F(CodexRolloutObserverTest, AMissingRootEndsThePassQuietly) {
  auto observer = make();
  observer->scan(std::chrono::system_clock::now());
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(m_saves, 0);
}

// Both paths (parsing every line, skipping the lines whose head shows they cannot matter)
// over the same fixture, with every line end on a read boundary somewhere.
TEST_F(CodexRolloutObserverTest, SkippingLinesGivesTheSameSignalsAsParsingEveryLine) {
  std::ifstream fixture(std::string(ZEMBROL_FIXTURES_DIR) + "/codex_rollout/session.jsonl",
                        std::ios::binary);
  std::string lines((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(lines.empty());
  // Doubtful and odd lines besides Codex's own.
  lines += R"({"typ\u0065":"event_msg","payload":{"type":"task_started"}})"
           "\n"
           R"({"payload":{"type":"task_complete"},"type":"event_msg"})"
           "\n"
           R"({"type":"turn_context","type":"event_msg","payload":{"type":"task_started"}})"
           "\n"
           "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"\xff\"}}\n"
           "\n" +
           sized(rollout::question("big", false), 70'000) + "\n" + lines;

  // The reference: the parser over every line.
  Signals expected;
  CodexRolloutParser reference;
  for (std::size_t begin = 0, end; (end = lines.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    const std::string_view line = std::string_view(lines).substr(begin, end - begin);
    if (!text::isValidUtf8(line)) continue;
    for (CodexRolloutSignal& signal : reference.parse(line)) expected.push_back(std::move(signal));
  }
  ASSERT_GT(expected.size(), 10u);
  testing::writeFile(m_file, lines);

  for (const std::size_t readSize : {1, 2, 7, 100, 511, 4096, 65536, 512 * 1024}) {
    for (const bool skip : {false, true}) {
      SCOPED_TRACE(std::to_string(readSize) + (skip ? " skipping" : " parsing all"));
      CodexRolloutFileObserver::Tuning tuning;
      tuning.readSize = readSize;
      tuning.skipUnparsed = skip;
      auto observer = make({{m_file.string(), 0}}, tuning);
      scan(*observer, m_file);
      EXPECT_EQ(take(), expected);
    }
  }
}

// A file that shrank below its offset, or that another file replaced, is read again from its
// new start: what it holds open is reported, and what it no longer holds open is resolved.
TEST_F(CodexRolloutObserverTest, ATruncatedOrReplacedRolloutIsReadFromItsNewStart) {
  const std::string before = rollout::sessionMeta("s", "/w/app") + "\n" +
                             rollout::question("asked-before", false) + "\n" + filler(8000);
  const std::string after =
      rollout::sessionMeta("s", "/w/app") + "\n" + rollout::event("task_started") + "\n" +
      rollout::customExec("perm", "request_permissions({reason: \"network\"})") + "\n";
  const std::string longer = after + filler(20000);
  struct Case {
    const char* name;
    std::string content;
    bool replace;  // a new file renamed over the old one, else the old one truncated
  };
  for (const Case& c : {Case{"truncated and written again", after, false},
                        Case{"replaced by a longer file", longer, true}}) {
    SCOPED_TRACE(c.name);
    testing::writeFile(m_file, before);
    auto observer = make();
    scan(*observer, m_file);
    ASSERT_EQ(pendingIDs(take()), std::vector<std::string>{"asked-before"});
    if (c.replace) {
      testing::writeFile(m_file.string() + ".new", c.content);
      fs::rename(m_file.string() + ".new", m_file);
    } else {
      std::ofstream(m_file, std::ios::binary | std::ios::trunc) << c.content;
    }
    scan(*observer, m_file);
    const Signals signals = take();
    EXPECT_EQ(pendingIDs(signals), std::vector<std::string>{"perm"});
    EXPECT_NE(std::find(signals.begin(), signals.end(), resolved("asked-before")), signals.end());
    EXPECT_EQ(observer->offsets().at(m_file.string()), c.content.size());
    EXPECT_EQ(observer->counters().rewrites, 1u);
  }
}

// A rollout written again and again is read at a slowing rate, and its last state still arrives.
TEST_F(CodexRolloutObserverTest, ARolloutRewrittenOverAndOverIsReadAtABoundedRate) {
  testing::ManualClock clock;
  clock.setNow(std::chrono::system_clock::now());
  CodexRolloutFileObserver::Tuning tuning;  // 0.7 s passes, at most 30 s between reads
  auto observer = make({}, tuning, clock);
  const auto version = [&](int n) {
    // Each version shorter than the one before, so each is a rewrite.
    return rollout::sessionMeta("s", "/w/app") + "\n" +
           rollout::question("q" + std::to_string(n), false) + "\n" +
           filler(20000 - 100 * static_cast<std::uint64_t>(n));
  };
  constexpr int kRewrites = 100;  // one a pass for 70 s
  for (int n = 0; n < kRewrites; ++n) {
    testing::sessiontrees::writeDated(m_file, version(n), clock.now());  // truncated, same file
    observer->scan(clock.now());
    clock.advance(700ms);
  }
  const std::uint64_t reads = observer->counters().fileReads;
  EXPECT_LE(reads, 12u) << "0.7, 1.4, 2.8 ... 30 s apart";
  EXPECT_GE(reads, 5u);
  take();
  // Once it settles, its last version is read within the longest wait.
  for (int pass = 0; pass < 45; ++pass) {
    observer->scan(clock.now());
    clock.advance(700ms);
  }
  const Signals signals = take();
  EXPECT_EQ(pendingIDs(signals), std::vector<std::string>{"q" + std::to_string(kRewrites - 1)});
  EXPECT_EQ(observer->offsets().at(m_file.string()), version(kRewrites - 1).size());
}

// Old rollouts (dated before the last 900 s) are noted by their size; none is read, a pass
// lists a bounded number of entries, and one that changes later is read from where it was.
TEST_F(CodexRolloutObserverTest, OldRolloutsAreOnlyNotedAndReadFromTheirSizeWhenTheyChange) {
  namespace trees = testing::sessiontrees;
  testing::ManualClock clock;
  clock.setNow(std::chrono::system_clock::now());
  const std::vector<fs::path> old = trees::writeRollouts(
      m_root, 2000, clock.now() - 48h,
      rollout::sessionMeta("s", "/w/app") + "\n" + rollout::question("old", false) + "\n", 100);
  for (int i = 0; i < 3; ++i) {
    trees::writeDated(m_root / "2026/12/16" / ("rollout-live-" + std::to_string(i) + ".jsonl"),
                      rollout::question("live-" + std::to_string(i), false) + "\n", clock.now());
  }
  CodexRolloutFileObserver::Tuning tuning;
  tuning.walkEntriesPerPass = 256;
  auto observer = make({}, tuning, clock);
  std::uint64_t listed = 0;
  for (int pass = 0; pass < 30; ++pass) {  // more than two whole walks
    observer->scan(clock.now());
    EXPECT_LE(observer->counters().listed - listed, 256u);
    listed = observer->counters().listed;
    clock.advance(700ms);
  }
  EXPECT_GT(listed, 2u * 2000);
  EXPECT_EQ(pendingIDs(take()), (std::vector<std::string>{"live-0", "live-1", "live-2"}));
  EXPECT_EQ(observer->counters().fileReads, 3u);

  // A session resumed in an old file: only what was appended is read.
  const std::string resumed = rollout::question("resumed", false) + "\n";
  append(old[1234], resumed);
  trees::setModified(old[1234], clock.now());
  const std::uint64_t bytes = observer->counters().bytesRead;
  for (int pass = 0; pass < 15; ++pass) {  // one whole walk
    observer->scan(clock.now());
    clock.advance(700ms);
  }
  EXPECT_EQ(pendingIDs(take()), std::vector<std::string>{"resumed"});
  EXPECT_EQ(observer->counters().bytesRead - bytes, resumed.size());
  EXPECT_EQ(observer->counters().fileReads, 4u);
}

// Many new rollouts at once: a pass reads a bounded number of them and delivers what it found
// in one call; every one is read once, in turn.
TEST_F(CodexRolloutObserverTest, ManyNewRolloutsAreReadAFewAPassWithOneDeliveryEach) {
  namespace trees = testing::sessiontrees;
  testing::ManualClock clock;
  clock.setNow(std::chrono::system_clock::now());
  constexpr std::size_t kFiles = 300;
  const auto paths = trees::writeRollouts(m_root, kFiles, clock.now(), "", 50);
  for (std::size_t i = 0; i < kFiles; ++i) {
    testing::writeFile(paths[i], rollout::question("q" + std::to_string(i), false) + "\n");
    trees::setModified(paths[i], clock.now());
  }
  CodexRolloutFileObserver::Tuning tuning;
  tuning.filesReadPerPass = 16;
  auto observer = make({}, tuning, clock);
  std::set<std::string> seen;
  int passes = 0;
  while (seen.size() < kFiles && passes < 100) {
    const std::uint64_t reads = observer->counters().fileReads;
    const int deliveries = m_deliveries;
    observer->scan(clock.now());
    ++passes;
    EXPECT_LE(observer->counters().fileReads - reads, 16u);
    EXPECT_EQ(m_deliveries - deliveries, 1);
    for (const std::string& id : pendingIDs(take())) EXPECT_TRUE(seen.insert(id).second) << id;
    clock.advance(700ms);
  }
  EXPECT_EQ(seen.size(), kFiles);
  EXPECT_EQ(passes, static_cast<int>((kFiles + 15) / 16));
  // Positions were written at most every 5 s of the passes.
  EXPECT_LE(m_saves, 1 + passes * 700 / 5000);
  EXPECT_EQ(observer->offsets().size(), kFiles);
}

// A new session's question on a long-time user's disk is read within two passes, once the walk
// went round: behind 10,000 old rollouts, and behind 10,000 rollouts all just written (a
// restore, a sync) that wait to be read; so is a question asked in a resumed old session.
TEST_F(CodexRolloutObserverTest, ANewSessionsQuestionIsReadWithinTwoPassesOnABigTree) {
  namespace trees = testing::sessiontrees;
  for (const bool restored : {false, true}) {
    SCOPED_TRACE(restored ? "restored" : "old");
    fs::remove_all(m_root);
    take();
    testing::ManualClock clock;
    clock.setNow(std::chrono::system_clock::now());
    const auto written =
        trees::writeRollouts(m_root, 10000, restored ? clock.now() : clock.now() - 30 * 24h,
                             rollout::message("assistant", "done") + "\n", 100);
    auto observer = make({}, {}, clock);
    for (int pass = 0; pass < 15; ++pass) {  // more than a whole walk
      clock.advance(700ms);
      observer->scan(clock.now());
    }
    take();

    struct Case {
      const char* what;
      fs::path file;
    };
    const Case cases[] = {
        {"in a day folder", written[6789].parent_path() / "rollout-new-1.jsonl"},
        {"in a new day folder", m_root / "2031/01/01/rollout-new-2.jsonl"},
        {"resumed", written[1234]},
    };
    int index = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string id = "asked-" + std::to_string(++index);
      clock.advance(700ms);
      fs::create_directories(c.file.parent_path());
      std::ofstream(c.file, std::ios::binary | std::ios::app)
          << rollout::question(id, false) + "\n";
      trees::setModified(c.file, clock.now());
      int passes = 0;
      bool seen = false;
      while (!seen && passes < 200) {
        clock.advance(700ms);
        observer->scan(clock.now());
        ++passes;
        const auto ids = pendingIDs(take());
        seen = std::find(ids.begin(), ids.end(), id) != ids.end();
      }
      EXPECT_TRUE(seen);
      EXPECT_LE(passes, 2);
    }
  }
}

// A chain of 2,000 nested folders: the walk goes down six levels only, and keeps one folder
// open at a time (the test leaves the process a handful of descriptors).
TEST_F(CodexRolloutObserverTest, DeepFoldersAreWalkedToABoundedDepthWithFewDescriptors) {
  namespace trees = testing::sessiontrees;
  // One rollout written before the chain and one after: whatever order the root lists them in,
  // a walk that went down the chain first reaches one of them after it.
  testing::writeFile(m_root / "first.jsonl", rollout::question("first", false) + "\n");
  trees::makeFolderChain(m_root, 2000, [](int level, int folder) {
    if (level <= 12) {
      trees::writeAt(folder, "rollout-" + std::to_string(level) + ".jsonl",
                     rollout::question("level-" + std::to_string(level), false) + "\n");
    }
  });
  testing::writeFile(m_root / "last.jsonl", rollout::question("last", false) + "\n");
  auto observer = make();
  {
    trees::ScopedDescriptorLimit limit(8);
    observer->scan(std::chrono::system_clock::now());
  }
  trees::removeFolderChain(m_root);
  // A file in the folder at level k is k + 1 levels down.
  EXPECT_EQ(pendingIDs(take()), (std::vector<std::string>{"first", "last", "level-1", "level-2",
                                                          "level-3", "level-4", "level-5"}));
}

TEST(CodexRolloutOffsetsTest, OffsetsRoundTripThroughTheirOwnFile) {
  testing::TempDir folder;
  const std::string path =
      (folder.path() / "config" / "Zembrol" / CodexRolloutObserver::kOffsetsFileName).string();
  const Offsets offsets{{"/home/u/.codex/sessions/a b.jsonl", 0},
                        {"/r/é.jsonl", 18446744073709551615ull}};
  Offsets written = offsets;
  written["/\xff.jsonl"] = 1;  // not UTF-8: cannot be a member name, left out
  ASSERT_TRUE(CodexRolloutObserver::writeOffsetsFile(path, written));
  EXPECT_EQ(CodexRolloutObserver::readOffsetsFile(path), offsets);
  EXPECT_EQ(testing::modeOf(path) & 0777, 0600u);
  EXPECT_EQ(testing::modeOf(folder.path() / "config" / "Zembrol") & 0777, 0700u);
  EXPECT_TRUE(
      CodexRolloutObserver::readOffsetsFile((folder.path() / "missing.json").string()).empty());
}

// A bad or huge positions file loses the positions, nothing else: it reads as none, and the
// next save replaces it.
TEST(CodexRolloutOffsetsTest, ABadOrTooLargeOffsetsFileReadsAsNone) {
  testing::TempDir folder;
  const fs::path path = folder.path() / CodexRolloutObserver::kOffsetsFileName;
  std::string huge = R"({"/a.jsonl":1})";
  huge.resize(CodexRolloutObserver::kMaxOffsetsFileBytes + 1, ' ');
  const std::vector<std::string> stored{"",
                                        "[]",
                                        "not json",
                                        R"({"/a":-1})",
                                        R"({"/a":1.5})",
                                        R"({"/a":1,"/b":"2"})",
                                        std::string("{\"/a\":1}\0", 9),
                                        std::string(100000, '['),
                                        huge};
  for (const std::string& text : stored) {
    SCOPED_TRACE(text.substr(0, 40));
    testing::writeFile(path, text);
    EXPECT_TRUE(CodexRolloutObserver::readOffsetsFile(path.string()).empty());
    ASSERT_TRUE(CodexRolloutObserver::writeOffsetsFile(path.string(), {{"/b.jsonl", 2}}));
    EXPECT_EQ(CodexRolloutObserver::readOffsetsFile(path.string()), (Offsets{{"/b.jsonl", 2}}));
  }
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(CodexRolloutObserver::readOffsetsFile(path.string()).empty());
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_TRUE(CodexRolloutObserver::readOffsetsFile(path.string()).empty());
}

// Earlier versions kept the positions in the settings file: they move to their own file once,
// and the settings file loses the key.
TEST(CodexRolloutOffsetsTest, PositionsKeptInTheSettingsMoveToTheirOwnFileOnce) {
  testing::TempDir folder;
  const std::string settings = (folder.path() / "defaults.json").string();
  const std::string path = (folder.path() / CodexRolloutObserver::kOffsetsFileName).string();
  Offsets many;
  for (int i = 0; i < 2000; ++i)
    many["/home/u/.codex/sessions/2025/01/01/rollout-" + std::to_string(i) + ".jsonl"] = i;
  const std::string text = nlohmann::json(many).dump();
  {
    JsonFileUserDefaults defaults(settings);
    defaults.setString("remote.relayURL", "https://relay.example");
    defaults.setData(CodexRolloutObserver::kLegacyOffsetsKey,
                     DefaultsData(text.begin(), text.end()));
  }
  const auto sizeBefore = fs::file_size(settings);
  {
    JsonFileUserDefaults defaults(settings);
    CodexRolloutObserver::moveOffsetsOutOfDefaults(defaults, path);
  }
  JsonFileUserDefaults reopened(settings);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      reopened.value(CodexRolloutObserver::kLegacyOffsetsKey)));
  EXPECT_EQ(reopened.stringForKey("remote.relayURL"), "https://relay.example");
  EXPECT_LT(fs::file_size(settings) * 10, sizeBefore);
  EXPECT_EQ(CodexRolloutObserver::readOffsetsFile(path), many);
  EXPECT_EQ(testing::modeOf(path) & 0777, 0600u);

  // Once moved, a key written again by an earlier version is dropped: the file is newer.
  ASSERT_TRUE(CodexRolloutObserver::writeOffsetsFile(path, {{"/kept.jsonl", 5}}));
  testing::InMemoryUserDefaults again(
      {{CodexRolloutObserver::kLegacyOffsetsKey, DefaultsData(text.begin(), text.end())}});
  CodexRolloutObserver::moveOffsetsOutOfDefaults(again, path);
  EXPECT_TRUE(again.values().empty());
  EXPECT_EQ(CodexRolloutObserver::readOffsetsFile(path), (Offsets{{"/kept.jsonl", 5}}));
  // No key: nothing written.
  testing::InMemoryUserDefaults none;
  const std::string other = (folder.path() / "other.json").string();
  CodexRolloutObserver::moveOffsetsOutOfDefaults(none, other);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(none.writes().empty());
}

// A settings file that an earlier release's positions made too large to read: it is set aside,
// and the positions in it still move to their own file, where they are read again.
TEST(CodexRolloutOffsetsTest, PositionsInASettingsFileTooLargeToReadStillMoveOut) {
  testing::TempDir folder;
  const fs::path settings = folder.path() / "defaults.json";
  const std::string path = (folder.path() / CodexRolloutObserver::kOffsetsFileName).string();
  Offsets many;
  for (int i = 0; many.size() < 100'000; ++i) {
    many["/home/u/.codex/sessions/2025/01/01/rollout-2025-01-01T00-00-00-" +
         std::string(60, 'a' + i % 26) + std::to_string(i) + ".jsonl"] = i;
  }
  const std::string text = nlohmann::json(many).dump();
  {
    JsonFileUserDefaults defaults(settings.string());
    defaults.setString("remote.relayURL", "https://relay.example");
  }
  // Written as that release did, past the size a settings file may be read at.
  nlohmann::json document = nlohmann::json::parse(testing::readFile(settings));
  document[CodexRolloutObserver::kLegacyOffsetsKey] = {
      {"type", "data"},
      {"base64", base64::encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())}};
  testing::writeFile(settings, document.dump(2));
  ASSERT_GT(fs::file_size(settings), 16u << 20);
  ASSERT_LT(text.size(), CodexRolloutObserver::kMaxOffsetsFileBytes);

  {
    JsonFileUserDefaults defaults(settings.string());
    CodexRolloutObserver::moveOffsetsOutOfDefaults(defaults, path);
    const auto told = defaults.setAsideUnreadableFile();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->keptAs, settings.string() + ".unreadable-1");
  }
  EXPECT_EQ(CodexRolloutObserver::readOffsetsFile(path), many);
  JsonFileUserDefaults reopened(settings.string());
  EXPECT_EQ(reopened.setAsideUnreadableFile(), std::nullopt);
  EXPECT_EQ(reopened.stringForKey("remote.relayURL"), "https://relay.example");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      reopened.value(CodexRolloutObserver::kLegacyOffsetsKey)));
  EXPECT_LT(fs::file_size(settings), 4096u);
}

// The positions kept: files read, changed in the last three days, still there, the newest
// first up to the cap; written when they changed, at most every 5 s, and once more at the end.
TEST_F(CodexRolloutObserverTest, PositionsAreKeptBoundedAndWrittenOnlyWhenChangedAndNotTooOften) {
  namespace trees = testing::sessiontrees;
  for (const std::size_t cap : {std::size_t{6}, std::size_t{2}}) {
    SCOPED_TRACE(cap);
    testing::TempDir home;
    m_root = home.path() / "sessions";
    m_saves = 0;
    testing::ManualClock clock;
    clock.setNow(std::chrono::system_clock::now());
    const Date now = clock.now();
    const std::string line = rollout::event("agent_message") + "\n";
    std::vector<fs::path> recent;
    for (int i = 0; i < 5; ++i) {
      recent.push_back(m_root / "2026/12/16" / ("rollout-recent-" + std::to_string(i) + ".jsonl"));
      trees::writeDated(recent.back(), line, now - std::chrono::seconds(10 * (i + 1)));
    }
    const fs::path dayOld = m_root / "2026/12/15/rollout-day-old.jsonl";
    const fs::path idle = m_root / "2026/12/12/rollout-idle.jsonl";
    trees::writeDated(dayOld, line + line, now - 24h);
    trees::writeDated(idle, line, now - 96h);
    Offsets carried = trees::carriedOffsets(m_root, 20);  // files gone since
    carried[dayOld.string()] = line.size();
    carried[idle.string()] = line.size();

    CodexRolloutFileObserver::Tuning tuning;
    tuning.maxKept = cap;
    auto observer = make(carried, tuning, clock);
    observer->scan(now);
    EXPECT_EQ(m_saves, 1);
    Offsets expected;
    for (int i = 0; i < 5; ++i)
      expected[recent[static_cast<std::size_t>(i)].string()] = line.size();
    expected[dayOld.string()] = line.size();  // carried, not read again: the file is not recent
    if (cap == 2) expected = {{recent[0].string(), line.size()}, {recent[1].string(), line.size()}};
    EXPECT_EQ(m_saved, expected);

    // A change 1 s later waits for the interval; nothing new is not written.
    append(recent[0], line);
    trees::setModified(recent[0], clock.now());
    clock.advance(1s);
    observer->scan(clock.now());
    EXPECT_EQ(m_saves, 1);
    clock.advance(4s);
    observer->scan(clock.now());
    EXPECT_EQ(m_saves, 2);
    EXPECT_EQ(m_saved.at(recent[0].string()), 2 * line.size());
    for (int pass = 0; pass < 20; ++pass) {
      clock.advance(1s);
      observer->scan(clock.now());
    }
    EXPECT_EQ(m_saves, 2);
    // After a quiet while a change is written at once; the last one when the observer goes,
    // whatever the interval.
    append(recent[1], line);
    trees::setModified(recent[1], clock.now());
    observer->scan(clock.now());
    EXPECT_EQ(m_saves, 3);
    append(recent[1], line);
    trees::setModified(recent[1], clock.now());
    clock.advance(1s);
    observer->scan(clock.now());
    EXPECT_EQ(m_saves, 3);
    observer.reset();
    EXPECT_EQ(m_saves, 4);
    EXPECT_EQ(m_saved.at(recent[1].string()), 3 * line.size());
  }
}

TEST(CodexRolloutPollingTest, StartPassesAtOnceAndStopReturnsWithoutWaiting) {
  testing::TempDir home;
  const fs::path file = home.path() / "r.jsonl";
  testing::writeFile(file, rollout::question("q", false) + "\n");
  std::mutex mutex;
  std::condition_variable seen;
  int signals = 0;
  CodexRolloutObserver::Configuration configuration;
  configuration.root = home.str();
  configuration.onSignals = [&](std::vector<CodexRolloutSignal> delivered) {
    std::lock_guard lock(mutex);
    signals += static_cast<int>(delivered.size());
    seen.notify_all();
  };
  auto observer = CodexRolloutFileObserver::factory()(std::move(configuration));
  observer->start();
  observer->start();
  {
    std::unique_lock lock(mutex);
    seen.wait(lock, [&] { return signals > 0; });
  }
  observer->stop();
  observer->start();  // started again after a stop
  observer->stop();
  observer.reset();  // joins
  EXPECT_EQ(signals, 1);
}

}  // namespace
}  // namespace zembrol
