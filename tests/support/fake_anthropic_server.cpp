/*
 * Plays the model's side of a tool-using conversation over HTTP. The server's threads pass each
 * request to State::respond, which lets answer() choose the reply and then adds the headers. A
 * messages request is sorted by its body alone: whether it offers the scripted tool and whether it
 * already carries a tool result. The chosen blocks then go out as an event stream or as one JSON
 * message, from the same data. The recorded conversation and the counters are shared between
 * threads and guarded by the State mutex.
 */
#include "support/fake_anthropic_server.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

namespace zembrol::testing {
namespace {

using nlohmann::json;

HttpResponse errorResponse(int status, const std::string& type, const std::string& message) {
  return {status,
          "application/json",
          {},
          json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump()};
}

// One content block of an assistant message.
struct Block {
  std::string text;  // a text block when toolName is empty
  std::string toolName;
  std::string toolUseId;
  json toolInput;
};

// The tool input cut in two, the way the API streams it; never inside a UTF-8 sequence.
std::vector<std::string> partialJsonPieces(const std::string& text) {
  // A single byte cannot be cut into two non-empty pieces.
  if (text.size() < 2) return {text};
  // Starts in the middle and steps back over continuation bytes. {"aé":1} has 9 bytes, so the cut
  // starts at 4, the second byte of é, and moves to 3: the pieces are {"a and é":1}. A cut inside
  // é would leave each piece invalid UTF-8, on which dump() throws.
  std::size_t cut = text.size() / 2;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {text.substr(0, cut), text.substr(cut)};
}

// Appends one server-sent event. The blank line ends it, and one data line is enough because
// dump() without indentation escapes line feeds inside strings.
void addEvent(std::string& out, const std::string& type, const json& data) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += data.dump();
  out += "\n\n";
}

// The input counts are fixed; only the output count differs between the start of a stream and a
// whole message.
json usage(int outputTokens) {
  return {{"input_tokens", 25},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0},
          {"output_tokens", outputTokens}};
}

