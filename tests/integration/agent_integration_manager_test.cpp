// The integration manager on the hook path: unit-level through its hook receiver, and end to end
// in-process with a real broker and the real hook helper in a temporary HOME.

#include "integration/agent_integration_manager.h"

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>

#include "integration/agent_connections.h"
#include "integration/claude_hook_adapter.h"
#include "integration/hook_protocol.h"
#include "support/child_process.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ProcessResult;

// Reads the whole fixture as text and parses it. A file that cannot be opened reads as empty text,
// which is no JSON either, so a missing and a malformed fixture both end in the exception that
// names it.
JSONValue fixture(const std::string& name) {
  std::ifstream file(std::string(ZEMBROL_FIXTURES_DIR) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  auto value = JSONValue::parse(text.str());
  if (!value) throw std::runtime_error("bad fixture " + name);
  return *value;
}

// Works on its own copy, so the caller's value stays as it was. Members are replaced or added at
// the top level without merging: a nested object given here takes the place of the whole old one.
// The value must be a JSON object, since asObject() is dereferenced unchecked.
JSONValue withMembers(JSONValue value, const JSONValue::Object& members) {
  for (const auto& [key, member] : members) (*value.asObject())[key] = member;
  return value;
}

// Builds on a fixture but sets the session and a transcript path that does not exist, and drops
// the fixture's zembrol_pid so that the request does not carry a recorded process. The tool use id
// becomes part of the store's id: "toolu_0" is later looked up as "claude:toolu_0". An empty one
// leaves the fixture's member untouched.
JSONValue bashRequest(const std::string& session = "s1", const std::string& toolUseID = "") {
  JSONValue payload = fixture("claude_permission_request_bash_real.json");
  payload = withMembers(payload, {{"session_id", session}, {"transcript_path", "/nonexistent"}});
  payload.asObject()->erase("zembrol_pid");
  if (!toolUseID.empty()) (*payload.asObject())["tool_use_id"] = toolUseID;
  return payload;
}

// The two questions differ on purpose: the first has a header and takes one option, the second has
// no header and takes several, so titles and request types can be told apart. The session is
// pasted into the JSON text unescaped, so it must hold no quotes or backslashes.
JSONValue twoQuestions(const std::string& session = "s1") {
  return *JSONValue::parse(R"({"hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion",
    "session_id":")" + session +
                           R"(","cwd":"/home/user/site","tool_use_id":"toolu_9",
    "tool_input":{"questions":[
      {"question":"Which runner?","header":"Runner","options":[{"label":"Vitest"},{"label":"Jest"}]},
      {"question":"Which style?","options":[{"label":"Tabs"},{"label":"Spaces"}],"multiSelect":true}]}})");
}

// The nonce comes back in the reply, so a test that sends several envelopes gives them different
// ones and can check that each answer belongs to its own question.
BrokerEnvelope envelope(BrokerEnvelope::Kind kind, JSONValue payload, std::string nonce = "N") {
  return {1, kind, std::move(nonce), std::move(payload)};
}

// A manager on a manual clock and scheduler; nothing happens until the test pumps.
class ManagerTest : public ::testing::Test {
 protected:
  // The scheduler is built on the clock, which works because m_clock is declared before
  // m_scheduler and members are constructed in that order.
  ManagerTest() : m_scheduler(m_clock) {}

  // Every path leads into the temporary home and no system directories are searched, so agents
  // installed on the machine running the test do not change the result. Each call gives a new set
  // on the same scheduler, clock and folder, so a second manager made from it competes for the
  // same broker socket.
  AgentIntegrationManager::Services services() {
    AgentIntegrationManager::Services s;
    s.scheduler = &m_scheduler;
    s.clock = &m_clock;
    s.broker.applicationSupportDirectory = (m_home.path() / ".local/share").string();
    s.agentSearch.home = m_home.str();
    s.agentSearch.systemDirectories = {};
    s.loginShell.shell = "/bin/true";  // the login shell finds nothing here
    s.homeDirectory = m_home.str();
    return s;
  }
  // The manager is made on first use, so a test can put files into the home before it exists.
  // Tests that count notifications call this once before they note the counter, which keeps
  // anything reported during construction out of the difference.
  AgentIntegrationManager& manager() {
    if (!m_manager) {
      AgentIntegrationManager::Hooks hooks;
      hooks.requestsChanged = [this] { ++m_requestsChanged; };
      hooks.activityChanged = [this] { ++m_activityChanged; };
      m_manager = std::make_unique<AgentIntegrationManager>(services(), std::move(hooks));
    }
    return *m_manager;
  }

  // Hands an envelope to the manager as the broker does, lets this thread take it, and keeps
  // what it answers.
  struct Answer {
    // Stays false while a request waits for its decision. It is kept apart from the reply because
    // an answer may itself be empty, as when the helper has hung up.
    bool answered = false;
    std::optional<BrokerEnvelope> reply;
  };
  // Calls the receiver directly, with no socket between, then runs the posted work once. An event
  // is therefore handled when this returns, while a permission request usually is still
  // unanswered. The answer is shared with the callback because the reply may come long after this
  // function has returned.
  std::shared_ptr<Answer> send(BrokerEnvelope e, CancellationToken cancelled = {}) {
    auto answer = std::make_shared<Answer>();
    manager().hookReceiver()(
        std::move(e),
        [answer](std::optional<BrokerEnvelope> reply) {
          // The reply callback must run at most once per envelope: deadline, decision, hang-up and
          // withdrawal can all end the same request, and just one of them may answer it.
          EXPECT_FALSE(answer->answered) << "answered twice";
          answer->answered = true;
          answer->reply = std::move(reply);
        },
        std::move(cancelled));
    pump();
    return answer;
  }

  // A `claude` in ~/.local/bin that reports version 2.1.348.
  void installFakeClaude() {
    const auto bin = m_home.path() / ".local/bin";
    std::filesystem::create_directories(bin);
    // The stream is a temporary that closes at the end of this statement. The script must be
    // closed before it is started, since Linux can refuse to execute a file that is still open for
    // writing.
    std::ofstream(bin / "claude") << "#!/bin/sh\necho '2.1.348 (Claude Code)'\n";
    ::chmod((bin / "claude").c_str(), 0755);
  }

  void pump() { m_scheduler.runPending(); }
  // Returns whether the predicate held in time. Some tests pass one that is never true with a
  // short timeout, which gives late results a chance to arrive before the test checks that nothing
  // changed.
  template <class Predicate>
  bool pumpUntil(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
    return m_scheduler.runPendingUntil(predicate, timeout);
  }

