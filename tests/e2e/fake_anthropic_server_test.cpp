// The scripted model server on the wire, without an agent: the stream form the real client
// needs, and the requests it may send that the end-to-end runs do not always exercise.

#include "support/fake_anthropic_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zembrol::testing {
namespace {

using nlohmann::json;

// One keep-alive HTTP/1.1 connection to the server.
class HttpConnection {
 public:
  // A failed connect leaves m_fd at -1, which send, readMore and the destructor each test, so the
  // test sees a false send instead of a crash.
  explicit HttpConnection(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~HttpConnection() {
    if (m_fd >= 0) ::close(m_fd);
  }

  // MSG_NOSIGNAL makes a write to a closed peer return an error; without it SIGPIPE would end the
  // whole test process. A partial write counts as failure and is not continued.
  bool send(const std::string& bytes) {
    return m_fd >= 0 && ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(bytes.size());
  }

  struct Response {
    std::string head;
    std::string body;
  };
  // The next response, framed by its Content-Length; nothing within 10 s means failure.
  std::optional<Response> read(bool headOnly = false) {
    std::size_t end;
    // The buffer is searched before the socket is read, because an earlier recv may already have
    // brought in the start of this response.
    while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return std::nullopt;
    }
    Response response{m_buffer.substr(0, end), {}};
    // The 4 is the length of the blank-line separator, which belongs neither to head nor to body.
    m_buffer.erase(0, end + 4);
    const auto at = response.head.find("Content-Length: ");
    if (at == std::string::npos) return std::nullopt;
    // A reply to HEAD may state a Content-Length but carries no body, so waiting for those bytes
    // would run into the timeout. Otherwise 16 skips the text "Content-Length: " and stoul stops
    // at the carriage return after the digits.
    const std::size_t length = headOnly ? 0 : std::stoul(response.head.substr(at + 16));
    while (m_buffer.size() < length) {
      if (!readMore()) return std::nullopt;
    }
    response.body = m_buffer.substr(0, length);
    // Bytes beyond this body stay in the buffer for the next read, which keeps responses apart on
    // the reused connection.
    m_buffer.erase(0, length);
    return response;
  }

