// The real Codex CLI under Zembrol's managed app-server, offline against a scripted Responses
// API: Codex's approval requests reach the store, and the decision made there decides what
// Codex does.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "claude_code_harness.h"
#include "codex_harness.h"
#include "connectors/codex_app_server_process.h"
#include "integration/agent_integration_manager.h"
#include "support/fake_codex_program.h"
#include "support/fake_responses_server.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::CodexSandbox;
using testing::FakeResponsesServer;
using Script = FakeResponsesServer::Script;

// Name of the file that the scripted command touches. The command names it without a folder and
// the tests look for it in the sandbox's project folder, so its presence there tells whether Codex
// ran the command.
constexpr const char* kMarker = "zembrol-e2e-marker";
constexpr const char* kPatched = "zembrol-e2e-patched.txt";

// Turns the offered decisions into their raw names, so that a failed comparison prints readable
// words. The order is kept, which makes the comparisons in the tests check the order of the offer
// as well as its members.
std::vector<std::string> kinds(const std::vector<AgentDecision>& decisions) {
  std::vector<std::string> names;
  for (const AgentDecision& d : decisions) names.emplace_back(rawValue(d.kind()));
  return names;
}

class CodexAppServerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion here keeps the test body from running, but GoogleTest still
    // calls TearDown, which therefore has to cope with a manager that was never made.
    if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
    ASSERT_TRUE(testing::installCodex().codex) << testing::installCodex().failure;
  }
  void TearDown() override {
    if (!m_manager) return;
    // The cast gives null when the manager has no client or one of another type. The pid is then
    // -1 and the check for a reaped child is left out.
    const auto* process =
        dynamic_cast<const CodexAppServerProcess*>(m_manager->codexClient().get());
    // Has to be read before stop(): once the process has ended, the client reports -1 and there
    // would be no pid left to check.
    const int pid = process ? process->processID() : -1;
    m_manager->stop();
    m_scheduler.runPending();
    if (pid > 0) {
      EXPECT_TRUE(testing::waitUntil([&] { return testing::processReaped(pid); }, 20s))
          << "the app-server child was not reaped";
    }
    // Destroys the manager while the clock, the scheduler and the sandbox's environment it was
    // given are still there.
    m_manager.reset();
  }

  // Starts Zembrol's managed app-server with the test prompt, Codex using `model`.
  void startZembrol(const FakeResponsesServer& server, const std::string& model) {
    // The sandbox comes before everything else: it points HOME and CODEX_HOME of this process into
    // the temporary folder, and the app-server started below inherits them. The paths handed to
    // the services are taken from it too.
    m_sandbox.emplace(server.baseUrl(), model);
    AgentIntegrationManager::Services services;
    services.scheduler = &m_scheduler;
    services.clock = &m_clock;
    services.broker.applicationSupportDirectory = (m_sandbox->home() / ".local/share").string();
    services.agentSearch.home = m_sandbox->home().string();
    // The one system directory listed is the folder of the pinned install, so that the agent
    // search comes upon this Codex. The login shell below is /bin/true, which prints nothing and
    // so adds no paths of the user's own.
    services.agentSearch.systemDirectories = {
        std::filesystem::path(*testing::installCodex().codex).parent_path().string()};
    services.loginShell.shell = "/bin/true";
    services.homeDirectory = m_sandbox->home().string();
    m_manager = std::make_unique<AgentIntegrationManager>(std::move(services));
    // Set before the start, because the thread is opened in this folder; the first test expects to
    // find it again as the scope of the request.
    m_manager->managedCodex.testFolder = m_sandbox->project().string();
    m_manager->startManagedCodex(std::string(AgentIntegrationManager::kCodexTestPrompt));
  }

  // Serves the manager on this thread until `done` holds; false when the bound passes first.
  template <class Predicate>
  bool serveUntil(Predicate done, std::chrono::milliseconds bound = 120s) {
    // The manual scheduler does its work when runPending is called, so each round first runs what
    // is due and then looks. Since that happens on the test's own thread, `done` can read the
    // manager's state without a lock.
    return testing::waitUntil(
        [&] {
          m_scheduler.runPending();
          return done();
        },
        bound);
  }

  // The one request Codex asked, once it is in the store.
  const NormalizedAgentRequest* awaitRequest() {
    const bool arrived = serveUntil([&] { return !m_manager->store().requests().empty(); });
    EXPECT_TRUE(arrived) << "no approval request reached the store";
    if (!arrived) return nullptr;
    EXPECT_EQ(m_manager->store().requests().size(), 1u);
    // Points into the store's own list, so it holds only as long as the store leaves that list
    // alone. The tests copy the id before they submit a decision and look the request up again
    // afterwards.
    return &m_manager->store().requests().front();
  }
  const NormalizedAgentRequest& stored(const std::string& id) {
    for (const auto& r : m_manager->store().requests()) {
      if (r.id == id) return r;
    }
    // An exception ends the test as a failure with the missing id, where a reference to nothing
    // could not be returned.
    throw std::runtime_error("no request " + id);
  }
  // Codex reported the end of the thread's turn.
  bool turnEnded() {
    // Empty until Codex has named the thread, which counts as a turn that has not ended.
    const auto& thread = m_manager->codexThreadID();
    if (!thread) return false;
    const auto& entries = m_manager->liveActivity().entries();
    // Activity is keyed by agent and thread: thread "abc" is found under "codex:abc". A missing
    // entry also counts as not ended, so a wait cannot succeed before any activity of the turn has
    // been seen.
    const auto entry = entries.find("codex:" + *thread);
    return entry != entries.end() && !entry->second.working;
  }
  void expectSettledAnswered(const std::string& id) {
    // Codex's "resolved" for the answered request has come and gone: it stays answered.
    const NormalizedAgentRequest& request = stored(id);
    EXPECT_EQ(request.state, AgentRequestState::answered);
    EXPECT_EQ(request.deliveryStatus, DecisionDeliveryState::transportAccepted);
  }

  // The order of these members matters: the scheduler is built on the clock and the manager holds
  // pointers to both, so the manager is declared last and destroyed first.
  testing::ManualClock m_clock;
  testing::ManualScheduler m_scheduler{m_clock};
  std::optional<CodexSandbox> m_sandbox;
  std::unique_ptr<AgentIntegrationManager> m_manager;
};

