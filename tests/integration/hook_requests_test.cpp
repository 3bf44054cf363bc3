// Hook envelopes handled on their own: a store, a router and a manual scheduler, no broker.
// Envelopes come in through receiver(), as the broker's threads hand them over, and reach this
// thread when the scheduler runs. The whole road with the real helper runs through the manager
// in agent_integration_manager_test.cpp.

#include "integration/hook_requests.h"

#include <csignal>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/fake_process_tree.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

class HookRequestsTest : public ::testing::Test {
 protected:
  HookRequestsTest()
      : m_scheduler(m_clock),
        m_store(m_clock),
        m_router(m_scheduler),
        m_hooks(
            m_scheduler, m_clock, m_store, m_router, m_activity, m_processes, 590s,
            HookRequests::Reports{[this] { ++m_requestsChanged; }, [this] { ++m_activityChanged; },
                                  [this](std::optional<ClaudeLimitsSnapshot> limits) {
                                    m_limits.push_back(std::move(limits));
                                  }}) {}

  struct Answer {
    bool answered = false;
    std::optional<BrokerEnvelope> reply;
  };
  // Hands the envelope over as the broker does, then lets this thread take it.
  std::shared_ptr<Answer> send(BrokerEnvelope::Kind kind, std::string_view payload,
                               CancellationToken cancelled = {}) {
    auto answer = std::make_shared<Answer>();
    m_hooks.receiver()(
        {1, kind, "N", *JSONValue::parse(payload)},
        [answer](std::optional<BrokerEnvelope> reply) {
          EXPECT_FALSE(answer->answered) << "answered twice";
          answer->answered = true;
          answer->reply = std::move(reply);
        },
        std::move(cancelled));
    m_scheduler.runPending();
    return answer;
  }
  const NormalizedAgentRequest* request(const std::string& id) {
    for (const auto& r : m_store.requests()) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler;
  AgentRequestStore m_store;
  PendingDecisionRouter m_router;
  LiveActivityTracker m_activity;
  testing::FakeProcessTree m_processes;
  int m_requestsChanged = 0;
  int m_activityChanged = 0;
  std::vector<std::optional<ClaudeLimitsSnapshot>> m_limits;
  HookRequests m_hooks;
};

constexpr const char* kCodexBash =
    R"({"hook_event_name":"PermissionRequest","session_id":"c1","cwd":"/home/u/site",
        "tool_name":"Bash","tool_use_id":"call_1","tool_input":{"command":"make"},
        "zembrol_provider":"codex"})";

TEST_F(HookRequestsTest, ARequestWaitsForTheRouterAndItsDecisionIsTheReply) {
  auto answer = send(BrokerEnvelope::Kind::request, kCodexBash);
  EXPECT_FALSE(answer->answered);
  ASSERT_TRUE(request("codex-hook:call_1"));
  EXPECT_EQ(request("codex-hook:call_1")->origin, AgentRequestOrigin::codexHook);
  EXPECT_TRUE(m_router.isWaiting("codex-hook:call_1"));
  EXPECT_EQ(m_requestsChanged, 1);

  m_store.beginAnswering("codex-hook:call_1", AgentDecision::deny());
  m_router.resolve("codex-hook:call_1", AgentDecision::deny());
  m_scheduler.runPending();
  ASSERT_TRUE(answer->answered && answer->reply);
  EXPECT_EQ(answer->reply->kind, BrokerEnvelope::Kind::decision);
  EXPECT_EQ(answer->reply->nonce, "N");
  EXPECT_EQ(answer->reply->payload, *ClaudeHookAdapter::hookDecisionOutput(
                                        AgentDecision::deny(), request("codex-hook:call_1")));
  EXPECT_EQ(request("codex-hook:call_1")->state, AgentRequestState::answered);
  EXPECT_EQ(request("codex-hook:call_1")->deliveryStatus, DecisionDeliveryState::providerResolved);
}

TEST_F(HookRequestsTest, AHangUpWithdrawsAndATimeOutLeavesItUncertain) {
  CancellationSource hangUp;
  auto first = send(BrokerEnvelope::Kind::request, kCodexBash, hangUp.token());
  hangUp.cancel();
  m_scheduler.runPending();
  ASSERT_TRUE(first->answered);
  EXPECT_FALSE(first->reply) << "nobody is there to read it";
  EXPECT_EQ(request("codex-hook:call_1")->state, AgentRequestState::withdrawn);

  auto second = send(BrokerEnvelope::Kind::request,
                     R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash",
                         "tool_use_id":"t2","tool_input":{"command":"ls"}})");
  m_scheduler.advance(590s);
  ASSERT_TRUE(second->answered && second->reply);
  EXPECT_EQ(*second->reply, BrokerEnvelope::fallbackReceipt("N"));
  EXPECT_EQ(request("claude:t2")->state, AgentRequestState::uncertain);
}