 private:
  bool readMore() {
    pollfd p{m_fd, POLLIN, 0};
    // The limit applies to one wait, not to the whole response: each piece that arrives starts a
    // new 10 s. A recv of 0 below means the peer closed, which ends the read as a failure too.
    if (m_fd < 0 || ::poll(&p, 1, 10000) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int m_fd;
  std::string m_buffer;
};

std::string post(const std::string& body) {
  // Content-Length counts bytes, as size() does, so a body with "é" in it, two bytes in UTF-8, is
  // still framed correctly.
  return "POST /v1/messages?beta=true HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Event {
  std::string name;
  json data;
};

// Splits a server-sent-event body; every event must be an "event:" line, a "data:" line whose
// JSON names the same type, and a blank line.
std::vector<Event> parseEvents(const std::string& body) {
  std::vector<Event> events;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find("\n\n", at);
    // gtest's ASSERT macros need a function returning void, so the failure is recorded here and
    // the break below leaves the loop; going on with npos would cut the wrong block.
    EXPECT_NE(end, std::string::npos) << "unterminated event at " << at;
    if (end == std::string::npos) break;
    const std::string block = body.substr(at, end - at);
    at = end + 2;
    const std::size_t newline = block.find('\n');
    EXPECT_EQ(block.rfind("event: ", 0), 0u) << block;
    EXPECT_EQ(block.compare(newline + 1, 6, "data: "), 0) << block;
    // In "event: ping\ndata: {...}" the newline is at 11, so the name is the 4 characters from 7
    // and the JSON starts at 18, past the newline and the six characters of "data: ". Malformed
    // JSON throws, which gtest reports as a failure.
    Event event{block.substr(7, newline - 7), json::parse(block.substr(newline + 7))};
    EXPECT_EQ(event.data.value("type", ""), event.name) << block;
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> result;
  for (const Event& event : events) result.push_back(event.name);
  return result;
}

const json kBash = {{"name", "Bash"}, {"input_schema", {{"type", "object"}}}};

TEST(FakeAnthropicServerTest, ScriptsOneToolCallThenClosesTheTurnOnItsResult) {
  FakeAnthropicServer server({"Bash", {{"command", "touch /tmp/é"}}, "All done."});
  HttpConnection connection(server.port());

  // Offers the scripted tool, which makes this a conversation request; the side request in the
  // next test offers none and gets no tool call.
  json request = {{"model", "claude-test"},
                  {"stream", true},
                  {"tools", {kBash}},
                  {"messages", {{{"role", "user"}, {"content", "go"}}}}};
  ASSERT_TRUE(connection.send(post(request.dump())));
  auto first = connection.read();
  ASSERT_TRUE(first);
  EXPECT_NE(first->head.find("Content-Type: text/event-stream"), std::string::npos);
  const auto toolTurn = parseEvents(first->body);
  // The order is checked as a whole, including the two deltas: the tool's input must come in
  // pieces, as the real client has to assemble it.
  EXPECT_EQ(names(toolTurn),
            (std::vector<std::string>{"message_start", "ping", "content_block_start",
                                      "content_block_delta", "content_block_delta",
                                      "content_block_stop", "message_delta", "message_stop"}));
  // Fatal, because the fixed indexes below would read past the end of a shorter vector.
  ASSERT_EQ(toolTurn.size(), 8u);
  EXPECT_EQ(toolTurn[0].data["message"]["model"], "claude-test");
  const json& block = toolTurn[2].data["content_block"];
  EXPECT_EQ(block["type"], "tool_use");
  EXPECT_EQ(block["name"], "Bash");
  // A fragment need not be valid JSON by itself, so the two are joined before parsing. The "é" in
  // the command shows that the split and the escaping keep non-ASCII text intact.
  const std::string partial = toolTurn[3].data["delta"]["partial_json"].get<std::string>() +
                              toolTurn[4].data["delta"]["partial_json"].get<std::string>();
  EXPECT_EQ(toolTurn[3].data["delta"]["type"], "input_json_delta");
  EXPECT_EQ(json::parse(partial), (json{{"command", "touch /tmp/é"}}));
  EXPECT_EQ(toolTurn[6].data["delta"]["stop_reason"], "tool_use");

  // The streamed block goes back as the assistant's turn, so that the tool_use_id in the result
  // below refers to a call present in the history.
  request["messages"].push_back({{"role", "assistant"}, {"content", json::array({block})}});
  const json toolResult = {
      {"type", "tool_result"},
      {"tool_use_id", block["id"]},
      {"is_error", true},
      {"content", json::array({{{"type", "text"}, {"text", "Denied in Zembrol"}}})}};
  request["messages"].push_back({{"role", "user"}, {"content", json::array({toolResult})}});
  ASSERT_TRUE(connection.send(post(request.dump())));  // same connection: keep-alive
  auto second = connection.read();
  ASSERT_TRUE(second);
  const auto textTurn = parseEvents(second->body);
  // One delta fewer than in the tool turn, so message_delta with its stop reason is at index 5
  // here and not at 6.
  ASSERT_EQ(textTurn.size(), 7u);
  EXPECT_EQ(textTurn[2].data["content_block"]["type"], "text");
  EXPECT_EQ(textTurn[3].data["delta"], (json{{"type", "text_delta"}, {"text", "All done."}}));
  EXPECT_EQ(textTurn[5].data["delta"]["stop_reason"], "end_turn");

  // Two requests were answered but one tool call was sent: the request that brought the result got
  // the closing text instead of a second call.
  EXPECT_EQ(server.toolCallsSent(), 1);
  EXPECT_EQ(server.conversationRequests().size(), 2u);
  const auto results = server.toolResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].toolUseId, block["id"]);
  EXPECT_TRUE(results[0].isError);
  EXPECT_EQ(results[0].text, "Denied in Zembrol");
}

TEST(FakeAnthropicServerTest, AnswersSideRequestsAndProbesHarmlessly) {
  // The final text must not show up in this test: a side request gets "OK", as checked below.
  FakeAnthropicServer server({"Bash", {{"command", "true"}}, "unused"});
  HttpConnection connection(server.port());

  // A title request without tools, its body sent in chunks.
  const std::string body = json{{"model", "claude-haiku"},
                                {"max_tokens", 32},
                                {"messages", {{{"role", "user"}, {"content", "title?"}}}}}
                               .dump();
  // Splitting after 10 bytes cuts through the middle of a JSON key, so the server can parse the
  // body only after joining the chunks.
  const std::string firstHalf = body.substr(0, 10);
  const std::string secondHalf = body.substr(10);
  char sizes[64];
  // Chunk sizes are hexadecimal. The first half gives "a" in lower case with an extension after
  // it; the second, 78 bytes, gives "4E" in upper case. The decoder thus has to accept both cases
  // and skip the extension.
  std::snprintf(sizes, sizeof sizes, "%zx", firstHalf.size());
  std::string chunked =
      "POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  chunked += std::string(sizes) + ";ext=1\r\n" + firstHalf + "\r\n";
  std::snprintf(sizes, sizeof sizes, "%zX", secondHalf.size());
  // The chunk of size 0 and the empty line after it end the body; without them the server would go
  // on waiting for more.
  chunked += std::string(sizes) + "\r\n" + secondHalf + "\r\n0\r\n\r\n";
  ASSERT_TRUE(connection.send(chunked));
  auto title = connection.read();
  ASSERT_TRUE(title);
  // The request did not ask for a stream, so the whole body is one JSON message and is not passed
  // to parseEvents.
  const json message = json::parse(title->body);
  EXPECT_EQ(message["type"], "message");
  EXPECT_EQ(message["content"], (json{{{"type", "text"}, {"text", "OK"}}}));

  ASSERT_TRUE(connection.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without headOnly, read would wait for the body length the head may announce and fail after 10
  // s.
  auto head = connection.read(/*headOnly=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->head.rfind("HTTP/1.1 200", 0), 0u);

  // An unknown route must still consume its two-byte body and answer with JSON, not drop the
  // connection.
  ASSERT_TRUE(connection.send("POST /v1/other HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  auto other = connection.read();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->head.rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(json::parse(other->body)["type"], "error");

  const auto requests = server.requests();
  // The log holds the probe and the refused route as well as the title request, in the order they
  // were sent.
  ASSERT_EQ(requests.size(), 3u);
  // The recorded body is the joined text, free of chunk sizes and extension, while the headers
  // still tell how it came. Their names are stored in lower case.
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(requests[1].method, "HEAD");
  EXPECT_EQ(server.toolCallsSent(), 0);
  EXPECT_TRUE(server.conversationRequests().empty());
}

}  // namespace
}  // namespace zembrol::testing
