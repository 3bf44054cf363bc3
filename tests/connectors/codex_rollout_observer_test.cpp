#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connectors/codex_rollout_file_observer.h"
#include "model/text.h"
#include "model/user_defaults.h"
#include "support/codex_rollout_lines.h"
#include "support/files_and_processes.h"
#include "support/in_memory_user_defaults.h"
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
    if (const auto* pending = std::get_if<CodexRolloutSignal::Pending>(&signal.value)) ids.push_back(pending->callID);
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
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

class CodexRolloutObserverTest : public ::testing::Test {
 protected:
  std::unique_ptr<CodexRolloutFileObserver> make(Offsets offsets = {},
                                                 CodexRolloutFileObserver::Tuning tuning = {}) {
    CodexRolloutObserver::Configuration configuration;
    configuration.root = m_root.string();
    configuration.onSignal = [this](const CodexRolloutSignal& signal) { m_signals.push_back(signal); };
    configuration.offsets = std::move(offsets);
    configuration.saveOffsets = [this](const Offsets& offsets) {
      ++m_saves;
      m_saved = offsets;
    };
    return std::make_unique<CodexRolloutFileObserver>(std::move(configuration), systemClock(), tuning);
  }
  // A pass a moment after the file was written.
  void scan(CodexRolloutFileObserver& observer, const fs::path& file) { observer.scan(modifiedAt(file) + 1s); }
  Signals take() { return std::exchange(m_signals, {}); }

  testing::TempDir m_home;
  fs::path m_root = m_home.path() / ".codex" / "sessions";
  fs::path m_file = m_root / "2026" / "12" / "16" / "rollout-1.jsonl";
  Signals m_signals;
  int m_saves = 0;
  Offsets m_saved;
};

