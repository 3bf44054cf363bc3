/*
 * Runs the transcript monitor over temporary folder trees and checks which sessions it reports as
 * active or ended. The fixture writes files with chosen modification times, and a test passes its
 * own time to scan(), so a file's age is mostly exact rather than dependent on the real clock.
 * Sightings arrive through a callback during scan() and gather in the fixture until take() empties
 * them. Later tests compare the monitor's counters before and after passes to bound its work on
 * large trees.
 */
#include "connectors/transcript_activity_file_monitor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/files_and_processes.h"
#include "support/session_trees.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed whole second, 20,440 days after the clock's epoch. Ages in the tests are offsets from
// it: a scan at kWritten + 3s sees a file three seconds old.
const Date kWritten = Date(std::chrono::hours(24 * 365 * 56));

// The assertion returns only from this helper, so after a failure the calling test goes on.
void setModified(const fs::path& path, Date when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The first entry is the access time, the second the modification time. The latter keeps its
  // fraction: 1.5 s after the epoch becomes 1 s and 500,000,000 ns.
  const timespec times[2] = {
      {seconds.count(), 0},
      {seconds.count(), static_cast<long>(std::chrono::nanoseconds(since - seconds).count())}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The stop reason is pasted in unescaped, so it must hold no quotes or backslashes. The closing
// newline lets further lines be appended directly.
std::string assistant(const std::string& stopReason) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[],"stop_reason":")" +
         stopReason + "\"}}\n";
}
const std::string kUser = R"({"type":"user","message":{"role":"user","content":"go on"}})"
                          "\n";
const std::string kSummary = R"({"type":"summary","summary":"Cart page","leafUuid":"x"})"
                             "\n";
const std::string kSystem = R"({"type":"system","content":"compacted"})"
                            "\n";

struct Report {
  std::string kind;  // "active" or "ended"
  AgentProvider provider;
  std::string sessionID;
  friend bool operator==(const Report&, const Report&) = default;
};

class TranscriptActivityMonitorTest : public ::testing::Test {
 protected:
  // Without sources it uses both agents' folders under the temporary home. The last number is the
  // depth, counting the file itself: 2 reaches p/s.jsonl, 4 reaches 2025/01/02/rollout-x.jsonl.
  // The callback captures the fixture, so the monitor must not outlive it.
  std::unique_ptr<TranscriptActivityFileMonitor> make(
      std::vector<TranscriptActivityMonitor::Source> sources = {}) {
    if (sources.empty()) {
      sources = {{AgentProvider::claudeCode, (m_home.path() / ".claude" / "projects").string(), 2},
                 {AgentProvider::codex, (m_home.path() / ".codex" / "sessions").string(), 4}};
    }
    TranscriptActivityMonitor::Configuration configuration;
    configuration.sources = std::move(sources);
    configuration.onSightings = [this](std::vector<TranscriptActivityMonitor::Sighting> sightings) {
      ++m_deliveries;
      for (const auto& s : sightings)
        m_reports.push_back({s.ended ? "ended" : "active", s.provider, s.sessionID});
    };
    return std::make_unique<TranscriptActivityFileMonitor>(std::move(configuration));
  }
  // The time is set after the content, since writing would move it to the present. Calling this
  // again with the same path replaces the file.
  fs::path transcript(const std::string& relative, const std::string& content) {
    const fs::path path = m_home.path() / ".claude" / "projects" / relative;
    testing::writeFile(path, content);
    setModified(path, kWritten);
    return path;
  }
  // Leaves the list empty, so the next call returns only what later scans report.
  std::vector<Report> take() { return std::exchange(m_reports, {}); }

  testing::TempDir m_home;
  std::vector<Report> m_reports;
  // Counts callback calls, not sightings, and take() does not reset it.
  int m_deliveries = 0;
};

TEST_F(TranscriptActivityMonitorTest, TheLastAssistantOrUserLineTellsWhetherTheTurnEnded) {
  struct Case {
    const char* name;
    std::string content;
    const char* kind;
  };
  // The last line that is of type assistant or user decides, and summaries, system lines and
  // broken JSON after it are passed over. Where no such line exists, or it carries no stop reason,
  // a recent file still counts as active.
  const std::vector<Case> cases{
      {"end_turn", kUser + assistant("end_turn"), "ended"},
      {"stop_sequence", assistant("stop_sequence"), "ended"},
      {"max_tokens", assistant("max_tokens"), "ended"},
      {"tool_use", kUser + assistant("tool_use"), "active"},
      {"later lines of other types", assistant("end_turn") + kSummary + kSystem + "not json\n",
       "ended"},
      {"a user line last", assistant("end_turn") + kUser + kSummary, "active"},
      {"no message",
       R"({"type":"assistant"})"
       "\n",
       "active"},
      {"no stop reason",
       R"({"type":"assistant","message":{"stop_reason":null}})"
       "\n",
       "active"},
      {"nothing decides", kSummary, "active"},
      {"empty", "", "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcript("project/session-1.jsonl", c.content);
    // The cases share one path and one modification time, so each gets a new monitor that
    // remembers no tail from the case before.
    auto monitor = make();
    monitor->scan(kWritten + 3s);
    EXPECT_EQ(take(), (std::vector<Report>{{c.kind, AgentProvider::claudeCode, "session-1"}}));
  }
}

TEST_F(TranscriptActivityMonitorTest, OnlyRecentFilesWithinTheDepthAreReported) {
  transcript("p/s.jsonl", assistant("tool_use"));
  transcript("p/sub/deep.jsonl", assistant("tool_use"));
  // The extension is matched by case, so this file is absent from the expected reports.
  transcript("p/S.JSONL", assistant("tool_use"));
  transcript(".hidden/h.jsonl", assistant("tool_use"));
  const fs::path rollout =
      m_home.path() / ".codex" / "sessions" / "2025" / "01" / "02" / "rollout-x.jsonl";
  testing::writeFile(rollout, assistant("end_turn"));  // never read as a turn end
  setModified(rollout, kWritten);
  // One folder deeper than the rollout above, at level five, past the depth of 4.
  const fs::path tooDeep =
      m_home.path() / ".codex" / "sessions" / "2025" / "01" / "02" / "x" / "rollout-y.jsonl";
  testing::writeFile(tooDeep, "");
  setModified(tooDeep, kWritten);

  auto monitor = make();
  monitor->scan(kWritten + 5900ms);
  std::vector<Report> reports = take();
  // Sorted by session so that the comparison does not depend on which source is searched first.
  std::sort(reports.begin(), reports.end(),
            [](const Report& a, const Report& b) { return a.sessionID < b.sessionID; });
  EXPECT_EQ(reports, (std::vector<Report>{{"active", AgentProvider::codex, "rollout-x"},
                                          {"active", AgentProvider::claudeCode, "s"}}));
  // The window excludes its end: at 5.9 s the files were still reported, at exactly 6 s they no
  // longer are.
  monitor->scan(kWritten + 6s);
  EXPECT_TRUE(take().empty());
  // A date in the future counts as recent; each pass reports again.
  monitor->scan(kWritten - 1h);
  EXPECT_EQ(take().size(), 2u);
}

// Depth counts from the link's target as it would from a real folder: p/linked.jsonl is at level
// two and found, p/q/deeper.jsonl at level three and left out.
TEST_F(TranscriptActivityMonitorTest, ASymbolicLinkRootIsSearchedInItsTarget) {
  const fs::path target = m_home.path() / "elsewhere";
  testing::writeFile(target / "p" / "linked.jsonl", assistant("end_turn"));
  setModified(target / "p" / "linked.jsonl", kWritten);
  testing::writeFile(target / "p" / "q" / "deeper.jsonl", assistant("end_turn"));
  setModified(target / "p" / "q" / "deeper.jsonl", kWritten);
  fs::create_directories(m_home.path() / ".claude");
  fs::create_directory_symlink(target, m_home.path() / ".claude" / "projects");
  auto monitor = make();
  monitor->scan(kWritten + 1s);
  EXPECT_EQ(take(), (std::vector<Report>{{"ended", AgentProvider::claudeCode, "linked"}}));
}

TEST_F(TranscriptActivityMonitorTest, OnlyTheLast256KiBAreRead) {
  const std::string ending = assistant("end_turn");
  // The tail starts in the middle of a two-byte character: it does not decode.
  std::string split = R"({"type":"user","message":")";
  while (split.size() < 300'000) split += "\xc3\xa9";
  split += "\"}\n";
  std::string body = split + ending;
  if ((body.size() - 262'144) % 2 == 0)
    body = "x" + body;  // make byte size-256 KiB a continuation byte
  const std::size_t at = body.size() - 262'144;
  // The opening text takes 26 bytes, so two-byte characters start at even offsets. The body has
  // 300,093 bytes, and 300,093 - 262,144 = 37,949 is odd, a second byte. The assertion stops the
  // test if the texts above change and this no longer holds.
  ASSERT_EQ(static_cast<unsigned char>(body[at]) & 0xC0, 0x80);
  const fs::path cut = transcript("p/cut.jsonl", body);
  // The complete end_turn line lies within the tail, yet one broken character at the start leaves
  // the whole tail undecided.
  EXPECT_EQ(TranscriptActivityFileMonitor::lastTurnEnded(cut.string()), std::nullopt);

  // A decodable tail passes over its partial first line: here the only user line.
  std::string ascii = R"({"type":"user","message":")" + std::string(300'000, 'u') + "\"}\n";
  // The single line is 300,029 bytes long, so its beginning lies outside the tail. With nothing
  // else to read the answer is unknown, not false.
  EXPECT_EQ(TranscriptActivityFileMonitor::lastTurnEnded(transcript("p/a.jsonl", ascii).string()),
            std::nullopt);
  EXPECT_EQ(TranscriptActivityFileMonitor::lastTurnEnded(
                transcript("p/b.jsonl", ascii + ending).string()),
            true);
  EXPECT_EQ(
      TranscriptActivityFileMonitor::lastTurnEnded((m_home.path() / "missing.jsonl").string()),
      std::nullopt);

  auto monitor = make();
  monitor->scan(kWritten + 1s);
  std::vector<Report> reports = take();
  std::sort(reports.begin(), reports.end(),
            [](const Report& a, const Report& b) { return a.sessionID < b.sessionID; });
  // Both undecided files come out as active, as only a turn known to have ended is reported so.
  EXPECT_EQ(reports, (std::vector<Report>{{"active", AgentProvider::claudeCode, "a"},
                                          {"ended", AgentProvider::claudeCode, "b"},
                                          {"active", AgentProvider::claudeCode, "cut"}}));
}

TEST_F(TranscriptActivityMonitorTest, AFifoNamedLikeATranscriptIsPassedOver) {
  fs::create_directories(m_home.path() / ".claude" / "projects" / "p");
  const fs::path fifo = m_home.path() / ".claude" / "projects" / "p" / "f.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // blocking open would hang the test.
  EXPECT_EQ(TranscriptActivityFileMonitor::lastTurnEnded(fifo.string()), std::nullopt);
  auto monitor = make();
  // The FIFO keeps the time of its creation, so this scan needs the real clock to find it recent.
  monitor->scan(std::chrono::system_clock::now());
  EXPECT_EQ(take(), (std::vector<Report>{{"active", AgentProvider::claudeCode, "f"}}));
}

// Thousands of transcripts changing at once: a pass stats a bounded number of them, reads a few
// tails, and reports the most recently changed sessions in one call.
TEST_F(TranscriptActivityMonitorTest, ManyTranscriptsChangingAtOnceCostABoundedPass) {
  namespace trees = testing::sessiontrees;
  using Monitor = TranscriptActivityFileMonitor;
  const auto paths = trees::writeTranscripts(m_home.path() / ".claude" / "projects", 2000, kWritten,
                                             kUser + assistant("end_turn"), 100);
  auto monitor = make();
  std::size_t reported = 0;
  for (int pass = 1; pass <= 5; ++pass) {
    // A copy, so that the scan below cannot change the earlier figures.
    const Monitor::Counters before = monitor->counters();
    monitor->scan(kWritten + 1s);
    const Monitor::Counters& after = monitor->counters();
    EXPECT_LE(
        after.stats - before.stats,
        2 * (Monitor::kChangedPerPass + Monitor::kWalkEntriesPerPass) + Monitor::kRecheckedPerPass);
    EXPECT_LE(after.tailReads - before.tailReads, Monitor::kTailsReadPerPass);
    // However many sessions changed, a pass makes exactly one callback.
    EXPECT_EQ(m_deliveries, pass);
    const std::vector<Report> reports = take();
    EXPECT_LE(reports.size(), Monitor::kMaxSightings);
    reported = std::max(reported, reports.size());
  }
  // At least one of the passes must fill the report to its cap; the others may stay below it.
  EXPECT_EQ(reported, Monitor::kMaxSightings);
}

// A transcript's tail is read once, and again only after it changed.
TEST_F(TranscriptActivityMonitorTest, ATailIsReadAgainOnlyAfterItsTranscriptChanged) {
  const fs::path a = transcript("p/a.jsonl", kUser + assistant("end_turn"));
  transcript("p/b.jsonl", kUser);
  auto monitor = make();
  for (int pass = 0; pass < 4; ++pass) monitor->scan(kWritten + 1s);
  // Four passes over two files cost two reads, not eight, while the remembered result is still
  // reported in every pass: 2 files x 4 passes = 8 reports.
  EXPECT_EQ(monitor->counters().tailReads, 2u);
  std::vector<Report> reports = take();
  ASSERT_EQ(reports.size(), 8u);
  EXPECT_EQ(m_deliveries, 4);
  EXPECT_EQ(
      std::count(reports.begin(), reports.end(), Report{"ended", AgentProvider::claudeCode, "a"}),
      4);

  // The turn goes on: read again once, active from then on.
  std::ofstream(a, std::ios::binary | std::ios::app) << kUser;
  // The new time marks the file as changed and keeps it within the window for the scans at
  // kWritten + 2s.
  setModified(a, kWritten + 1s);
  monitor->scan(kWritten + 2s);
  monitor->scan(kWritten + 2s);
  // Two earlier reads plus one for the changed file; the unchanged one is not read again.
  EXPECT_EQ(monitor->counters().tailReads, 3u);
  reports = take();
  EXPECT_EQ(
      std::count(reports.begin(), reports.end(), Report{"active", AgentProvider::claudeCode, "a"}),
      2);
}

// On a long-time user's disk (10,000 old transcripts, 10,000 old rollouts), once the walks went
// round, a new or resumed session of either agent is reported within two passes, wherever it is.
TEST_F(TranscriptActivityMonitorTest, ANewOrResumedSessionIsSeenWithinTwoPassesOnABigTree) {
  namespace trees = testing::sessiontrees;
  const fs::path projects = m_home.path() / ".claude" / "projects";
  const fs::path sessions = m_home.path() / ".codex" / "sessions";
  const auto transcripts = trees::writeTranscripts(projects, 10000, kWritten, kUser, 100);
  const auto rollouts = trees::writeRollouts(sessions, 10000, kWritten, "{}\n", 100);
  auto monitor = make();
  // An hour puts all the old files far outside the six-second window, so only files touched below
  // can be reported.
  Date now = kWritten + 1h;
  for (int pass = 0; pass < 40; ++pass) monitor->scan(now);  // two whole walks and more
  ASSERT_TRUE(take().empty());

  struct Case {
    const char* what;
    AgentProvider provider;
    fs::path file;
    bool append;  // written again rather than made
  };
  const Case cases[] = {
      {"new in a project", AgentProvider::claudeCode,
       projects / "-home-user-project-37/new-a.jsonl", false},
      {"new in another", AgentProvider::claudeCode, projects / "-home-user-project-81/new-b.jsonl",
       false},
      {"new project", AgentProvider::claudeCode, projects / "-home-user-fresh/new-c.jsonl", false},
      {"resumed transcript", AgentProvider::claudeCode, transcripts[5555], true},
      {"new rollout", AgentProvider::codex, rollouts[4321].parent_path() / "new-d.jsonl", false},
      {"new day", AgentProvider::codex, sessions / "2031/01/01/new-e.jsonl", false},
      {"resumed rollout", AgentProvider::codex, rollouts[777], true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ten seconds take the previous case's file out of the window before the next one is written.
    now += 10s;
    if (c.append) {
      std::ofstream(c.file, std::ios::binary | std::ios::app) << kUser;
    } else {
      testing::writeFile(c.file, kUser);
    }
    setModified(c.file, now);
    const std::string id = c.file.stem().string();
    int passes = 0;
    bool seen = false;
    // The limit ends the loop if the session never appears. The scan time stays the same
    // meanwhile, so the file remains one second old and cannot age out.
    while (!seen && passes < 60) {
      monitor->scan(now + 1s);
      ++passes;
      for (const Report& report : take()) {
        seen = seen || (report.provider == c.provider && report.sessionID == id);
      }
    }
    EXPECT_TRUE(seen);
    EXPECT_LE(passes, 2);
  }
}

}  // namespace
}  // namespace zembrol