  // Gives null for an unknown id, which tests use to wait for a request to appear. The pointer
  // leads to the store's entry and is no copy, so it does not preserve how the request looked
  // earlier.
  const NormalizedAgentRequest* request(const std::string& id) {
    for (const auto& r : manager().store().requests()) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  // An unknown id gives failed with notSent, a pair that no comparison here expects, so a lost
  // request shows up as a mismatch and not as a null dereference.
  std::pair<AgentRequestState, DecisionDeliveryState> stateOf(const std::string& id) {
    const auto* r = request(id);
    return r ? std::pair{r->state, r->deliveryStatus}
             : std::pair{AgentRequestState::failed, DecisionDeliveryState::notSent};
  }

  // The real helper, run as an agent's hook does, while the test keeps pumping.
  std::future<ProcessResult> runHelper(const JSONValue& payload,
                                       std::vector<std::string> arguments = {"--provider",
                                                                             "claude"},
                                       pid_t* pid = nullptr) {
    // The child is shared by m_children and the waiting thread, so it lives as long as either
    // needs it. XDG_DATA_HOME names the same folder as the broker's applicationSupportDirectory,
    // which is how the helper finds this test's socket.
    auto child = std::make_shared<ChildProcess>(
        ZEMBROL_HOOK_HELPER, arguments,
        std::map<std::string, std::optional<std::string>>{
            {"XDG_DATA_HOME", (m_home.path() / ".local/share").string()}});
    if (pid) *pid = child->pid();
    child->setInput(payload.dump());
    m_children.push_back(child);
    // The wait runs on a thread of its own because the helper may be waiting for an answer that
    // only the test's thread can produce by pumping. A future from std::async also waits in its
    // destructor, so a test that drops it still stays until the helper has ended or the 30 seconds
    // are over.
    return std::async(std::launch::async, [child] { return child->wait(30s); });
  }
  // Collects a helper's result while the manager's work keeps running. Calling get() straight away
  // would leave both sides waiting: the helper for its decision, and this thread for the helper.
  template <class T>
  T pumpFor(std::future<T>& result) {
    EXPECT_TRUE(pumpUntil([&] { return result.wait_for(0s) == std::future_status::ready; }));
    return result.get();
  }

  testing::TempDir m_home;
  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler;
  // Declared after the home, the clock and the scheduler, so it is destroyed before them: it holds
  // pointers to the last two.
  std::unique_ptr<AgentIntegrationManager> m_manager;
  std::vector<std::shared_ptr<ChildProcess>> m_children;
  int m_requestsChanged = 0;
  int m_activityChanged = 0;
};

// Compared byte for byte, so the members stand in the order in which they are serialized. The
// helper prints this text with a newline after it; the payload of a decision envelope has none.
const std::string kAllowOutput =
    R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";
const std::string kDenyOutput =
    R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied in Zembrol"},"hookEventName":"PermissionRequest"}})";

// Construction and reading the statuses must have no effect on the disk: the data folder does not
// exist until something is started. Stopping a manager that never started, even twice, must leave
// it usable, since the store is read afterwards.
TEST_F(ManagerTest, FreshManagerStartsNothing) {
  EXPECT_EQ(manager().claudeStatus(), IntegrationConnectionStatus::notDetected());
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::notDetected());
  EXPECT_EQ(manager().codexReadiness(), CodexReadiness::of(CodexReadiness::Kind::notInstalled));
  EXPECT_EQ(manager().brokerPath(), "");
  EXPECT_EQ(manager().lastActionMessage(), "");
  EXPECT_FALSE(std::filesystem::exists(m_home.path() / ".local/share"));
  manager().stop();
  manager().stop();
  pump();
  EXPECT_TRUE(manager().store().requests().empty());
}

// --- the whole road: real broker, real helper -------------------------------------------------

TEST_F(ManagerTest, DecisionsTravelBackToTheHelper) {
  manager().startBroker();
  ASSERT_TRUE(manager().brokerRunning());
  EXPECT_EQ(manager().brokerPath(),
            hookprotocol::brokerSocketPath((m_home.path() / ".local/share").string()));

  struct Case {
    AgentDecision decision;
    std::string output;
  };
  const std::vector<Case> cases = {{AgentDecision::allowOnce(), kAllowOutput + "\n"},
                                   {AgentDecision::deny(), kDenyOutput + "\n"}};
  // Each round is a complete exchange with a new helper. With i = 0 the tool use id is "toolu_0",
  // the request is stored as "claude:toolu_0" and the helper prints the allow output; i = 1 does
  // the same for deny, so an earlier answer cannot be mistaken for the later one.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "claude:toolu_" + std::to_string(i);
    auto helper = runHelper(bashRequest("s1", "toolu_" + std::to_string(i)));
    ASSERT_TRUE(pumpUntil([&] { return request(id) != nullptr; })) << "no pending request";
    const auto* pending = request(id);
    EXPECT_EQ(pending->state, AgentRequestState::pending);
    EXPECT_EQ(pending->requestType, AgentRequestType::bashCommand);
    EXPECT_EQ(pending->summary, "touch /home/user/project/zembrol-marker");
    EXPECT_NE(pending->risk, RequestRisk::unknown) << "classified by the store";

    manager().submit(cases[i].decision, id);
    // Submitting changes the state at once, before anything is pumped. The request becomes
    // answered later, once the exchange with the helper has been completed, so a card can show
    // that its answer is on the way.
    EXPECT_EQ(stateOf(id).first, AgentRequestState::answering);
    const ProcessResult result = pumpFor(helper);
    EXPECT_TRUE(result.exited && result.exitStatus == 0);
    EXPECT_EQ(result.out, cases[i].output);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(stateOf(id),
              std::pair(AgentRequestState::answered, DecisionDeliveryState::providerResolved));
  }
}

