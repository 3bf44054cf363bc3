// The files the real agents write, read as Zembrol reads them: a Codex thread's rollout file
// under the rollout observer and the transcript monitor, and a Claude Code transcript under the
// transcript monitor. The agents run offline against scripted model servers on 127.0.0.1.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "claude_code_harness.h"
#include "codex_harness.h"
#include "connectors/codex_rollout_file_observer.h"
#include "connectors/transcript_activity_file_monitor.h"
#include "support/child_process.h"
#include "support/fake_anthropic_server.h"
#include "support/fake_responses_server.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses the error_code forms, so a missing root throws nothing: the loop never starts and the
// result is empty. An error further down ends the walk with the files found so far. The order is
// whatever the file system gives, which is why the callers insist on exactly one file before they
// take the first.
std::vector<fs::path> jsonlFiles(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".jsonl") files.push_back(it->path());
  }
  return files;
}

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as Date's
// resolution allows. If stat fails, the test is marked as failed and the zeroed struct gives the
// epoch.
Date modifiedAt(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return Date(std::chrono::duration_cast<Date::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// A file that cannot be opened gives an empty string, not an error.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects what a monitor reports as plain pairs that a test can compare in one assertion. The
// callback keeps a pointer to this object, so it must outlive the monitor and stay where it is;
// both tests declare it first. The list has no lock and is read only after scan has returned.
struct Reports {
  std::vector<std::pair<std::string, std::string>> list;  // kind, session id
  TranscriptActivityMonitor::Configuration configuration(
      std::vector<TranscriptActivityMonitor::Source> sources) {
    TranscriptActivityMonitor::Configuration c;
    c.sources = std::move(sources);
    c.onSightings = [this](std::vector<TranscriptActivityMonitor::Sighting> sightings) {
      for (const auto& s : sightings) list.emplace_back(s.ended ? "ended" : "active", s.sessionID);
    };
    return c;
  }
};

TEST(SessionFilesE2ETest, ACodexThreadsSecondTurnIsSeenInItsRolloutFile) {
  if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
  ASSERT_TRUE(testing::installCodex().codex) << testing::installCodex().failure;
  const std::string codex = *testing::installCodex().codex;
  // The scripted replies are a call of exec_command and then a closing text. The arguments are
  // JSON inside a JSON string, hence the dump().
  testing::FakeResponsesServer model({{{"type", "function_call"},
                                       {"id", "fc_zembrol_1"},
                                       {"call_id", "call_zembrol_1"},
                                       {"name", "exec_command"},
                                       {"arguments", nlohmann::json{{"cmd", "echo hello"}}.dump()}},
                                      "Done."});
  testing::CodexSandbox sandbox(model.baseUrl(), "gpt-5.5");
  // Runs one `codex exec` to its end, so the rollout file is no longer being written when this
  // returns. A bad exit is recorded with the child's output, but the test goes on.
  const auto runTurn = [&](std::vector<std::string> arguments) {
    std::vector<std::string> all{"exec", "--skip-git-repo-check", "-C", sandbox.project().string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    testing::ChildProcess child(codex, all);
    const testing::ProcessResult result = child.wait(180s);
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;
  };

  runTurn({"Say hello."});
  const fs::path sessions = sandbox.codexHome() / "sessions";
  const std::vector<fs::path> files = jsonlFiles(sessions);
  ASSERT_EQ(files.size(), 1u) << "Codex kept no rollout file of its thread";
  const fs::path rollout = files.front();
  // The first line of the file describes the thread, and its payload id is what the later `resume`
  // needs. Without a newline, find gives npos and the whole text is parsed.
  const nlohmann::json meta =
      nlohmann::json::parse(fileText(rollout).substr(0, fileText(rollout).find('\n')));
  ASSERT_EQ(meta.value("type", ""), "session_meta") << meta.dump();
  const std::string thread = meta["payload"].value("id", "");
  ASSERT_FALSE(thread.empty());

  std::mutex mutex;
  std::vector<CodexRolloutSignal> signals;
  CodexRolloutObserver::Configuration configuration;
  configuration.root = sessions.string();
  configuration.onSignals = [&](std::vector<CodexRolloutSignal> delivered) {
    std::lock_guard lock(mutex);
    signals.insert(signals.end(), delivered.begin(), delivered.end());
  };
  CodexRolloutFileObserver observer(std::move(configuration));
  observer.scan(std::chrono::system_clock::now());  // the first read drops the first turn
  signals.clear();

  runTurn({"resume", thread, "Say hello again."});
  // The second turn has to be appended to the file the observer has already read; in a new file it
  // would not show that reading goes on from where the first scan stopped.
  ASSERT_EQ(jsonlFiles(sessions).size(), 1u) << "the resumed thread wrote another file";
  observer.scan(std::chrono::system_clock::now());
  const CodexRolloutSignal started{CodexRolloutSignal::TurnStarted{thread}};
  const CodexRolloutSignal ended{CodexRolloutSignal::TurnEnded{thread}};
  // Gives a position in the delivered signals, so the same helper serves both for presence (not
  // end) and for order.
  const auto at = [&](const CodexRolloutSignal& s) {
    return std::find(signals.begin(), signals.end(), s);
  };
  EXPECT_NE(at(started), signals.end()) << fileText(rollout);
  EXPECT_NE(at(ended), signals.end()) << fileText(rollout);
  // Compares positions in the vector: the start must have been delivered before the end. If both
  // were missing, both positions would be end and this would fail too.
  EXPECT_LT(at(started), at(ended));

  // Written a moment ago: the session counts as active, never as ended.
  Reports reports;
  TranscriptActivityFileMonitor monitor(
      reports.configuration({{AgentProvider::codex, sessions.string(), 4}}));
  // The scan time comes from the file's own modification time, not from the clock, so the file is
  // one second old to the monitor however long the steps before took.
  monitor.scan(modifiedAt(rollout) + 1s);
  // The session id expected here is the file name without its extension, not the thread id used
  // for the observer above.
  EXPECT_EQ(
      reports.list,
      (std::vector<std::pair<std::string, std::string>>{{"active", rollout.stem().string()}}));
}

TEST(SessionFilesE2ETest, AClaudeCodeTranscriptEndsWithItsTurn) {
  if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
  ASSERT_TRUE(testing::installClaudeCode().claude) << testing::installClaudeCode().failure;
  testing::ClaudeCodeSandbox sandbox;
  const fs::path notes = sandbox.project() / "notes.txt";
  std::ofstream(notes) << "hello\n";
  // The model first asks for the Read tool on the notes file, then ends the turn with a text.
  testing::FakeAnthropicServer model({"Read", {{"file_path", notes.string()}}, "Read it."});
  const testing::ProcessResult result =
      sandbox.runPrint(*testing::installClaudeCode().claude, "Read the notes.", model);
  ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;

  const fs::path projects = sandbox.home() / ".claude" / "projects";
  const std::vector<fs::path> files = jsonlFiles(projects);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = fileText(files.front());
  const std::string sessionID = files.front().stem().string();
  // Ties the file name to the content: the stem must be the session id written inside. The search
  // text has no space after the colon, so it also relies on compact JSON.
  EXPECT_NE(text.find("\"sessionId\":\"" + sessionID + "\""), std::string::npos) << text;

  Reports reports;
  TranscriptActivityFileMonitor monitor(
      reports.configuration({{AgentProvider::claudeCode, projects.string(), 2}}));
  // The file is again one second old, as in the Codex test, yet the session must be reported as
  // ended, so a recent write alone must not make it active.
  monitor.scan(modifiedAt(files.front()) + 1s);
  EXPECT_EQ(reports.list, (std::vector<std::pair<std::string, std::string>>{{"ended", sessionID}}))
      << text;
}

}  // namespace
}  // namespace zembrol
