// Every message Zembrol writes to a Codex app-server, as its process client writes it, held to
// the protocol schema that the pinned Codex prints of itself
// (`codex app-server generate-json-schema`).

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "claude_code_harness.h"
#include "codex_harness.h"
#include "connectors/codex_app_server_adapter.h"
#include "integration/agent_integration_manager.h"
#include "json_schema_check.h"
#include "support/child_process.h"
#include "support/fake_codex_program.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The server requests the fake sends, one per decision to answer, and the schema definition of
// the answer to each.
struct Asked {
  // The params as JSON text, parsed when the fake's script is put together.
  std::string params;
  std::string method;
  AgentDecision decision;
  std::string responseDefinition;
};

// Lists a request for each decision under test: four decisions for both commands and file changes
// make 8, then 2 for permissions, 3 for elicitations and 2 for user input, 15 in all. The position
// in the list serves as the JSON-RPC id of the request, so it also ties each answer to its entry.
std::vector<Asked> everyKindOfAnswer() {
  // Offers all four words, so that each of the four decisions below has one to be answered with.
  const std::string everyWord =
      R"("availableDecisions":["accept","acceptForSession","decline","cancel"])";
  const std::string command =
      R"({"threadId":"th","turnId":"tu","itemId":"i","startedAtMs":1,"command":"ls",)" + everyWord +
      "}";
  const std::string file =
      R"({"threadId":"th","turnId":"tu","itemId":"i","startedAtMs":1,)" + everyWord + "}";
  const std::string permissions =
      R"({"threadId":"th","turnId":"tu","itemId":"i","startedAtMs":1,"cwd":"/w","permissions":{"network":{"enabled":true}}})";
  const std::string elicitation =
      R"({"threadId":"th","serverName":"s","message":"Name?","mode":"form","requestedSchema":{"type":"object","properties":{}}})";
  const std::string input =
      R"({"threadId":"th","turnId":"tu","itemId":"i","isBlocking":true,"questions":[{"id":"q","header":"H","question":"Q?","options":[{"label":"A","description":"a"}]}]})";
  // Keyed by the id of the question, "q", with the label of its one option, "A", as the answer.
  const auto answerA =
      AgentDecision::answer({{"q", JSONValue::Object{{"answers", JSONValue::Array{"A"}}}}});
  std::vector<Asked> asked;
  for (const AgentDecision& d : {AgentDecision::allowOnce(), AgentDecision::allowForSession(),
                                 AgentDecision::deny(), AgentDecision::cancel()}) {
    asked.push_back({command, "item/commandExecution/requestApproval", d,
                     "CommandExecutionRequestApprovalResponse"});
    asked.push_back(
        {file, "item/fileChange/requestApproval", d, "FileChangeRequestApprovalResponse"});
  }
  for (const AgentDecision& d : {AgentDecision::allowOnce(), AgentDecision::deny()}) {
    asked.push_back(
        {permissions, "item/permissions/requestApproval", d, "PermissionsRequestApprovalResponse"});
  }
  // The requested form has no properties, so an answer without values fills it in.
  for (const AgentDecision& d :
       {AgentDecision::answer({}), AgentDecision::deny(), AgentDecision::cancel()}) {
    asked.push_back(
        {elicitation, "mcpServer/elicitation/request", d, "McpServerElicitationRequestResponse"});
  }
  for (const AgentDecision& d : {answerA, AgentDecision::cancel()}) {
    asked.push_back({input, "item/tool/requestUserInput", d, "ToolRequestUserInputResponse"});
  }
  return asked;
}

class CodexProtocolSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
    const auto& install = testing::installCodex();
    ASSERT_TRUE(install.codex) << install.failure;
    const auto out = m_dir.path() / "schema";
    // The schema comes from the installed binary itself. HOME and CODEX_HOME are set for this one
    // child, which keeps it away from the user's own configuration without changing this process's
    // environment.
    const auto result = testing::runProcess(
        *install.codex, {"app-server", "generate-json-schema", "--out", out.string()}, "",
        {{"HOME", m_dir.str()}, {"CODEX_HOME", (m_dir.path() / "codex-home").string()}}, 120s);
    ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;
    std::ifstream bundle(out / "codex_app_server_protocol.schemas.json");
    // Parsing without exceptions turns a missing or broken file into a value that is no object,
    // which the assertion below reports.
    json document = json::parse(bundle, nullptr, false);
    ASSERT_TRUE(document.is_object()) << "the schema bundle does not parse";
    m_schema.emplace(std::move(document));
  }

  // The check returns an empty text for a valid value and a description of the problem otherwise.
  // Passing false for `strict` lets through properties that the schema does not list.
  void expectValid(const json& value, const std::string& definition, bool strict = true) {
    EXPECT_EQ(m_schema->check(value, "/definitions/" + definition, strict), "")
        << definition << ": " << value.dump();
  }

  testing::TempDir m_dir;
  std::optional<testing::JsonSchema> m_schema;
};

TEST_F(CodexProtocolSchemaTest, WhatZembrolSendsIsWhatThisCodexAccepts) {
  const std::vector<Asked> asked = everyKindOfAnswer();
  // Shell lines for the branch that the fake takes when thread/start asks for "on-request"
  // approval, as it does with a prompt. Without a prompt the policy is "untrusted", so the second
  // run gets no requests and writes no answers.
  std::string requests;
  // Each request is dumped on one line inside single quotes, so no params text in the list may
  // contain a single quote.
  for (std::size_t i = 0; i < asked.size(); ++i) {
    requests +=
        "emit '" +
        json{{"id", i}, {"method", asked[i].method}, {"params", json::parse(asked[i].params)}}
            .dump() +
        "'\n";
  }
  // A stand-in app-server that records the lines Zembrol's client writes to it.
  const testing::FakeCodexProgram codex(
      m_dir.path() / "bin",
      "take; emit '{\"id\":0,\"result\":{}}'\n"
      "take; take; emit '{\"id\":1,\"result\":{\"thread\":{\"id\":\"th\"}}}'\n"
      "if [[ \"$line\" == *on-request* ]]; then take; " +
          requests + "fi\ndrain");
  // Declared before the manager, which keeps pointers to both and so has to be destroyed first.
  testing::ManualClock clock;
  testing::ManualScheduler scheduler(clock);
  AgentIntegrationManager::Services services;
  services.scheduler = &scheduler;
  services.clock = &clock;
  services.broker.applicationSupportDirectory = (m_dir.path() / "share").string();
  services.agentSearch.home = m_dir.str();
  // Puts the fake's folder where the agent search looks, so that the manager starts it as if it
  // were Codex.
  services.agentSearch.systemDirectories = {codex.folder().string()};
  services.loginShell.shell = "/bin/true";
  services.homeDirectory = m_dir.str();
  AgentIntegrationManager manager(std::move(services));
  manager.managedCodex.testFolder = (m_dir.path() / "project").string();
  const auto serveUntil = [&](auto done) {
    return testing::waitUntil(
        [&] {
          scheduler.runPending();
          return done();
        },
        20s);
  };

  manager.startManagedCodex("Say hello.");
  // Waits for the whole list before answering, so that every id submitted below is already in the
  // store.
  ASSERT_TRUE(serveUntil([&] { return manager.store().requests().size() == asked.size(); }));
  for (std::size_t i = 0; i < asked.size(); ++i) {
    manager.submit(asked[i].decision, "codex:1:" + std::to_string(i));
  }
  // Four lines open the run: initialize, initialized, thread/start and turn/start. With one answer
  // for each of the 15 requests that makes 19.
  const std::size_t expectedLines = 4 + asked.size();
  // All answers have to be recorded before the second start, or the lines of the two runs could
  // mix and the positions used below would be wrong.
  ASSERT_TRUE(serveUntil([&] { return codex.input().size() == expectedLines; }))
      << codex.input().size() << " lines";

  // The same again without a prompt: the thread of the "Start Managed Codex" command.
  manager.startManagedCodex();
  // The second run adds three lines, initialize, initialized and thread/start, as there is no turn
  // without a prompt: 22 in all.
  ASSERT_TRUE(serveUntil([&] { return codex.input().size() == expectedLines + 3; }));
  manager.stop();
  scheduler.runPending();

  const std::vector<std::string> lines = codex.input();
  std::vector<json> messages;
  // A line that is not JSON throws here and so fails the test.
  for (const std::string& line : lines) messages.push_back(json::parse(line));
  expectValid(messages[0], "ClientRequest");  // initialize
  // "initialized" carries an empty "params", which the schema does not list and
  // Codex ignores.
  expectValid(messages[1], "ClientNotification", /*strict=*/false);
  EXPECT_EQ(messages[1], json::parse(R"({"method":"initialized","params":{}})"));
  expectValid(messages[2], "ClientRequest");  // thread/start, with a prompt
  expectValid(messages[3], "ClientRequest");  // turn/start
  EXPECT_EQ(messages[2]["method"], "thread/start");
  EXPECT_EQ(messages[3]["method"], "turn/start");
  // Answers are matched to their requests by id, not by position. There are as many lines as
  // requests, so a full set of distinct ids means that each request was answered exactly once.
  std::set<std::size_t> answered;
  for (std::size_t i = 4; i < expectedLines; ++i) {
    const json& response = messages[i];
    expectValid(response, "JSONRPCResponse");
    // The id has to come back as the number that was sent; the same digits as a string would not
    // settle the request.
    ASSERT_TRUE(response.contains("id") && response["id"].is_number_unsigned()) << response.dump();
    const std::size_t id = response["id"].get<std::size_t>();
    ASSERT_LT(id, asked.size());
    answered.insert(id);
    // Names the method and the decision in any failure below, since several entries share a
    // definition.
    SCOPED_TRACE(asked[id].method + " " + std::string(rawValue(asked[id].decision.kind())));
    expectValid(response["result"], asked[id].responseDefinition);
  }
  EXPECT_EQ(answered.size(), asked.size());
  for (const auto& request : manager.store().requests()) {
    EXPECT_EQ(request.deliveryStatus, DecisionDeliveryState::transportAccepted) << request.id;
  }
  // The third line of the second run: 19 + 2 = 21 is the last index of the 22 lines.
  const json& threadWithoutPrompt = messages[expectedLines + 2];
  EXPECT_EQ(threadWithoutPrompt["params"]["approvalPolicy"], "untrusted");
  expectValid(threadWithoutPrompt, "ClientRequest");
}