// A Codex hook waits in the helper like a Claude Code one: the decision must come back as the
// hook output Codex reads, never down the managed app-server's path.
TEST_F(ManagerTest, CodexHookDecisionsReachTheWaitingHelperAsHookOutput) {
  manager().startBroker();
  // Gives each case its own tool use id, so the requests stay apart in the store, and turns the
  // bash fixture into a question where asked by replacing both the tool's name and its input.
  const auto codexPayload = [](const std::string& toolUseID, bool question) {
    JSONValue payload = fixture("codex_permission_request_bash.json");
    (*payload.asObject())["tool_use_id"] = toolUseID;
    (*payload.asObject())["transcript_path"] = "/nonexistent";
    if (question) {
      (*payload.asObject())["tool_name"] = "AskUserQuestion";
      (*payload.asObject())["tool_input"] = *JSONValue::parse(
          R"({"questions":[{"question":"Which runner?","header":"Runner","options":[{"label":"Vitest"},{"label":"Jest"}]}]})");
    }
    return payload;
  };
  struct Case {
    const char* name;
    bool question;
    std::function<AgentDecision(const NormalizedAgentRequest&)> decide;
  };
  // The third case takes the first decision the request itself offers, since the answer to a
  // question depends on its options; allow and deny do not look at the request.
  const std::vector<Case> cases = {
      {"allow", false, [](const auto&) { return AgentDecision::allowOnce(); }},
      {"deny", false, [](const auto&) { return AgentDecision::deny(); }},
      {"answer", true, [](const auto& r) { return r.availableDecisions.front(); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string toolUseID = "call_" + std::to_string(i);
    const std::string id = "codex-hook:" + toolUseID;
    auto helper = runHelper(codexPayload(toolUseID, cases[i].question), {"--provider", "codex"});
    ASSERT_TRUE(pumpUntil([&] { return request(id) != nullptr; })) << "no pending request";
    // A copy, because the expected output is worked out from the request after submit() has
    // changed the one in the store.
    const NormalizedAgentRequest pending = *request(id);
    ASSERT_EQ(pending.origin, AgentRequestOrigin::codexHook);
    ASSERT_EQ(pending.provider, AgentProvider::codex);
    const AgentDecision decision = cases[i].decide(pending);
    // This checks the answer case alone: for i = 0 and i = 1 both sides are the same value.
    ASSERT_EQ(decision.kind(), i == 2 ? AgentDecision::Kind::answer : decision.kind());

    manager().submit(decision, id);
    const ProcessResult result = pumpFor(helper);
    EXPECT_TRUE(result.exited && result.exitStatus == 0);
    EXPECT_EQ(result.err, "");
    const auto printed = JSONValue::parse(result.out);
    ASSERT_TRUE(printed) << result.out;
    // The expected text comes from the Claude Code adapter, since both agents read the same form
    // of hook output. Allow and deny are also held against literal text below, so a change in the
    // adapter that alters both sides alike is still noticed.
    EXPECT_EQ(*printed, *ClaudeHookAdapter::hookDecisionOutput(decision, &pending));
    if (i == 0) {
      EXPECT_EQ(result.out, kAllowOutput + "\n");
    } else if (i == 1) {
      EXPECT_EQ(result.out, kDenyOutput + "\n");
    }
    EXPECT_EQ(stateOf(id),
              std::pair(AgentRequestState::answered, DecisionDeliveryState::providerResolved));
  }
  EXPECT_EQ(manager().codexClient(), nullptr) << "no app-server was involved";
}

// The main thread does nothing here until the test pumps, as when it is busy with something
// long: every hook still gets its receipt, or a request its acknowledgement, at once, and the
// work they bring is done, in order, once it runs.
TEST_F(ManagerTest, HooksAreAnsweredWhileTheMainThreadIsBusy) {
  manager().startBroker();
  const std::string socket = manager().brokerPath();
  const auto payload = [](const std::string& name, const std::string& session) {
    return R"({"hook_event_name":")" + name + R"(","session_id":")" + session + R"("})";
  };

  auto helper = runHelper(*JSONValue::parse(payload("SessionStart", "s1")));
  // Waits on the future without pumping, unlike pumpFor(). If the receipt depended on the main
  // thread, the helper would not get it here and the check would fail.
  ASSERT_EQ(helper.wait_for(30s), std::future_status::ready)
      << "the helper waited for the main thread";
  const ProcessResult started = helper.get();
  EXPECT_TRUE(started.exited && started.exitStatus == 0 && !started.timedOut);
  EXPECT_EQ(started.out + started.err, "");

  testing::UnixClient request(socket);
  std::string text =
      testing::envelopeText("request", "req", bashRequest("s1", "toolu_busy").dump());
  // Adds a member to the finished JSON text by inserting it before the last character, the closing
  // brace: {...} becomes {...,"acknowledge":true}. This relies on envelopeText() ending in that
  // brace with nothing after it.
  request.send(text.insert(text.size() - 1, R"(,"acknowledge":true)"));
  // Reads one line and not to the end: the connection stays open after the acknowledgement,
  // because the final answer comes over it later.
  EXPECT_EQ(request.readLine(), BrokerEnvelope::pendingReceipt("req").encode() + "\n");

  std::vector<std::unique_ptr<testing::UnixClient>> events;
  for (int i = 0; i < 40; ++i) {
    events.push_back(std::make_unique<testing::UnixClient>(socket));
    events.back()->send(testing::envelopeText("event", "e" + std::to_string(i),
                                              payload("PostToolUse", "s" + std::to_string(i))));
  }
  // Returns nothing because ASSERT_TRUE leaves the function with a plain return, which is allowed
  // in a void function only. The payloads alone are compared, as the nonces differ from one event
  // to the next.
  const auto receiptOf = [](testing::UnixClient& client) {
    const auto receipt = client.readToEnd();
    ASSERT_TRUE(receipt) << "no receipt without the main thread";
    EXPECT_EQ(BrokerEnvelope::decode(*receipt)->payload,
              BrokerEnvelope::acceptedReceipt("").payload);
  };
  // All forty receipts are read before Stop is sent. That puts the Stop behind the other events in
  // the queue and makes the check on the last event below dependable.
  for (auto& client : events) receiptOf(*client);
  testing::UnixClient stop(socket);
  stop.send(testing::envelopeText("event", "stop", payload("Stop", "s1")));
  receiptOf(stop);
  EXPECT_TRUE(manager().store().events().empty()) << "nothing ran on the main thread yet";
  EXPECT_TRUE(manager().store().requests().empty());

  // 42 is one SessionStart from the helper, forty PostToolUse events and one Stop. The permission
  // request is not among them; it is kept with the requests.
  ASSERT_TRUE(pumpUntil([&] { return manager().store().events().size() == 42u; }));
  EXPECT_EQ(manager().store().events().front().eventName, "SessionStart");
  EXPECT_EQ(manager().store().events().back().eventName, "Stop");
  // The request came before the session's Stop, which withdrew it in its turn.
  EXPECT_EQ(stateOf("claude:toolu_busy").first, AgentRequestState::withdrawn);
  ASSERT_TRUE(
      pumpUntil([&] { return !manager().pendingDecisions().isWaiting("claude:toolu_busy"); }));
  // Reading to the end works here because the broker closes the connection after its final answer.
  // The acknowledgement was already taken off by readLine(), so the fallback receipt is all that
  // remains.
  EXPECT_EQ(BrokerEnvelope::decode(request.readToEnd().value_or("")),
            BrokerEnvelope::fallbackReceipt("req"))
      << "withdrawn: its helper is released to ask for itself";
}

// Steps to both sides of the deadline: after 589 seconds the request is still pending, and one
// second more, 590 in all, ends it. The manual clock stands still while helpers run, so the real
// time they take does not shift this limit.
TEST_F(ManagerTest, UnansweredRequestEndsUncertainAndTheHelperIsSilent) {
  manager().startBroker();
  auto helper = runHelper(bashRequest("s1", "toolu_late"));
  ASSERT_TRUE(pumpUntil([&] { return request("claude:toolu_late") != nullptr; }));
  m_scheduler.advance(589s);
  EXPECT_EQ(stateOf("claude:toolu_late").first, AgentRequestState::pending);
  m_scheduler.advance(1s);
  const ProcessResult result = pumpFor(helper);
  EXPECT_TRUE(result.exited && result.exitStatus == 0);
  // Silence with exit status 0 matters: any printed decision would be taken as the user's, though
  // none was made.
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(stateOf("claude:toolu_late"),
            std::pair(AgentRequestState::uncertain, DecisionDeliveryState::uncertain));
}

// SIGKILL leaves the helper no chance to send anything, so the manager has to notice by itself
// that it has gone. The test first waits until the request is stored; killed earlier, the helper
// might never have delivered it.
TEST_F(ManagerTest, HelperKilledWhileParkedLeavesTheRequestWithdrawn) {
  manager().startBroker();
  pid_t pid = 0;
  auto helper = runHelper(bashRequest("s1", "toolu_kill"), {"--provider", "claude"}, &pid);
  ASSERT_TRUE(pumpUntil([&] { return request("claude:toolu_kill") != nullptr; }));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(pumpUntil(
      [&] { return stateOf("claude:toolu_kill").first == AgentRequestState::withdrawn; }, 3s));
  pumpFor(helper);
}

TEST_F(ManagerTest, StopReleasesParkedHelpersAndRemovesTheSocket) {
  manager().startBroker();
  // The path is read before stop(), so that the check on the removed file does not depend on what
  // brokerPath() gives for a stopped broker.
  const std::string socket = manager().brokerPath();
  auto helper = runHelper(bashRequest("s1", "toolu_stop"));
  ASSERT_TRUE(pumpUntil([&] { return request("claude:toolu_stop") != nullptr; }));
  manager().stop();
  EXPECT_FALSE(manager().brokerRunning());
  EXPECT_FALSE(std::filesystem::exists(socket));
  const ProcessResult result = pumpFor(helper);
  EXPECT_TRUE(result.exited && result.exitStatus == 0);
  EXPECT_EQ(result.out + result.err, "");
  // Ends uncertain, not withdrawn: the helper was still there, but it was released without a
  // decision and the user's choice is not known.
  EXPECT_EQ(stateOf("claude:toolu_stop").first, AgentRequestState::uncertain);
  manager().stop();  // harmless
  pump();
}

// Both managers use the same folder and so the same socket path. The second must fail without
// taking over or removing the first one's socket, which is proved by sending a request through the
// first afterwards. Both agents' statuses show the failure, as they depend on the same broker.
TEST_F(ManagerTest, SecondInstanceIsDegradedWhileTheFirstKeepsServing) {
  manager().startBroker();
  AgentIntegrationManager second(services());
  second.startBroker();
  const auto expected = IntegrationConnectionStatus::degraded(
      "Local broker failed: Another Zembrol is already running and owns the agent socket");
  EXPECT_EQ(second.claudeStatus(), expected);
  EXPECT_EQ(second.codexStatus(), expected);
  EXPECT_FALSE(second.brokerRunning());

  auto helper = runHelper(bashRequest("s1", "toolu_first"));
  ASSERT_TRUE(pumpUntil([&] { return request("claude:toolu_first") != nullptr; }));
  manager().submit(AgentDecision::allowOnce(), "claude:toolu_first");
  EXPECT_EQ(pumpFor(helper).out, kAllowOutput + "\n");
}

TEST_F(ManagerTest, ABrokerThatStopsServingOnItsOwnDegradesBothStatuses) {
  // Atomic because the test sets it while the broker may be reading it from its own thread. It is
  // declared before the manager whose poll function refers to it, so it outlives that manager.
  std::atomic<bool> failPoll = false;
  AgentIntegrationManager::Services s = services();
  s.broker.poll = [&failPoll](pollfd* fds, unsigned long count, int timeout) {
    if (failPoll) {
      errno = EINVAL;
      return -1;
    }
    return ::poll(fds, count, timeout);
  };
  AgentIntegrationManager failing(std::move(s));
  failing.startBroker();
  ASSERT_TRUE(failing.brokerRunning());
  // Set once the broker is running, so the start itself succeeds and the failure comes while it
  // serves.
  failPoll = true;
  // The accept loop wakes for a connection and finds poll failing.
  const auto helper = runHelper(bashRequest("s1", "toolu_lost"));
  // rfind with position 0 matches at the very start or not at all, so it tests for a prefix. The
  // rest of the message is left open.
  const auto brokerFailure = [](const IntegrationConnectionStatus& status) {
    return status.kind() == IntegrationConnectionStatus::Kind::degraded && status.text() &&
           status.text()->rfind("Local broker failed: accept(", 0) == 0;
  };
  // Agent detection reports statuses of its own at its own time; the failure outweighs them.
  EXPECT_TRUE(pumpUntil([&] {
    return brokerFailure(failing.claudeStatus()) && brokerFailure(failing.codexStatus());
  }));
  // Stops the broker before the helper's future goes out of scope, since that future's destructor
  // waits for the helper to end.
  failing.stop();
  pump();
}

// --- envelopes, one at a time -------------------------------------------------------------------

TEST_F(ManagerTest, ReceiptsForEverythingThatIsNotAPermissionRequest) {
  const auto accepted = [](const std::string& nonce) {
    return BrokerEnvelope::acceptedReceipt(nonce);
  };
  EXPECT_EQ(send(envelope(BrokerEnvelope::Kind::handshake, nullptr, "hs"))->reply, accepted("hs"));
  EXPECT_EQ(send(envelope(BrokerEnvelope::Kind::receipt, nullptr, "r"))->reply, accepted("r"));
  EXPECT_EQ(send(envelope(BrokerEnvelope::Kind::event, JSONValue("text"), "e"))->reply,
            accepted("e"));
  const auto preToolUse =
      send(envelope(BrokerEnvelope::Kind::request, fixture("claude_pre_tool_use_bash.json"), "q"));
  EXPECT_EQ(preToolUse->reply, accepted("q"));
  EXPECT_TRUE(manager().store().requests().empty());
}

// One event must be recorded, mark its session as working and notify exactly once. The project is
// the last part of the working directory: "/home/user/site" gives "site".
TEST_F(ManagerTest, EventsAreRecordedAndReachLiveActivity) {
  manager();
  const int activityBefore = m_activityChanged;
  const auto answer = send(envelope(BrokerEnvelope::Kind::event,
                                    *JSONValue::parse(R"({"hook_event_name":"UserPromptSubmit",
                                      "session_id":"s9","cwd":"/home/user/site"})")));
  EXPECT_EQ(answer->reply, BrokerEnvelope::acceptedReceipt("N"));
  ASSERT_EQ(manager().store().events().size(), 1u);
  EXPECT_EQ(manager().store().events()[0].eventName, "UserPromptSubmit");
  EXPECT_EQ(m_activityChanged - activityBefore, 1);
  ASSERT_EQ(manager().liveActivity().entries().size(), 1u);
  const auto& entry = manager().liveActivity().entries().begin()->second;
  EXPECT_TRUE(entry.working);
  EXPECT_EQ(entry.project, "site");
}

// A `claude -p` run sends no SessionEnd: its session leaves the list when its process exits.
TEST_F(ManagerTest, ARunsSessionLeavesTheListWhenItsAgentExits) {
  manager().startBroker();
  ASSERT_TRUE(manager().brokerRunning());
  // Stands in for the agent: each hook goes through a shell to the helper, as the agent runs
  // it, then the run waits until its input closes.
  const auto agent = m_home.path() / "bin/claude";
  std::filesystem::create_directories(agent.parent_path());
  // Inside the script, $0 of the inner shell is the helper. The "; true" after it keeps that shell
  // from replacing itself with its last command, so a shell really stands between agent and
  // helper. "read" fails when the input closes, and "|| true" turns that into exit status 0, which
  // the test expects.
  std::ofstream(agent) << R"(#!/bin/sh
helper="$1"; shift
for payload in "$@"; do
  printf '%s' "$payload" | sh -c '"$0" --provider claude; true' "$helper"
done
read line || true
)";
  ::chmod(agent.c_str(), 0755);
  const auto event = [](const std::string& name) {
    return R"({"hook_event_name":")" + name + R"(","session_id":"p1","cwd":"/home/user/site"})";
  };
  ChildProcess run(agent.string(), {ZEMBROL_HOOK_HELPER, event("UserPromptSubmit"), event("Stop")},
                   {{"XDG_DATA_HOME", (m_home.path() / ".local/share").string()}});
  const auto rows = [&] { return manager().liveActivity().sessions(m_clock.now(), {}); };
  // Waits for both events, since the row is idle only after Stop has followed UserPromptSubmit.
  // The run is still alive at this point, blocked on its input, so the row cannot have gone yet.
  ASSERT_TRUE(pumpUntil([&] { return manager().store().events().size() == 2; }));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].sessionID, "p1");
  EXPECT_EQ(rows()[0].project, "site");
  EXPECT_EQ(rows()[0].state, LiveActivityTracker::SessionSnapshot::State::idle);

  const int activityBefore = m_activityChanged;
  // Closing the input ends the run. No further hook is sent, so the row can disappear only because
  // the exit of the process was noticed, and that must notify exactly once.
  const ProcessResult result = run.wait();
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  ASSERT_TRUE(pumpUntil([&] { return rows().empty(); })) << "the ended run is still listed";
  EXPECT_EQ(m_activityChanged - activityBefore, 1);
}