TEST_F(HookRequestsTest, EventsAreReceiptedAtOnceAndAStatusLineReportsTheLimits) {
  // The receipt goes on the broker's thread, before this one records the event.
  std::optional<BrokerEnvelope> receipt;
  m_hooks.receiver()(
      {1, BrokerEnvelope::Kind::event, "N",
       *JSONValue::parse(
           R"({"hook_event_name":"SessionStart","session_id":"s","cwd":"/home/u/site"})")},
      [&](std::optional<BrokerEnvelope> reply) { receipt = std::move(reply); }, {});
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt, BrokerEnvelope::acceptedReceipt("N"));
  EXPECT_TRUE(m_store.events().empty());
  m_scheduler.runPending();
  EXPECT_EQ(m_store.events().size(), 1u);
  EXPECT_EQ(m_activityChanged, 1);

  send(BrokerEnvelope::Kind::event, R"({"hook_event_name":"StatusLine","session_id":"s"})");
  ASSERT_EQ(m_limits.size(), 1u);
  EXPECT_EQ(m_activityChanged, 1) << "a status line is no activity";
}

TEST_F(HookRequestsTest, AnEventsPayloadMovesIntoTheStoreUncopied) {
  // A Write tool's PostToolUse carries the whole file: the store is to hold that one buffer,
  // through the inbox and the hop to this thread (which must not copy a megabyte per hook).
  const auto largeEvent = [](const std::string& eventID) {
    JSONValue::Object input{{"file_path", "/home/u/site/big.txt"},
                            {"content", std::string(std::size_t(1) << 20, 'x')}};
    return BrokerEnvelope{1, BrokerEnvelope::Kind::event, "N",
                          JSONValue::Object{{"hook_event_name", "PostToolUse"},
                                            {"session_id", "s"},
                                            {"cwd", "/home/u/site"},
                                            {"tool_name", "Write"},
                                            {"zembrol_event_id", eventID},
                                            {"tool_input", JSONValue(std::move(input))}}};
  };
  const auto contentOf = [](const JSONValue& payload) {
    return payload.find("tool_input")->findString("content")->data();
  };
  const auto noReply = [](std::optional<BrokerEnvelope>) {};

  // Two in one slice of the inbox.
  BrokerEnvelope first = largeEvent("e1"), second = largeEvent("e2");
  const char* firstContent = contentOf(first.payload);
  const char* secondContent = contentOf(second.payload);
  m_hooks.receiver()(std::move(first), noReply, {});
  m_hooks.receiver()(std::move(second), noReply, {});
  m_scheduler.runPending();
  ASSERT_EQ(m_store.events().size(), 2u);
  EXPECT_EQ(contentOf(m_store.events()[0].payload), firstContent);
  EXPECT_EQ(contentOf(m_store.events()[1].payload), secondContent);
  EXPECT_EQ(m_activityChanged, 2) << "both were read for the activity before they moved on";
}

// --- sessions whose agent process exits -----------------------------------------------------

// A copy of cat under `name` stands in for an agent process (or, under another name, for any
// process): it runs until its input closes (wait()) or it is killed.
std::unique_ptr<testing::ChildProcess> startProgram(const testing::TempDir& dir,
                                                    const std::string& name) {
  const auto program = dir.path() / name;
  if (!std::filesystem::exists(program)) {
    std::filesystem::copy_file("/bin/cat", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  return std::make_unique<testing::ChildProcess>(program.string(), std::vector<std::string>{});
}

std::string hookEvent(const std::string& event, const std::string& session,
                      std::optional<pid_t> pid, const std::string& provider = "claude") {
  std::string payload = R"({"hook_event_name":")" + event + R"(","session_id":")" + session +
                        R"(","cwd":"/home/u/site","zembrol_provider":")" + provider + R"(")";
  if (pid) payload += R"(,"zembrol_pid":)" + std::to_string(*pid);
  return payload + "}";
}

class AgentExitTest : public HookRequestsTest {
 protected:
  std::set<std::string> listed() {
    std::set<std::string> sessions;
    for (const auto& row : m_activity.sessions(m_clock.now(), {})) sessions.insert(row.sessionID);
    return sessions;
  }
  bool unlisted(const std::string& session) {
    return m_scheduler.runPendingUntil([&] { return !listed().contains(session); });
  }

  testing::TempDir m_dir;
};