TEST_F(CodexProtocolSchemaTest, TheServerRequestsZembrolAnswersAreThisCodexsOwn) {
  // The bundle that SetUp had Codex write for this test.
  std::ifstream bundle(m_dir.path() / "schema/codex_app_server_protocol.schemas.json");
  const json document = json::parse(bundle);
  const json::json_pointer pointer("/definitions/ServerRequest/oneOf");
  ASSERT_TRUE(document.contains(pointer));
  std::set<std::string> methods;
  for (const json& each : document.at(pointer)) {
    // Each variant of ServerRequest names its method in an enum. at() throws when that path is
    // missing, so a schema of another shape fails the test and does not pass with an empty set.
    for (const json& method : each.at("/properties/method/enum"_json_pointer)) {
      methods.insert(method.get<std::string>());
    }
  }
  // The check runs one way: each method that Zembrol supports must exist in Codex, while a request
  // that Codex knows and Zembrol does not is no failure here.
  for (const std::string& method : CodexAppServerAdapter::supportedMethods()) {
    if (method == "tool/requestUserInput") continue;  // the older name, kept for older servers
    EXPECT_TRUE(methods.contains(method)) << method << " is not a server request of this Codex";
  }
  // "serverRequest/resolved" carries the id of the request it settles.
  expectValid(
      json{{"method", "serverRequest/resolved"}, {"params", {{"threadId", "t"}, {"requestId", 0}}}},
      "ServerNotification");
  // The same notification with a text id, since a JSON-RPC id may be a number or a string.
  expectValid(json{{"method", "serverRequest/resolved"},
                   {"params", {{"threadId", "t"}, {"requestId", "x"}}}},
              "ServerNotification");
}

}  // namespace
}  // namespace zembrol