TEST_F(ManagerTest, StatusLineSetsAndClearsClaudeLimits) {
  manager();
  const int activityBefore = m_activityChanged;
  // The limit resets an hour after the manual clock's present, not the machine's, so the window is
  // still to come from the manager's point of view.
  const double resetsAt =
      std::chrono::duration<double>(m_clock.now().time_since_epoch()).count() + 3600;
  // The text passed in is placed straight after the session, so it must start with a comma or be
  // empty. Empty gives a status line without rate_limits, the form that clears the limits below.
  const auto statusLine = [&](const std::string& rateLimits) {
    return *JSONValue::parse(R"({"hook_event_name":"StatusLine","session_id":"s1")" + rateLimits +
                             "}");
  };
  send(envelope(BrokerEnvelope::Kind::event,
                statusLine(R"(,"rate_limits":{"five_hour":{"used_percentage":42,"resets_at":)" +
                           std::to_string(static_cast<long long>(resetsAt)) + "}}")));
  ASSERT_TRUE(manager().claudeLimits());
  EXPECT_EQ(manager().claudeLimits()->windows.size(), 1u);
  m_clock.advance(1s);  // event ids carry the time they were received
  send(envelope(BrokerEnvelope::Kind::event, statusLine("")));
  EXPECT_FALSE(manager().claudeLimits());
  EXPECT_EQ(manager().store().events().size(), 2u) << "status lines are recorded like any event";
  EXPECT_EQ(m_activityChanged - activityBefore, 0) << "status lines do not reach live activity";
}