TEST_F(AgentExitTest, ASessionWhoseAgentExitsEndsAsItsSessionEndWould) {
  struct Case {
    std::string provider;
    bool killed;
  };
  for (const Case& c : {Case{"claude", false}, Case{"claude", true}, Case{"codex", false}}) {
    const std::string session = c.provider + (c.killed ? "-killed" : "-exited");
    SCOPED_TRACE(session);
    auto agent = startProgram(m_dir, c.provider);
    send(BrokerEnvelope::Kind::event, hookEvent("SessionStart", session, agent->pid(), c.provider));
    send(BrokerEnvelope::Kind::event,
         hookEvent("UserPromptSubmit", session, agent->pid(), c.provider));
    auto waiting = send(BrokerEnvelope::Kind::request,
                        R"({"hook_event_name":"PermissionRequest","session_id":")" + session +
                            R"(","tool_name":"Bash","tool_use_id":")" + session +
                            R"(","tool_input":{"command":"make"},"zembrol_provider":")" +
                            c.provider + R"("})");
    ASSERT_TRUE(listed().contains(session));
    EXPECT_EQ(m_hooks.agentExits().size(), 1u) << "one watch for the session";
    const int activityBefore = m_activityChanged;

    if (c.killed) agent->kill(SIGKILL);
    agent->wait();
    ASSERT_TRUE(unlisted(session));
    EXPECT_TRUE(m_activity.entries().empty());
    EXPECT_EQ(m_activityChanged, activityBefore + 1);
    EXPECT_EQ(m_hooks.agentExits().size(), 0u);
    if (c.provider == "claude") {
      // Nobody is left to read an answer: the request goes, and its helper hears it.
      ASSERT_TRUE(m_scheduler.runPendingUntil([&] { return waiting->answered; }));
      EXPECT_EQ(request("claude:" + session)->state, AgentRequestState::withdrawn);
    } else {
      m_router.resolve("codex-hook:" + session, AgentDecision::deny());
      m_scheduler.runPending();
    }

    // A run's last turn end, arriving after the exit, does not bring the session back.
    send(BrokerEnvelope::Kind::event, hookEvent("Stop", session, std::nullopt, c.provider));
    EXPECT_FALSE(listed().contains(session));
  }
}

TEST_F(AgentExitTest, AProcessThatIsNoAgentEndsNothing) {
  // The payload names a process that runs no agent, nor does any process above it: its exit
  // ends nothing, while another session's agent exiting still ends that one.
  auto other = startProgram(m_dir, "sleeper");
  auto claude = startProgram(m_dir, "claude");
  send(BrokerEnvelope::Kind::event, hookEvent("UserPromptSubmit", "plain", other->pid()));
  send(BrokerEnvelope::Kind::event, hookEvent("UserPromptSubmit", "gone", 0));
  send(BrokerEnvelope::Kind::event, hookEvent("UserPromptSubmit", "agent", claude->pid()));
  EXPECT_EQ(m_hooks.agentExits().size(), 1u);

  // A later event naming no agent leaves the session's watch as it was.
  send(BrokerEnvelope::Kind::event, hookEvent("PreToolUse", "agent", other->pid()));
  EXPECT_EQ(m_hooks.agentExits().watchedProcess(AgentProvider::claudeCode, "agent"), claude->pid());

  other->wait();
  claude->wait();
  ASSERT_TRUE(unlisted("agent"));
  EXPECT_EQ(listed(), (std::set<std::string>{"plain", "gone"}));
}

TEST_F(AgentExitTest, ASessionEndReleasesTheWatch) {
  auto claude = startProgram(m_dir, "claude");
  auto witness = startProgram(m_dir, "claude");
  send(BrokerEnvelope::Kind::event, hookEvent("SessionStart", "s", claude->pid()));
  send(BrokerEnvelope::Kind::event, hookEvent("SessionStart", "w", witness->pid()));
  EXPECT_EQ(m_hooks.agentExits().size(), 2u);
  send(BrokerEnvelope::Kind::event, hookEvent("SessionEnd", "s", claude->pid()));
  EXPECT_EQ(m_hooks.agentExits().size(), 1u);
  EXPECT_FALSE(m_hooks.agentExits().watchedProcess(AgentProvider::claudeCode, "s"));

  // Resumed elsewhere, with no process to watch: the old process's exit leaves it alone.
  send(BrokerEnvelope::Kind::event, hookEvent("UserPromptSubmit", "s", std::nullopt));
  claude->wait();
  witness->wait();
  ASSERT_TRUE(unlisted("w"));
  EXPECT_EQ(listed(), std::set<std::string>{"s"});
}

TEST_F(AgentExitTest, EventsThatCameThroughTheInboxWatchTheirAgentToo) {
  auto claude = startProgram(m_dir, "claude");
  const auto noReply = [](std::optional<BrokerEnvelope>) {};
  m_hooks.receiver()({1, BrokerEnvelope::Kind::event, "N",
                      *JSONValue::parse(hookEvent("UserPromptSubmit", "q", claude->pid()))},
                     noReply, {});
  ASSERT_TRUE(m_scheduler.runPendingUntil([&] { return listed().contains("q"); }));
  EXPECT_EQ(m_hooks.agentExits().size(), 1u);
  claude->wait();
  ASSERT_TRUE(unlisted("q"));
}

}  // namespace
}  // namespace zembrol