TEST_F(CodexAppServerE2ETest, AcceptRunsTheEscalatedCommand) {
  FakeResponsesServer model(
      Script::escalatedCommand(std::string("touch ") + kMarker, "Needs to write the marker."));
  startZembrol(model, "fake-model");
  const NormalizedAgentRequest* request = awaitRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(m_manager->codexStatus(), IntegrationConnectionStatus::connected());
  // The last part of the store's id is the JSON-RPC id that Codex gave its request, here 0;
  // providerRequestID keeps the same id as text.
  EXPECT_EQ(request->id, "codex:1:0");
  EXPECT_EQ(request->providerRequestID, "0");
  EXPECT_EQ(request->origin, AgentRequestOrigin::codexAppServer);
  EXPECT_EQ(request->requestType, AgentRequestType::bashCommand);
  EXPECT_EQ(request->title, "Command approval");
  EXPECT_NE(request->summary.find(std::string("touch ") + kMarker), std::string::npos)
      << request->summary;
  EXPECT_EQ(request->details, "Needs to write the marker.");
  EXPECT_EQ(request->scope, m_sandbox->project().string());
  EXPECT_EQ(request->sessionID, m_manager->codexThreadID().value_or("?"));
  // Codex 0.177 offers accept, an execpolicy amendment (no decision of ours) and cancel.
  EXPECT_EQ(kinds(request->availableDecisions),
            (std::vector<std::string>{"allowOnce", "cancel", "openInAgent"}));
  EXPECT_EQ(request->state, AgentRequestState::pending);
  // Checked while the request is still pending, so that the file found later can only be due to
  // the decision.
  EXPECT_FALSE(std::filesystem::exists(m_sandbox->project() / kMarker));

  const std::string id = request->id;
  m_manager->submit(AgentDecision::allowOnce(), id);
  ASSERT_TRUE(serveUntil([&] { return turnEnded(); })) << "the turn did not end";
  EXPECT_TRUE(std::filesystem::exists(m_sandbox->project() / kMarker)) << "the command did not run";
  const auto outputs = model.toolOutputs();
  // One output under the id of the scripted call shows that the command's result went back to the
  // model.
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].callId, "call_zembrol_1");
  expectSettledAnswered(id);
}

TEST_F(CodexAppServerE2ETest, CancelEndsTheTurnWithoutTheCommand) {
  FakeResponsesServer model(
      Script::escalatedCommand(std::string("touch ") + kMarker, "Needs to write the marker."));
  startZembrol(model, "fake-model");
  const NormalizedAgentRequest* request = awaitRequest();
  ASSERT_TRUE(request);
  const std::string id = request->id;
  m_manager->submit(AgentDecision::cancel(), id);
  ASSERT_TRUE(serveUntil([&] { return turnEnded(); })) << "the turn did not end";
  EXPECT_FALSE(std::filesystem::exists(m_sandbox->project() / kMarker));
  // Cancel interrupts the turn: the model never hears of the command again.
  EXPECT_TRUE(model.toolOutputs().empty());
  // The scripted call did go out once, so the empty outputs above come from the cancel and not
  // from a model that never asked.
  EXPECT_EQ(model.toolCallsSent(), 1);
  expectSettledAnswered(id);
}

TEST_F(CodexAppServerE2ETest, DeclineOnAFileChangeLeavesTheFileAbsentAndTheTurnGoesOn) {
  // A catalog model name, so that Codex offers `apply_patch`.
  FakeResponsesServer model(Script::patch(std::string("*** Begin Patch\n*** Add File: ") +
                                          kPatched + "\n+hello\n*** End Patch\n"));
  startZembrol(model, "gpt-5.5");
  const NormalizedAgentRequest* request = awaitRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->requestType, AgentRequestType::fileWrite);
  EXPECT_EQ(request->title, "File change approval");
  // No "cancel" is offered for this file change, so the refusal is a "deny", which lets the turn
  // go on where the cancel of the test above ends it.
  EXPECT_EQ(kinds(request->availableDecisions),
            (std::vector<std::string>{"deny", "allowOnce", "openInAgent"}));
  const std::string id = request->id;
  m_manager->submit(AgentDecision::deny(), id);
  ASSERT_TRUE(serveUntil([&] { return turnEnded(); })) << "the turn did not end";
  EXPECT_FALSE(std::filesystem::exists(m_sandbox->project() / kPatched));
  // The turn went on: the model was told of the refusal and closed the turn.
  const auto outputs = model.toolOutputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].type, "custom_tool_call_output");
  EXPECT_EQ(outputs[0].callId, "call_zembrol_patch");
  expectSettledAnswered(id);
}

}  // namespace
}  // namespace zembrol
