/*
 * Plays the model's side of a conversation from a script and remembers what it was sent. Each
 * request reaches State::answer on a thread of the HTTP server, which parses the body, records it,
 * and chooses between the scripted tool call and the closing text by whether the body holds a tool
 * output. eventStream then wraps the chosen item as server-sent events. The accessors read the
 * same State under its mutex, so a test may call them while requests are still coming in.
 */
#include "support/fake_responses_server.h"

#include <mutex>
#include <optional>
#include <set>

namespace zembrol::testing {
namespace {

using nlohmann::json;

// The event name is copied from the data's own "type", so the two lines agree; at() throws if it
// is missing. dump() without an indent escapes line breaks, which keeps the JSON on the single
// data line that the format needs.
void addEvent(std::string& out, const json& data) {
  out += "event: ";
  out += data.at("type").get<std::string>();
  out += "\ndata: ";
  out += data.dump();
  out += "\n\n";
}

std::string eventStream(const std::string& responseId, const std::string& model, const json& item) {
  std::string out;
  const json response = {{"id", responseId},
                         {"object", "response"},
                         {"model", model},
                         {"status", "in_progress"},
                         {"output", json::array()}};
  addEvent(out, {{"type", "response.created"}, {"response", response}});
  addEvent(out, {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}});
  // The item is sent whole in both the added and the done event; there are no partial deltas
  // between them.
  addEvent(out, {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  json completed = response;
  completed["status"] = "completed";
  completed["output"] = json::array({item});
  // Made-up but consistent counts: 25 + 12 = 37.
  completed["usage"] = {{"input_tokens", 25},
                        {"input_tokens_details", {{"cached_tokens", 0}}},
                        {"output_tokens", 12},
                        {"output_tokens_details", {{"reasoning_tokens", 0}}},
                        {"total_tokens", 37}};
  addEvent(out, {{"type", "response.completed"}, {"response", completed}});
  return out;
}

// Picks the tool outputs from a request's "input" list, in order. A missing input, or one that is
// not an array, yields an empty result, which answer() takes as a request still due its tool call.
std::vector<FakeResponsesServer::ToolOutput> toolOutputsOf(const json& body) {
  std::vector<FakeResponsesServer::ToolOutput> outputs;
  const auto input = body.find("input");
  if (input == body.end() || !input->is_array()) return outputs;
  for (const json& item : *input) {
    if (!item.is_object()) continue;
    const std::string type = item.value("type", "");
    if (type != "function_call_output" && type != "custom_tool_call_output") continue;
    FakeResponsesServer::ToolOutput output{item.value("call_id", ""), type, ""};
    const auto text = item.find("output");
    if (text != item.end() && text->is_string())
      output.output = text->get<std::string>();
    else if (text != item.end())
      output.output = text->dump();
    outputs.push_back(std::move(output));
  }
  return outputs;
}

}  // namespace

FakeResponsesServer::Script FakeResponsesServer::Script::escalatedCommand(
    const std::string& command, const std::string& justification) {
  const json arguments = {{"cmd", command},
                          {"sandbox_permissions", "require_escalated"},
                          {"justification", justification}};
  // The arguments of a function call travel as a string that contains JSON, hence the dump()
  // instead of a nested object.
  return {{{"type", "function_call"},
           {"id", "fc_zembrol_1"},
           {"call_id", "call_zembrol_1"},
           {"name", "exec_command"},
           {"arguments", arguments.dump()}},
          "Done."};
}

FakeResponsesServer::Script FakeResponsesServer::Script::patch(const std::string& patchText) {
  // A freeform call carries its input as raw text, so the patch is not wrapped in JSON.
  return {{{"type", "custom_tool_call"},
           {"id", "ctc_zembrol_1"},
           {"call_id", "call_zembrol_patch"},
           {"name", "apply_patch"},
           {"input", patchText}},
          "Done."};
}

struct FakeResponsesServer::State {
  Script script;

  mutable std::mutex mutex;  // guards the three below
  std::vector<json> bodies;
  int toolCalls = 0;
  int nextId = 1;

  // Stopped first by the destructor: its threads read everything above.
  std::optional<HttpTestServer> http;

  HttpResponse answer(const Request& request) {
    if (request.method != "POST" || request.path() != "/v1/responses") {
      return {404,
              "application/json",
              {},
              R"({"error":{"message":"no such route","type":"invalid_request_error"}})"};
    }
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // ends in the 400 below.
    json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) {
      return {
          400,
          "application/json",
          {},
          R"({"error":{"message":"body is not a JSON object","type":"invalid_request_error"}})"};
    }
    // One tool output anywhere in the input is enough to select the closing text, including one
    // repeated from earlier history.
    const bool answered = !toolOutputsOf(body).empty();
    json item;
    int id;
    {
      // The body, the count and the id change together under one lock. The script is read without
      // it, since it is set before the server starts and not changed afterwards.
      std::lock_guard lock(mutex);
      bodies.push_back(body);
      if (!answered) ++toolCalls;
      id = nextId++;
    }
    if (answered) {
      item = {{"type", "message"},
              {"id", "msg_zembrol_" + std::to_string(id)},
              {"role", "assistant"},
              {"status", "completed"},
              {"content", json::array({{{"type", "output_text"},
                                        {"text", script.finalText},
                                        {"annotations", json::array()}}})}};
    } else {
      item = script.toolCall;
    }
    return {200,
            "text/event-stream",
            {},
            eventStream("resp_zembrol_" + std::to_string(id), body.value("model", "fake"), item)};
  }
};

FakeResponsesServer::FakeResponsesServer(Script script) : m_state(std::make_shared<State>()) {
  m_state->script = std::move(script);
  // Started last, as requests may arrive as soon as the server exists. The handler holds a plain
  // pointer: a shared one would make State own itself through its server and never be freed.
  m_state->http.emplace(
      "fake Responses server",
      [state = m_state.get()](const Request& request) { return state->answer(request); },
      HttpTestServer::Bodies::IdentityOnly);
}

FakeResponsesServer::~FakeResponsesServer() { m_state->http.reset(); }

std::uint16_t FakeResponsesServer::port() const { return m_state->http->port(); }

std::string FakeResponsesServer::baseUrl() const { return m_state->http->baseUrl() + "/v1"; }

// Also includes requests answered with 404 or 400, which may be absent from the bodies that
// toolOutputs() reads.
std::vector<FakeResponsesServer::Request> FakeResponsesServer::requests() const {
  return m_state->http->requests();
}

int FakeResponsesServer::toolCallsSent() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->toolCalls;
}

std::vector<FakeResponsesServer::ToolOutput> FakeResponsesServer::toolOutputs() const {
  // Copied under the lock so that the scan below does not hold up answers.
  std::vector<json> bodies;
  {
    std::lock_guard lock(m_state->mutex);
    bodies = m_state->bodies;
  }
  std::vector<ToolOutput> outputs;
  // Later requests repeat earlier outputs as history, so the first sighting of a call id wins.
  // Bodies carrying A, then A and B, give A, B.
  std::set<std::string> seen;
  for (const json& body : bodies) {
    for (ToolOutput& output : toolOutputsOf(body)) {
      if (seen.insert(output.callId).second) outputs.push_back(std::move(output));
    }
  }
  return outputs;
}

}  // namespace zembrol::testing