// Three waiting requests separate the two conditions: "a" shares both session and provider with
// the Claude Code Stop, "b" differs in session, and "c" differs in provider though its session is
// also s1. Only "a" may be withdrawn, and its helper then gets the fallback receipt.
TEST_F(ManagerTest, ClaudeStopWithdrawsTheSessionsRequestsButCodexStopDoesNot) {
  const auto first = send(envelope(BrokerEnvelope::Kind::request, bashRequest("s1", "a"), "n1"));
  const auto other = send(envelope(BrokerEnvelope::Kind::request, bashRequest("s2", "b"), "n2"));
  const auto codex =
      send(envelope(BrokerEnvelope::Kind::request,
                    withMembers(bashRequest("s1", "c"), {{"zembrol_provider", "codex"}}), "n3"));
  ASSERT_EQ(manager().store().actionableRequests().size(), 3u);

  send(envelope(BrokerEnvelope::Kind::event,
                *JSONValue::parse(
                    R"({"hook_event_name":"Stop","session_id":"s1","zembrol_provider":"codex"})")));
  pump();
  EXPECT_EQ(manager().store().actionableRequests().size(), 3u) << "a Codex Stop withdraws nothing";

  send(envelope(BrokerEnvelope::Kind::event,
                *JSONValue::parse(R"({"hook_event_name":"Stop","session_id":"s1"})")));
  pump();
  EXPECT_EQ(stateOf("claude:a").first, AgentRequestState::withdrawn);
  EXPECT_EQ(first->reply, BrokerEnvelope::fallbackReceipt("n1"));
  EXPECT_FALSE(other->answered) << "another session's request waits on";
  EXPECT_FALSE(codex->answered) << "Codex requests are not Claude Code's turn";
  // Whatever the router hands back afterwards, a withdrawn request stays withdrawn.
  manager().pendingDecisions().resolve("claude:a", AgentDecision::allowOnce());
  pump();
  EXPECT_EQ(stateOf("claude:a").first, AgentRequestState::withdrawn);
}