// Builds the complete stream as one string. Each block is opened, filled and closed under its own
// index before the next begins, and the stop reason is null in message_start because message_delta
// delivers it.
std::string eventStream(const std::string& messageId, const std::string& model,
                        const std::vector<Block>& blocks, const std::string& stopReason) {
  std::string out;
  addEvent(out, "message_start",
           {{"type", "message_start"},
            {"message",
             {{"id", messageId},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", json::array()},
              {"stop_reason", nullptr},
              {"stop_sequence", nullptr},
              {"usage", usage(1)}}}});
  addEvent(out, "ping", {{"type", "ping"}});
  for (std::size_t index = 0; index < blocks.size(); ++index) {
    const Block& block = blocks[index];
    if (block.toolName.empty()) {
      addEvent(out, "content_block_start",
               {{"type", "content_block_start"},
                {"index", index},
                {"content_block", {{"type", "text"}, {"text", ""}}}});
      addEvent(out, "content_block_delta",
               {{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "text_delta"}, {"text", block.text}}}});
    } else {
      // The input is announced as an empty object; the client gets the real one by joining the
      // partial_json pieces, which need not be valid JSON on their own.
      addEvent(out, "content_block_start",
               {{"type", "content_block_start"},
                {"index", index},
                {"content_block",
                 {{"type", "tool_use"},
                  {"id", block.toolUseId},
                  {"name", block.toolName},
                  {"input", json::object()}}}});
      for (const std::string& piece : partialJsonPieces(block.toolInput.dump())) {
        addEvent(out, "content_block_delta",
                 {{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
      }
    }
    addEvent(out, "content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  }
  addEvent(out, "message_delta",
           {{"type", "message_delta"},
            {"delta", {{"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
            {"usage", {{"output_tokens", 12}}}});
  addEvent(out, "message_stop", {{"type", "message_stop"}});
  return out;
}

// The reply for a request without "stream": the same blocks, with the tool input as a JSON value
// and not as text in pieces.
json wholeMessage(const std::string& messageId, const std::string& model,
                  const std::vector<Block>& blocks, const std::string& stopReason) {
  json content = json::array();
  for (const Block& block : blocks) {
    if (block.toolName.empty()) {
      content.push_back({{"type", "text"}, {"text", block.text}});
    } else {
      content.push_back({{"type", "tool_use"},
                         {"id", block.toolUseId},
                         {"name", block.toolName},
                         {"input", block.toolInput}});
    }
  }
  return {{"id", messageId},          {"type", "message"},  {"role", "assistant"},
          {"model", model},           {"content", content}, {"stop_reason", stopReason},
          {"stop_sequence", nullptr}, {"usage", usage(12)}};
}

// Tells the scripted conversation from side requests. A body without a "tools" array offers
// nothing.
bool offersTool(const json& body, const std::string& name) {
  const auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) return false;
  return std::any_of(tools->begin(), tools->end(), [&](const json& tool) {
    return tool.is_object() && tool.value("name", "") == name;
  });
}

// Collects the results from the whole message history of one request, not just its last message,
// so earlier results turn up again in each later request.
std::vector<FakeAnthropicServer::ToolResult> toolResultsOf(const json& body) {
  std::vector<FakeAnthropicServer::ToolResult> results;
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return results;
  for (const json& message : *messages) {
    const auto content = message.find("content");
    // Content may also be a plain string, which cannot hold a tool result and is passed over.
    if (!message.is_object() || content == message.end() || !content->is_array()) continue;
    for (const json& block : *content) {
      if (!block.is_object() || block.value("type", "") != "tool_result") continue;
      FakeAnthropicServer::ToolResult result;
      result.toolUseId = block.value("tool_use_id", "");
      result.isError = block.value("is_error", false);
      const auto text = block.find("content");
      // A result's content is either a string or a list of parts. Parts without text are skipped
      // and the others joined, so "a" and "b" give "a\nb"; with no content the text stays empty.
      if (text != block.end() && text->is_string()) {
        result.text = text->get<std::string>();
      } else if (text != block.end() && text->is_array()) {
        for (const json& part : *text) {
          if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) continue;
          if (!result.text.empty()) result.text += '\n';
          result.text += part["text"].get<std::string>();
        }
      }
      results.push_back(std::move(result));
    }
  }
  return results;
}

}  // namespace

struct FakeAnthropicServer::State {
  // Set before the server starts and not changed afterwards, so the threads read it without the
  // lock.
  Script script;

  mutable std::mutex mutex;  // guards the three below
  std::vector<json> conversation;
  int toolCalls = 0;
  int nextId = 1;

  // Stopped first by the destructor: its threads read everything above.
  std::optional<HttpTestServer> http;

  std::string newId(const char* prefix) {
    // Takes the mutex itself, so it must not be called with the mutex held.
    std::lock_guard lock(mutex);
    char text[32];
    // One counter serves all prefixes, so no number is used twice. The longest prefix, "toolu_",
    // gives 6 + 2 + 22 = 30 characters plus the terminator, which fits in 32; a prefix of more
    // than 7 characters would be cut.
    std::snprintf(text, sizeof text, "%s01%022d", prefix, nextId++);
    return text;
  }

  HttpResponse respond(const Request& request) {
    HttpResponse response = answer(request);
    // Added here and not in answer(), so that error replies carry an id too.
    response.headers.emplace_back("request-id", newId("req_"));
    if (response.contentType.starts_with("text/event-stream"))
      response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
  }

  HttpResponse answer(const Request& request) {
    const std::string path = request.path();
    // Answered alike for each path, before the path is looked at.
    if (request.method == "GET" || request.method == "HEAD") {
      return {200, "application/json", {}, "{}"};
    }
    if (request.method != "POST") return errorResponse(404, "not_found_error", "no such route");
    if (path == "/v1/messages/count_tokens") {
      return {200, "application/json", {}, json{{"input_tokens", 25}}.dump()};
    }
    if (path != "/v1/messages") return errorResponse(404, "not_found_error", "no such route");

    // With exceptions off, malformed text gives a discarded value, which is no object; it gets the
    // same 400 as a valid array or number.
    json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) {
      return errorResponse(400, "invalid_request_error", "body is not a JSON object");
    }
    const std::string model = body.value("model", "claude-sonnet-4-5");
    std::vector<Block> blocks;
    std::string stopReason = "end_turn";
    if (offersTool(body, script.toolName)) {
      // One result anywhere in the history is enough. As the client sends its history again each
      // time, later requests with that history get the final text and not another tool call.
      const bool toolAnswered = !toolResultsOf(body).empty();
      {
        // The lock ends with this block because newId() below locks the same mutex and would
        // otherwise deadlock.
        std::lock_guard lock(mutex);
        conversation.push_back(body);
        // A repeated request that still has no result counts again, and gets a new tool use id.
        if (!toolAnswered) ++toolCalls;
      }
      if (toolAnswered) {
        blocks.push_back({script.finalText, {}, {}, {}});
      } else {
        blocks.push_back({{}, script.toolName, newId("toolu_"), script.toolInput});
        // Tells the client to run the tool and send its result; with "end_turn" the turn would be
        // over.
        stopReason = "tool_use";
      }
    } else {
      blocks.push_back({"OK", {}, {}, {}});
    }

    const std::string messageId = newId("msg_");
    if (body.value("stream", false)) {
      return {200,
              "text/event-stream; charset=utf-8",
              {},
              eventStream(messageId, model, blocks, stopReason)};
    }
    return {200, "application/json", {}, wholeMessage(messageId, model, blocks, stopReason).dump()};
  }
};

// The server is started last, since a request may arrive as soon as it listens and the handler
// reads the script. The handler holds a plain pointer: State owns the server and the server keeps
// the handler, so a shared pointer would form a cycle and State would never be freed.
FakeAnthropicServer::FakeAnthropicServer(Script script) : m_state(std::make_shared<State>()) {
  m_state->script = std::move(script);
  m_state->http.emplace("fake Anthropic server", [state = m_state.get()](const Request& request) {
    return state->respond(request);
  });
}

// Stops the server while the rest of State still exists, as a handler may be using it.
FakeAnthropicServer::~FakeAnthropicServer() { m_state->http.reset(); }

std::uint16_t FakeAnthropicServer::port() const { return m_state->http->port(); }

std::string FakeAnthropicServer::baseUrl() const { return m_state->http->baseUrl(); }

std::vector<FakeAnthropicServer::Request> FakeAnthropicServer::requests() const {
  return m_state->http->requests();
}

std::vector<nlohmann::json> FakeAnthropicServer::conversationRequests() const {
  // Returns a copy made under the lock, so the caller can walk it while requests still arrive.
  std::lock_guard lock(m_state->mutex);
  return m_state->conversation;
}

std::vector<FakeAnthropicServer::ToolResult> FakeAnthropicServer::toolResults() const {
  std::vector<ToolResult> results;
  std::set<std::string> seen;
  for (const json& body : conversationRequests()) {
    for (ToolResult& result : toolResultsOf(body)) {
      // The first result with an id wins. If one request carries A and the next carries A and B,
      // the list is A, B. Results without an id share the empty one, so only the first of them is
      // listed.
      if (seen.insert(result.toolUseId).second) results.push_back(std::move(result));
    }
  }
  return results;
}

int FakeAnthropicServer::toolCallsSent() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->toolCalls;
}

}  // namespace zembrol::testing
