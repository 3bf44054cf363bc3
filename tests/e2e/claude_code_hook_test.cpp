// The real Claude Code, offline against a scripted model, asks to run a Bash command. Its
// PermissionRequest hook runs the built helper, which reaches Zembrol's integration manager in
// this process; the decision made on the request in the manager's store decides whether the
// command runs.

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "claude_code_harness.h"
#include "integration/agent_integration_manager.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ClaudeCodeSandbox;
using testing::FakeAnthropicServer;
using testing::ProcessResult;

class ClaudeCodeHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
    const auto& install = testing::installClaudeCode();
    ASSERT_TRUE(install.claude) << install.failure;

    AgentIntegrationManager::Services services;
    services.scheduler = &m_scheduler;
    services.clock = &m_clock;
    services.broker.applicationSupportDirectory = m_sandbox.applicationSupportDirectory();
    services.agentSearch.home = m_sandbox.home().string();
    services.loginShell.shell = "/bin/true";
    AgentIntegrationManager::Hooks hooks;
    hooks.turnFinished = [this](const LiveActivityTracker::TurnSummary& turn) {
      m_turns.push_back(turn);
    };
    m_manager = std::make_unique<AgentIntegrationManager>(std::move(services), std::move(hooks));
    m_manager->startBroker();
    ASSERT_TRUE(m_manager->brokerRunning());
  }
  void TearDown() override {
    if (m_manager) m_manager->stop();
    m_scheduler.runPending();
  }

  // Runs `claude -p` while this thread serves the manager; `decide` is called once with the
  // request as it stands in the store (pending), and may submit a decision or move time.
  ProcessResult runClaude(const std::function<void(const NormalizedAgentRequest&)>& decide) {
    auto run = std::async(std::launch::async, [this] {
      return m_sandbox.runPrint(*testing::installClaudeCode().claude, "Create the marker file.",
                                m_model);
    });
    bool decided = false;
    testing::waitUntil(
        [&] {
          m_scheduler.runPending();
          if (!decided && !m_manager->store().requests().empty()) {
            decided = true;
            m_seen = m_manager->store().requests().front();
            decide(*m_seen);
          }
          return run.wait_for(0s) == std::future_status::ready;
        },
        150s);
    m_scheduler.runPending();
    ProcessResult result = run.get();
    EXPECT_FALSE(result.timedOut) << "claude was killed at the deadline";
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;
    // The model's closing text reached the user: the whole conversation ran.
    EXPECT_NE(result.out.find(kFinalText), std::string::npos) << result.out << result.err;
    return result;
  }

  // What the store saw: Claude Code's Bash permission request for the scripted command.
  void expectBashRequestSeen(AgentRequestState finalState) {
    ASSERT_TRUE(m_seen) << "no request reached the store";
    EXPECT_EQ(m_seen->provider, AgentProvider::claudeCode);
    EXPECT_EQ(m_seen->origin, AgentRequestOrigin::claudeHook);
    EXPECT_EQ(m_seen->requestType, AgentRequestType::bashCommand);
    EXPECT_EQ(m_seen->summary, m_command);
    EXPECT_EQ(m_seen->scope, std::filesystem::canonical(m_sandbox.project()).string());
    EXPECT_EQ(m_seen->state, AgentRequestState::pending);
    ASSERT_EQ(m_manager->store().requests().size(), 1u);
    EXPECT_EQ(m_manager->store().requests().front().state, finalState);
  }

  FakeAnthropicServer::ToolResult onlyToolResult() const {
    EXPECT_EQ(m_model.toolCallsSent(), 1);
    const auto results = m_model.toolResults();
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? FakeAnthropicServer::ToolResult{} : results[0];
  }

  static constexpr const char* kFinalText = "Marker step finished.";
  ClaudeCodeSandbox m_sandbox;
  const std::filesystem::path m_marker = m_sandbox.project() / "zembrol-marker";
  const std::string m_command = "touch " + m_marker.string();
  FakeAnthropicServer m_model{
      {"Bash", {{"command", m_command}, {"description", "Create the marker file"}}, kFinalText}};
  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler{m_clock};
  std::unique_ptr<AgentIntegrationManager> m_manager;
  std::vector<LiveActivityTracker::TurnSummary> m_turns;  // as the manager's hooks hear them
  std::optional<NormalizedAgentRequest> m_seen;
};

TEST_F(ClaudeCodeHookTest, AllowRunsTheCommand) {
  runClaude([&](const NormalizedAgentRequest& r) {
    m_manager->submit(AgentDecision::allowOnce(), r.id);
  });

  EXPECT_TRUE(std::filesystem::exists(m_marker));
  expectBashRequestSeen(AgentRequestState::answered);
  EXPECT_FALSE(onlyToolResult().isError);
}

TEST_F(ClaudeCodeHookTest, DenyBlocksTheCommandAndTellsTheModelWhy) {
  runClaude(
      [&](const NormalizedAgentRequest& r) { m_manager->submit(AgentDecision::deny(), r.id); });

  EXPECT_FALSE(std::filesystem::exists(m_marker));
  expectBashRequestSeen(AgentRequestState::answered);
  const auto result = onlyToolResult();
  EXPECT_TRUE(result.isError);
  EXPECT_NE(result.text.find("Denied in Zembrol"), std::string::npos) << result.text;
}

TEST_F(ClaudeCodeHookTest, NoDecisionInTimeLeavesItToTheAgent) {
  // The wait for the user runs out: the helper prints nothing and the agent decides alone
  // (in print mode it refuses).
  runClaude([&](const NormalizedAgentRequest&) { m_scheduler.advance(590s); });

  EXPECT_FALSE(std::filesystem::exists(m_marker));
  expectBashRequestSeen(AgentRequestState::uncertain);
  const auto result = onlyToolResult();
  EXPECT_TRUE(result.isError) << result.text;
  EXPECT_EQ(result.text.find("Denied in Zembrol"), std::string::npos) << result.text;
}

TEST_F(ClaudeCodeHookTest, TheTurnIsReportedOnceWithItsSessionAndProject) {
  const std::vector<LiveActivityTracker::TurnSummary>& turns = m_turns;
  runClaude([&](const NormalizedAgentRequest& r) {
    m_clock.advance(42s);  // the user takes a while to answer
    m_manager->submit(AgentDecision::allowOnce(), r.id);
  });

  ASSERT_TRUE(m_seen);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].provider, AgentProvider::claudeCode);
  EXPECT_EQ(turns[0].sessionID, m_seen->sessionID);
  EXPECT_EQ(turns[0].project, m_sandbox.project().filename().string());
  EXPECT_EQ(turns[0].duration, 42.0);
  // The run sent no SessionEnd; its exit ends the session all the same.
  EXPECT_TRUE(m_scheduler.runPendingUntil([&] {
    return m_manager->liveActivity().sessions(m_clock.now(), {}).empty();
  })) << "the ended run is still listed";
  EXPECT_FALSE(
      m_manager->liveActivity().entries().contains("claudeCode:hook:" + m_seen->sessionID));
}

}  // namespace
}  // namespace zembrol