// A finished AskUserQuestion means that the question was settled in the agent, so the waiting card
// is out of date. A finished Bash says nothing about it, and neither event withdraws the bash
// request of the same session.
TEST_F(ManagerTest, FinishedQuestionToolWithdrawsOnlyQuestionRequests) {
  const auto bash = send(envelope(BrokerEnvelope::Kind::request, bashRequest("s1", "cmd"), "n1"));
  JSONValue single = fixture("claude_permission_request_ask_user_question.json");
  single = withMembers(single, {{"session_id", "s1"}, {"tool_use_id", "ask"}});
  const auto question = send(envelope(BrokerEnvelope::Kind::request, single, "n2"));
  ASSERT_EQ(request("claude:ask")->requestType, AgentRequestType::singleChoice);

  send(envelope(BrokerEnvelope::Kind::event,
                *JSONValue::parse(
                    R"({"hook_event_name":"PostToolUse","session_id":"s1","tool_name":"Bash"})")));
  pump();
  EXPECT_EQ(manager().store().actionableRequests().size(), 2u);

  send(envelope(
      BrokerEnvelope::Kind::event,
      *JSONValue::parse(
          R"({"hook_event_name":"PostToolUse","session_id":"s1","tool_name":"AskUserQuestion"})")));
  pump();
  EXPECT_EQ(stateOf("claude:ask").first, AgentRequestState::withdrawn);
  EXPECT_EQ(stateOf("claude:cmd").first, AgentRequestState::pending);
  EXPECT_EQ(question->reply, BrokerEnvelope::fallbackReceipt("n2"));
  EXPECT_FALSE(bash->answered);
}

// Opening the request in the agent has no hook output to print. The helper gets the fallback
// receipt, and the state must be uncertain, since nothing was decided here.
TEST_F(ManagerTest, DecisionWithoutHookOutputEndsUncertain) {
  JSONValue payload = bashRequest("s1", "sess");
  const auto answer = send(envelope(BrokerEnvelope::Kind::request, payload, "n"));
  AgentDecision openInAgent = AgentDecision::openInAgent();
  manager().submit(openInAgent, "claude:sess");
  pump();
  EXPECT_EQ(answer->reply, BrokerEnvelope::fallbackReceipt("n"));
  EXPECT_EQ(stateOf("claude:sess"),
            std::pair(AgentRequestState::uncertain, DecisionDeliveryState::uncertain));
}

// The order is the point: the decision is submitted, then the helper hangs up, and only then does
// the posted work run. The decision can no longer reach anyone, so the answer is empty and the
// request ends withdrawn; calling it answered would report a delivery that did not happen.
TEST_F(ManagerTest, DecisionArrivingAsTheHelperHangsUpIsNotRecordedAsAnswered) {
  CancellationSource hangUp;
  const auto answer =
      send(envelope(BrokerEnvelope::Kind::request, bashRequest("s1", "race"), "n"), hangUp.token());
  manager().submit(AgentDecision::allowOnce(), "claude:race");
  hangUp.cancel();  // before the main thread gets to the decision
  pump();
  ASSERT_TRUE(answer->answered);
  EXPECT_EQ(answer->reply, std::nullopt);
  EXPECT_EQ(stateOf("claude:race").first, AgentRequestState::withdrawn);
}

// Covers the decisions that must not go out: one the request does not offer marks it as failed,
// one for an unknown id creates no entry, and a second one for the same request is ignored, both
// while the first is on its way and after it has been delivered.
TEST_F(ManagerTest, SubmitRefusedByTheStore) {
  send(envelope(BrokerEnvelope::Kind::request, bashRequest("s1", "offer"), "n"));
  manager().submit(AgentDecision::allowForSession(), "claude:offer");  // not offered
  EXPECT_EQ(stateOf("claude:offer"),
            std::pair(AgentRequestState::failed, DecisionDeliveryState::failed));
  manager().submit(AgentDecision::allowOnce(), "claude:nobody");  // unknown: nothing to mark
  EXPECT_EQ(manager().store().requests().size(), 1u);

  // A second decision (a double click, the phone and the desk at once) changes nothing.
  const auto answer =
      send(envelope(BrokerEnvelope::Kind::request, bashRequest("s1", "twice"), "t"));
  manager().submit(AgentDecision::allowOnce(), "claude:twice");
  manager().submit(AgentDecision::deny(), "claude:twice");
  pump();
  // The first decision wins: the reply is allow although deny was submitted before the main thread
  // had run.
  EXPECT_EQ(answer->reply->payload.dump(), kAllowOutput);
  EXPECT_EQ(stateOf("claude:twice"),
            std::pair(AgentRequestState::answered, DecisionDeliveryState::providerResolved));
  manager().submit(AgentDecision::deny(), "claude:twice");
  EXPECT_EQ(stateOf("claude:twice"),
            std::pair(AgentRequestState::answered, DecisionDeliveryState::providerResolved));
}

// --- question groups ----------------------------------------------------------------------------

TEST_F(ManagerTest, QuestionGroupBecomesOneRequestPerQuestion) {
  const auto answer = send(envelope(BrokerEnvelope::Kind::request, twoQuestions(), "g"));
  const auto* first = request("claude:toolu_9:q1");
  const auto* second = request("claude:toolu_9:q2");
  ASSERT_TRUE(first && second);
  // The title is the question's header with its place in the group. The second question has no
  // header, so its title falls back to the word "Question" with the place.
  EXPECT_EQ(first->title, "Runner (1/2)");
  EXPECT_EQ(second->title, "Question 2/2");
  EXPECT_EQ(first->summary, "Which runner?");
  EXPECT_EQ(first->origin, AgentRequestOrigin::claudeHook);
  EXPECT_EQ(first->requestType, AgentRequestType::singleChoice);
  EXPECT_EQ(second->requestType, AgentRequestType::multipleChoice);

  const auto pick = [](const NormalizedAgentRequest& r, std::size_t i) {
    return r.availableDecisions.at(i);
  };
  // The multi-select question, answered with both of its options as the card sends them.
  manager().submit(AgentDecision::answer(
                       {{"Which style?", *JSONValue::parse(R"({"answers":["Tabs","Spaces"]})")}}),
                   "claude:toolu_9:q2");
  pump();
  EXPECT_FALSE(answer->answered) << "the group waits for every question";
  manager().submit(pick(*first, 0), "claude:toolu_9:q1");  // "Vitest"
  pump();
  ASSERT_TRUE(answer->answered && answer->reply);
  EXPECT_EQ(answer->reply->kind, BrokerEnvelope::Kind::decision);
  const JSONValue& decision = *answer->reply->payload.find("hookSpecificOutput")->find("decision");
  EXPECT_EQ(*decision.find("behavior"), JSONValue("allow"));
  EXPECT_EQ(*decision.find("updatedInput")->find("questions"),
            *twoQuestions().find("tool_input")->find("questions"))
      << "questions go back exactly as received";
  // Answers are keyed by the question's text. The two options of the multiple choice are joined
  // into one string, "Tabs, Spaces", while the single choice is passed on as its label.
  EXPECT_EQ(*decision.find("updatedInput")->find("answers"),
            *JSONValue::parse(R"({"Which runner?":"Vitest","Which style?":"Tabs, Spaces"})"));
  EXPECT_EQ(stateOf("claude:toolu_9:q1").first, AgentRequestState::answered);
  EXPECT_EQ(stateOf("claude:toolu_9:q2").first, AgentRequestState::answered);

  // More questions than any agent asks at once make no group: one request, answered in the agent.
  JSONValue flood = withMembers(twoQuestions(), {{"tool_use_id", "toolu_flood"}});
  // The copies are gathered in a separate array before the questions are replaced, because they
  // are taken from the list being replaced.
  JSONValue::Array many;
  for (int i = 0; i < 17; ++i)
    many.push_back((*flood.find("tool_input")->find("questions")->asArray())[0]);
  (*(*flood.asObject())["tool_input"].asObject())["questions"] = many;
  send(envelope(BrokerEnvelope::Kind::request, flood, "f"));
  EXPECT_FALSE(request("claude:toolu_flood:q1"));
  ASSERT_TRUE(request("claude:toolu_flood"));
  // Without a group there is no way to give the answers here, so the request offers just a denial
  // or opening it in the agent.
  EXPECT_EQ(request("claude:toolu_flood")->availableDecisions,
            (std::vector<AgentDecision>{AgentDecision::deny(), AgentDecision::openInAgent()}));
}