TEST_F(CodexRolloutObserverTest, AFirstReadOfALargeFileDeliversOnlyTheCallsStillOpen) {
  // The read starts 64 MiB before the end, inside a line whose rest would read as a question.
  const std::string trap = rollout::question("inside-the-cut-line", false);
  std::string tail = rollout::event("task_started") + "\n" + rollout::question("a", false) + "\n" +
                     rollout::functionCall("request_permissions", "b", "{}") + "\n" + rollout::output("b") + "\n" +
                     rollout::question("c", false, "first") + "\n" + rollout::question("c", false, "second") + "\n" +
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
  const std::string lines = rollout::sessionMeta("s", "/w/app") + "\n" + rollout::event("task_started") + "\n" +
                            rollout::customExec("e", "request_permissions({reason: \"network\"})") + "\n" +
                            rollout::output("e", "custom_tool_call_output") + "\n" +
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

  // Nothing new: the offset is saved again, nothing is delivered.
  const int saves = m_saves;
  scan(*observer, m_file);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(m_saves, saves + 1);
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

TEST_F(CodexRolloutObserverTest, AnOffsetPastTheEndBecomesTheSize) {
  testing::writeFile(m_file, rollout::question("old", false) + "\n");
  const std::uint64_t size = fs::file_size(m_file);
  auto observer = make({{m_file.string(), size + 5000}});
  scan(*observer, m_file);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(observer->offsets().at(m_file.string()), size);
  append(m_file, rollout::question("new", false) + "\n");
  scan(*observer, m_file);
  EXPECT_EQ(pendingIDs(take()), std::vector<std::string>{"new"});
}

TEST_F(CodexRolloutObserverTest, LinesPastTheCapAreSkippedWhole) {
  const std::string atCap = sized(rollout::question("at-cap", false), 4 * MiB);
  const std::string overCap = sized(rollout::question("over-cap", false), 4 * MiB + 1);
  testing::writeFile(m_file, atCap + "\n" + overCap + "\n" + rollout::question("next", false) + "\n");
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
  append(m_file, rollout::question("p1", false) + "\n" + filler(50 * MiB) + rollout::output("p1") + "\n" +
                     filler(20 * MiB) + rollout::question("p2", false) + "\n" + filler(30 * MiB) +
                     rollout::event("task_complete") + "\n");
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
  testing::writeFile(m_file, rollout::sessionMeta("s1", "/w/app") + "\n" + rollout::question("q1", false) + "\n");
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

  append(m_file, rollout::sessionMeta("s1", "/w/app") + "\n" + rollout::question("q3", false) + "\n");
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
  std::ifstream fixture(std::string(ZEMBROL_FIXTURES_DIR) + "/codex_rollout/session.jsonl", std::ios::binary);
  std::string lines((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(lines.empty());
  // Doubtful and odd lines besides Codex's own.
  lines += R"({"typ\u0065":"event_msg","payload":{"type":"task_started"}})" "\n"
           R"({"payload":{"type":"task_complete"},"type":"event_msg"})" "\n"
           R"({"type":"turn_context","type":"event_msg","payload":{"type":"task_started"}})" "\n"
           "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"\xff\"}}\n"
           "\n" + sized(rollout::question("big", false), 70'000) + "\n" + lines;

  // The reference: the parser over every line.
  Signals expected;
  CodexRolloutParser reference;
  for (std::size_t begin = 0, end; (end = lines.find('\n', begin)) != std::string::npos; begin = end + 1) {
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

TEST(CodexRolloutOffsetsTest, OffsetsRoundTripThroughTheDefaultsFile) {
  testing::TempDir folder;
  const std::string path = (folder.path() / "defaults.json").string();
  const Offsets offsets{{"/home/u/.codex/sessions/a b.jsonl", 0}, {"/r/é.jsonl", 18446744073709551615ull}};
  {
    JsonFileUserDefaults defaults(path);
    defaults.setBool("integrations.observeCodex", true);
    CodexRolloutObserver::storeOffsets(defaults, offsets);
  }
  JsonFileUserDefaults reopened(path);
  EXPECT_EQ(CodexRolloutObserver::loadOffsets(reopened), offsets);
  EXPECT_TRUE(reopened.boolForKey("integrations.observeCodex"));
}

TEST(CodexRolloutOffsetsTest, OnlyAChangedMapIsWritten) {
  testing::InMemoryUserDefaults defaults({{"integrations.observeCodex", true}});
  int changes = 0;
  defaults.setChangeHandler([&](const std::string&) { ++changes; });
  defaults.setInteger("hud.size", 3);  // a setting written just before
  CodexRolloutObserver::storeOffsets(defaults, {{"/a.jsonl", 10}});
  CodexRolloutObserver::storeOffsets(defaults, {{"/a.jsonl", 10}});
  CodexRolloutObserver::storeOffsets(defaults, {{"/a.jsonl", 10}});
  CodexRolloutObserver::storeOffsets(defaults, {{"/a.jsonl", 20}});
  EXPECT_EQ(changes, 3);
  const auto writes = defaults.writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].first, "codexRolloutOffsets");
  EXPECT_EQ(writes[2].first, "codexRolloutOffsets");
  EXPECT_TRUE(defaults.boolForKey("integrations.observeCodex"));
  EXPECT_EQ(defaults.integerForKey("hud.size"), 3);
  EXPECT_EQ(CodexRolloutObserver::loadOffsets(defaults), (Offsets{{"/a.jsonl", 20}}));
  // A path that is not UTF-8 cannot be a member name: it is left out, the rest is kept.
  CodexRolloutObserver::storeOffsets(defaults, {{"/a.jsonl", 20}, {"/\xff.jsonl", 1}});
  EXPECT_EQ(CodexRolloutObserver::loadOffsets(defaults), (Offsets{{"/a.jsonl", 20}}));
}

TEST(CodexRolloutOffsetsTest, UnreadableStoredOffsetsReadAsNone) {
  const std::vector<std::string> stored{"", "[]", "not json", R"({"/a":-1})", R"({"/a":1.5})",
                                        R"({"/a":1,"/b":"2"})"};
  for (const std::string& text : stored) {
    SCOPED_TRACE(text);
    testing::InMemoryUserDefaults defaults({{"codexRolloutOffsets", DefaultsData(text.begin(), text.end())}});
    EXPECT_TRUE(CodexRolloutObserver::loadOffsets(defaults).empty());
  }
  testing::InMemoryUserDefaults text({{"codexRolloutOffsets", std::string(R"({"/a":1})")}});
  EXPECT_TRUE(CodexRolloutObserver::loadOffsets(text).empty());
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
  configuration.onSignal = [&](const CodexRolloutSignal&) {
    std::lock_guard lock(mutex);
    ++signals;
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
