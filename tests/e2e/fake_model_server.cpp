/*
 * Plays the model's side of an OpenAI-style API by building complete event streams from a fixed
 * script. An incoming request goes to State::answer, which picks the reply by method and path
 * ending and hands the parsed body to chatStream or responsesStream. The position in the script is
 * not stored: chatStream works it out from the tool results in the request, so separate
 * conversations do not disturb one another. The id and call counters are shared between requests
 * and guarded by one mutex.
 */
#include "fake_model_server.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace zembrol::testing {
namespace {

using nlohmann::json;

// Without an event name the output is a bare data line, the form chat completions use; the
// responses stream passes a name. The empty line is what ends an event for the reader.
std::string sse(const json& data, const std::string& event = {}) {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  out += "data: " + data.dump() + "\n\n";
  return out;
}

// Names of the tools a chat or responses request offers.
std::vector<std::string> offeredTools(const json& body) {
  std::vector<std::string> names;
  const auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) return names;
  for (const auto& tool : *tools) {
    if (!tool.is_object()) continue;
    // Chat requests nest the name under "function", while the flat form has it on the tool itself.
    // A tool without a name yields an empty string.
    if (tool.contains("function") && tool["function"].is_object()) {
      names.push_back(tool["function"].value("name", ""));
    } else {
      names.push_back(tool.value("name", ""));
    }
  }
  return names;
}

// How many tool results a chat request carries.
int chatToolResults(const json& body) {
  // Counts over the whole history in the request, so results from earlier turns add up and the
  // number grows as the conversation goes on.
  int count = 0;
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return 0;
  for (const auto& message : *messages) {
    if (message.is_object() && message.value("role", "") == "tool") ++count;
  }
  return count;
}

}  // namespace

struct FakeModelServer::State {
  // Set before the server starts and only read afterwards, so it needs no lock.
  Script script;

  mutable std::mutex mutex;  // guards the two below
  int toolCalls = 0;
  int nextId = 1;

  // Stopped first by the destructor: its threads read everything above.
  std::optional<HttpTestServer> http;

  // Takes the mutex itself, and std::mutex is not recursive, so a caller must not hold it. One
  // counter serves all prefixes: a first chat request gets "chatcmpl-1" and its tool call
  // "call_2".
  std::string newId(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return prefix + std::to_string(nextId++);
  }

  std::string chatStream(const json& body) {
    const std::string id = newId("chatcmpl-");
    const std::string model = body.value("model", "fake-model");
    // The chunks of one stream share its id and model. The finish reason stays null until the last
    // chunk with a choice, which tells the client why the turn ended.
    const auto chunk = [&](json delta, json finish) {
      return sse(
          {{"id", id},
           {"object", "chat.completion.chunk"},
           {"created", 1767225600},
           {"model", model},
           {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}});
    };
    std::string out = chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
    const auto names = offeredTools(body);
    // The test for an empty script comes first because toolCalls[0] does not exist then; such a
    // script answers "OK" to every chat request.
    const bool conversation =
        !script.toolCalls.empty() &&
        std::find(names.begin(), names.end(), script.toolCalls[0].name) != names.end();
    // With two scripted calls, a request with 0 results gets call 0, one with 1 result gets call
    // 1, and from 2 results on the final text. The -1 is not used as an index, since the branch
    // below also requires a conversation.
    const int step = conversation ? chatToolResults(body) : -1;
    if (conversation && step < static_cast<int>(script.toolCalls.size())) {
      {
        // The inner block releases the lock before newId takes the same mutex below; holding it
        // longer would deadlock.
        std::lock_guard lock(mutex);
        ++toolCalls;
      }
      const ToolCall& call = script.toolCalls[static_cast<std::size_t>(step)];
      // The call is sent whole in one delta. Its arguments are a string containing JSON, hence the
      // dump, and not a nested object.
      out +=
          chunk({{"tool_calls",
                  {{{"index", 0},
                    {"id", newId("call_")},
                    {"type", "function"},
                    {"function", {{"name", call.name}, {"arguments", call.arguments.dump()}}}}}}},
                nullptr);
      out += chunk(json::object(), "tool_calls");
    } else {
      out += chunk({{"content", conversation ? script.finalText : std::string("OK")}}, nullptr);
      out += chunk(json::object(), "stop");
    }
    // The token usage comes in a chunk of its own with an empty choices list, after the chunk that
    // carries the finish reason.
    out +=
        sse({{"id", id},
             {"object", "chat.completion.chunk"},
             {"created", 1767225600},
             {"model", model},
             {"choices", json::array()},
             {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}});
    // The end marker is not JSON, so it is written by hand; sse would put quotes around it.
    out += "data: [DONE]\n\n";
    return out;
  }

  std::string responsesStream(const json& body) {
    const std::string id = newId("resp_");
    const std::string messageId = newId("msg_");
    // The same finished item serves for both the added and the done event. The scripted tool calls
    // play no part on this route.
    const json item = {
        {"type", "message"},
        {"role", "assistant"},
        {"id", messageId},
        {"status", "completed"},
        {"content",
         {{{"type", "output_text"}, {"text", script.finalText}, {"annotations", json::array()}}}}};
    std::string out;
    out += sse({{"type", "response.created"},
                {"response", {{"id", id}, {"model", body.value("model", "fake")}}}},
               "response.created");
    out += sse({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}},
               "response.output_item.added");
    out += sse({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}},
               "response.output_item.done");
    out += sse({{"type", "response.completed"},
                {"response",
                 {{"id", id},
                  {"usage",
                   {{"input_tokens", 10},
                    {"input_tokens_details", {{"cached_tokens", 0}}},
                    {"output_tokens", 5},
                    {"output_tokens_details", {{"reasoning_tokens", 0}}},
                    {"total_tokens", 15}}}}}},
               "response.completed");
    return out;
  }

  HttpResponse answer(const Request& request) {
    const std::string path = request.path();
    if (request.method == "GET") {
      return {200, "application/json", {}, R"({"object":"list","data":[]})"};
    }
    // With exceptions turned off, a malformed body parses to a discarded value, which is not an
    // object and so ends in the 404 below.
    const json body = json::parse(request.body, nullptr, false);
    if (request.method != "POST" || !body.is_object()) {
      return {404, "application/json", {}, R"({"error":{"message":"no such route"}})"};
    }
    // Only the end of the path is compared, so the prefix from baseUrl() does not matter.
    if (path.ends_with("/chat/completions")) {
      return {200, "text/event-stream", {}, chatStream(body)};
    }
    if (path.ends_with("/responses")) {
      return {200, "text/event-stream", {}, responsesStream(body)};
    }
    return {404, "application/json", {}, R"({"error":{"message":"no such route"}})"};
  }
};

FakeModelServer::FakeModelServer(Script script) : m_state(std::make_shared<State>()) {
  // The script must be in place before the server exists, because a request can arrive as soon as
  // it listens. The handler gets a plain pointer: the state owns the server, and a shared_ptr in
  // the handler would keep the state alive through itself.
  m_state->script = std::move(script);
  m_state->http.emplace("fake model server", [state = m_state.get()](const Request& request) {
    return state->answer(request);
  });
}

FakeModelServer::~FakeModelServer() { m_state->http.reset(); }

std::uint16_t FakeModelServer::port() const { return m_state->http->port(); }

std::string FakeModelServer::baseUrl() const { return m_state->http->baseUrl() + "/v1"; }

std::vector<FakeModelServer::Request> FakeModelServer::requests() const {
  return m_state->http->requests();
}

int FakeModelServer::toolCallsSent() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->toolCalls;
}

}  // namespace zembrol::testing
