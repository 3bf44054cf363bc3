// The Codex app-server's output as the client reads it: LineFramer fed in fuzzer-chosen
// pieces, each whole line parsed as a JSON-RPC message, each server request through the
// adapter, and every decision it offers back to the JSON-RPC result the client would send.
//
// Input: byte 0 picks the line limit (low six bits + 1 bytes, or the real limit when bit 7 is
// set) and, in bit 6, whether the pieces come from the input; with it, byte 1 gives their
// number (low four bits) and two bytes (little-endian) follow per piece length. The rest is the
// stream; what is left after the pieces arrives as one more chunk.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/codex_app_server_adapter.h"
#include "connectors/codex_app_server_process.h"
#include "model/jsonrpc_message.h"
#include "model/line_framer.h"
#include "fuzz_check.h"
#include "model/agent_models.h"
#include "model/json_value.h"

namespace {

using namespace zembrol;
using Event = LineFramer::Event;

const Date kReceivedAt = Date(std::chrono::seconds(1767225600));

// What the framer must report, read straight off the whole stream.
std::vector<Event> expectedEvents(std::string_view stream, std::size_t limit) {
  std::vector<Event> events;
  while (true) {
    const std::size_t feed = stream.find('\n');
    const std::string_view line = stream.substr(0, feed);
    if (feed == std::string_view::npos) {
      if (line.size() > limit) events.push_back({Event::Kind::overlong, {}});
      return events;
    }
    if (line.size() > limit) {
      events.push_back({Event::Kind::overlong, {}});
    } else if (!line.empty()) {
      events.push_back({Event::Kind::line, std::string(line)});
    }
    stream.remove_prefix(feed + 1);
  }
}

void checkJson(const JSONValue& value) {
  const auto again = JSONValue::parse(value.dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == value);
}

void checkLine(const std::string& line) {
  const auto message = JSONRPCMessage::parse(line);
  if (!message) return;
  const auto again = JSONRPCMessage::parse(message->dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *message);
  if (message->params) {
    (void)CodexAppServerAdapter::userQuestion(*message->params);
    (void)CodexAppServerAdapter::decisions(message->params->find("availableDecisions"));
  }
  const auto request = CodexAppServerAdapter::request(*message, kReceivedAt);
  if (!request) return;
  FUZZ_CHECK(!request->availableDecisions.empty());
  for (const AgentDecision& decision : request->availableDecisions) {
    if (const auto result = CodexAppServerAdapter::result(decision, *request)) checkJson(*result);
    if (const auto typed = decision.typedAnswer(request->summary)) {
      if (const auto result = CodexAppServerAdapter::result(*typed, *request)) checkJson(*result);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = (data[0] & 0x80) ? kMaxCodexLineBytes : std::size_t(data[0] & 0x3F) + 1;
  std::size_t position = 1;
  std::vector<std::size_t> lengths;
  if ((data[0] & 0x40) && position < size) {
    const std::size_t pieces = data[position++] & 0x0F;
    for (std::size_t i = 0; i < pieces && position + 2 <= size; ++i, position += 2) {
      lengths.push_back(std::size_t(data[position]) | std::size_t(data[position + 1]) << 8);
    }
  }
  const std::string_view stream(reinterpret_cast<const char*>(data) + position, size - position);

  // As the reading thread does: append a chunk, then take every event it completes.
  LineFramer framer(limit);
  std::vector<Event> events;
  const auto feed = [&](std::string_view chunk) {
    framer.append(chunk);
    while (auto event = framer.next()) events.push_back(std::move(*event));
  };
  std::size_t offset = 0;
  for (std::size_t length : lengths) {
    const std::string_view chunk = stream.substr(offset, length);
    offset += chunk.size();
    feed(chunk);
  }
  feed(stream.substr(offset));

  const std::vector<Event> expected = expectedEvents(stream, limit);
  FUZZ_CHECK(events.size() == expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    FUZZ_CHECK(events[i].kind == expected[i].kind);
    FUZZ_CHECK(events[i].line == expected[i].line);
    if (events[i].kind == Event::Kind::line) checkLine(events[i].line);
  }
  return 0;
}