// One skipped question denies the whole group, even though the other has an answer: the tool
// cannot be given half of its answers. The message says "Skipped" where a plain denial says
// "Denied", and the skipped question still counts as answered, because the denial was delivered.
TEST_F(ManagerTest, QuestionGroupWithASkippedQuestionIsDenied) {
  const auto answer = send(envelope(BrokerEnvelope::Kind::request, twoQuestions(), "g"));
  manager().submit(request("claude:toolu_9:q1")->availableDecisions.at(0), "claude:toolu_9:q1");
  manager().submit(AgentDecision::cancel(), "claude:toolu_9:q2");
  pump();
  ASSERT_TRUE(answer->reply);
  EXPECT_EQ(
      answer->reply->payload.dump(),
      R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Skipped in Zembrol"},"hookEventName":"PermissionRequest"}})");
  EXPECT_EQ(stateOf("claude:toolu_9:q2").first, AgentRequestState::answered);
}

// The first question is decided and the second left open. At 590 seconds the group is released
// without a decision: the decided question keeps its answered state, and the open one becomes
// uncertain.
TEST_F(ManagerTest, QuestionGroupTimesOutOrHangsUp) {
  const auto timedOut = send(envelope(BrokerEnvelope::Kind::request, twoQuestions("s1"), "t"));
  manager().submit(request("claude:toolu_9:q1")->availableDecisions.at(0), "claude:toolu_9:q1");
  m_scheduler.advance(590s);
  EXPECT_EQ(timedOut->reply, BrokerEnvelope::fallbackReceipt("t"));
  EXPECT_EQ(stateOf("claude:toolu_9:q1").first, AgentRequestState::answered);
  EXPECT_EQ(stateOf("claude:toolu_9:q2").first, AgentRequestState::uncertain);

  // After a hang-up even the decided question ends withdrawn: its answer never arrived.
  CancellationSource hangUp;
  // A different tool use id keeps this group's requests apart from those of the first, which are
  // still in the store.
  JSONValue payload = withMembers(twoQuestions("s2"), {{"tool_use_id", "toolu_h"}});
  send(envelope(BrokerEnvelope::Kind::request, payload, "h"), hangUp.token());
  manager().submit(request("claude:toolu_h:q1")->availableDecisions.at(0), "claude:toolu_h:q1");
  // Lets the manager take in the decision before the hang-up, so this is not the race tested
  // elsewhere: the answer is already held by the group while it waits for the second question.
  pump();
  hangUp.cancel();
  pump();
  EXPECT_EQ(stateOf("claude:toolu_h:q1").first, AgentRequestState::withdrawn);
  EXPECT_EQ(stateOf("claude:toolu_h:q2").first, AgentRequestState::withdrawn);
}

// --- detection ----------------------------------------------------------------------------------

TEST_F(ManagerTest, DetectsAFakeClaudeWithItsVersion) {
  installFakeClaude();
  manager().refreshDetection();
  ASSERT_TRUE(pumpUntil([&] {
    return manager().claudeStatus().kind() == IntegrationConnectionStatus::Kind::detected;
  }));
  EXPECT_EQ(manager().claudeStatus(),
            IntegrationConnectionStatus::detected("2.1.348 (Claude Code)"));
  // The two agents' results need not arrive together. The extra time lets a late one for Codex
  // come in before its status is checked.
  pumpUntil([&] { return false; }, 200ms);
  EXPECT_EQ(manager().codexStatus(), IntegrationConnectionStatus::notDetected());
}

// --- stopping ----------------------------------------------------------------------------------

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// A slow version probe and a self-test whose helper hangs: stop() kills both children, joins
// both workers and drops their results.
TEST_F(ManagerTest, StopEndsSlowProbesAndTheSelfTestPromptlyAndDropsTheirResults) {
  const auto bin = m_home.path() / ".local/bin";
  const auto marks = m_home.path() / "marks";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(marks);
  // Each script leaves a mark first, which proves that it was started, and then becomes the sleep
  // through exec. With no shell left in between, killing the child ends the sleep itself and
  // leaves no process behind.
  const auto script = [&](const std::filesystem::path& path, const std::string& mark) {
    std::ofstream(path) << "#!/bin/sh\ntouch '" << (marks / mark).string() << "'\nexec sleep 120\n";
    ::chmod(path.c_str(), 0755);
  };
  script(bin / "claude", "probe");
  const auto app = m_home.path() / "app";
  std::filesystem::create_directories(app);
  script(app / "ZembrolHookHelper", "helper");

  manager().setApplicationDirectory(app.string());
  // Taken after the manager exists but before the broker and its workers start, so the later
  // comparison covers the threads started from here on.
  const std::size_t before = threadCount();
  manager().startBroker();  // detection starts with it
  bool checked = false;
  manager().runConnectionCheck([&](bool, std::string) { checked = true; });
  // Waits without running the scheduler, so stop() is called while both children are in the middle
  // of their sleep.
  ASSERT_TRUE(testing::waitUntil([&] {
    return std::filesystem::exists(marks / "probe") && std::filesystem::exists(marks / "helper");
  })) << "both children run";

  const auto started = std::chrono::steady_clock::now();
  manager().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "a wide bound on failure only";
  EXPECT_LE(threadCount(), before) << "every worker joined";

  // Runs whatever might still be posted after stop(). A result let through late would call the
  // check's callback or change the status, and the lines below would show it.
  pumpUntil([] { return false; }, 200ms);
  EXPECT_FALSE(checked);
  EXPECT_EQ(manager().claudeStatus(), IntegrationConnectionStatus::notDetected());
}

// A relaunch that failed starts the same manager again: its blocking work runs again too.
TEST_F(ManagerTest, StartingAgainAfterStopDetectsAndAnswersTheConnectionCheck) {
  installFakeClaude();
  const auto app = m_home.path() / "app";
  std::filesystem::create_directories(app);
  // The real helper this time, copied to where the manager looks for it, since the connection
  // check has to succeed and not merely start.
  std::filesystem::copy_file(ZEMBROL_HOOK_HELPER, app / "ZembrolHookHelper");
  manager().setApplicationDirectory(app.string());

  manager().startBroker();
  manager().stop();
  // Runs what the first round left behind before the second start, so the detection seen below is
  // not mixed up with old results.
  pump();
  manager().startBroker();
  ASSERT_TRUE(manager().brokerRunning());
  const auto detected = IntegrationConnectionStatus::detected("2.1.348 (Claude Code)");
  EXPECT_TRUE(pumpUntil([&] { return manager().claudeStatus() == detected; }));

  std::optional<std::pair<bool, std::string>> check;
  manager().runConnectionCheck(
      [&](bool passed, std::string message) { check.emplace(passed, std::move(message)); });
  ASSERT_TRUE(pumpUntil([&] { return check.has_value(); }));
  EXPECT_TRUE(check->first) << check->second;
  manager().stop();
  pump();
}

// Detection, which every broker start launches, does not cover up a broker that failed; a
// broker that serves again lets it report.
TEST_F(ManagerTest, ABrokerFailureStaysShownUntilABrokerServesAgain) {
  installFakeClaude();
  // A file where the broker's folder goes.
  const auto blocked = m_home.path() / "blocked";
  std::ofstream(blocked) << "not a folder";
  AgentIntegrationManager::Services s = services();
  // A folder cannot be created below a plain file, so the broker fails at its start whatever
  // rights the test runs with.
  s.broker.applicationSupportDirectory = (blocked / "share").string();
  AgentIntegrationManager failing(std::move(s));

  const std::size_t before = threadCount();
  failing.startBroker();
  ASSERT_FALSE(failing.brokerRunning());
  const IntegrationConnectionStatus failed = failing.claudeStatus();
  ASSERT_EQ(failed.kind(), IntegrationConnectionStatus::Kind::degraded);
  ASSERT_EQ(failed.text()->rfind("Local broker failed: ", 0), 0u) << *failed.text();
  EXPECT_EQ(failing.codexStatus(), failed);
  // Detection's worker posts its result before its thread ends.
  for (int round = 0; round < 2; ++round) {
    // Once the thread count is back to where it was, the detection worker has posted its result,
    // and the pump that follows applies it. Checking sooner could pass just because detection had
    // not reported yet. The first round covers the detection begun by the start, the second the
    // one asked for by refreshDetection().
    ASSERT_TRUE(pumpUntil([&] { return threadCount() <= before; }));
    pump();
    EXPECT_EQ(failing.claudeStatus(), failed) << round;
    EXPECT_EQ(failing.codexStatus(), failed) << round;
    if (round == 0) failing.refreshDetection();  // as the setup window does
  }

  // With the file gone the folder can be created, so the same manager can start without being
  // built anew.
  std::filesystem::remove(blocked);
  failing.startBroker();
  ASSERT_TRUE(failing.brokerRunning());
  EXPECT_TRUE(pumpUntil([&] {
    return failing.claudeStatus() ==
               IntegrationConnectionStatus::detected("2.1.348 (Claude Code)") &&
           failing.codexStatus() == IntegrationConnectionStatus::notDetected();
  }));
  failing.stop();
  pump();
}

// --- what the setup pages hold ------------------------------------------------------------------

// The windows hold the manager only as AgentConnections: each switch they flip lands in its own
// agent's files and shows in its own reading. Turned on one after another, off in reverse order.
TEST_F(ManagerTest, EachSwitchOfTheSetupPagesReachesItsOwnAgent) {
  const auto app = m_home.path() / "app";
  std::filesystem::create_directories(app);
  std::filesystem::copy_file(ZEMBROL_HOOK_HELPER, app / "ZembrolHookHelper");
  // Declared before the manager that holds its address, so it is destroyed after it.
  testing::InMemoryUserDefaults defaults;  // where OpenCode's rules from before are kept
  AgentIntegrationManager::Services s = services();
  s.defaults = &defaults;
  AgentIntegrationManager manager(std::move(s));
  manager.setApplicationDirectory(app.string());
  // The switches are flipped and read through this reference, so the test uses the same interface
  // as the windows and would not compile if a member were missing from it.
  AgentConnections& pages = manager;

  // Pairs the two actions with the reading that must follow them. The actions are pointers to
  // members of the interface, so the loop can call any of them on the same object.
  struct Switch {
    const char* name;
    void (AgentConnections::*on)();
    void (AgentConnections::*off)();
    std::function<bool()> isOn;
  };
  const std::vector<Switch> switches{
      {"Claude Code's hooks", &AgentConnections::installClaudeHooks,
       &AgentConnections::removeClaudeHooks,
       [&] { return pages.hooksInstalled(AgentProvider::claudeCode); }},
      {"Codex's hooks", &AgentConnections::installCodexHooks, &AgentConnections::removeCodexHooks,
       [&] { return pages.hooksInstalled(AgentProvider::codex); }},
      {"OpenCode's rules", &AgentConnections::enableOpenCodePermissionRules,
       &AgentConnections::disableOpenCodePermissionRules,
       [&] { return pages.openCodePermissionRulesEnabled(); }},
      // Last: its status line runs the helper too, which reads as Claude Code's hooks.
      {"Claude Code's limits", &AgentConnections::enableClaudeLimits,
       &AgentConnections::disableClaudeLimits,
       [&] { return pages.claudeLimitsStatusLineInstalled(); }},
  };
  const auto onNow = [&] {
    std::vector<bool> on;
    for (const Switch& each : switches) on.push_back(each.isOn());
    return on;
  };
  // One entry per switch in the same order, all off to begin with. It is updated along with every
  // flip and compared as a whole, so a switch that also changes another agent's reading is caught.
  std::vector<bool> expected(switches.size(), false);
  ASSERT_EQ(onNow(), expected);
  const auto flip = [&](std::size_t i, bool on) {
    SCOPED_TRACE(std::string(switches[i].name) + (on ? " on" : " off"));
    const std::string before = pages.lastActionMessage();
    (pages.*(on ? switches[i].on : switches[i].off))();
    expected[i] = on;
    EXPECT_EQ(onNow(), expected) << pages.lastActionMessage();
    // Each action must report something new; a message left over from the one before would hide
    // that this one said nothing.
    EXPECT_NE(pages.lastActionMessage(), before);
  };
  for (std::size_t i = 0; i < switches.size(); ++i) flip(i, true);
  // Tests before it decrements, which suits an unsigned index: with four switches the body sees 3,
  // 2, 1 and 0, then stops. The reverse order matters: the limits' status line has to go before
  // Claude Code's hooks, or those would still read as installed.
  for (std::size_t i = switches.size(); i-- > 0;) flip(i, false);
}

}  // namespace
}  // namespace zembrol
