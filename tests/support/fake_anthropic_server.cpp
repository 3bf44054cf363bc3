#include "support/fake_anthropic_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace zembrol::testing {
namespace {

using nlohmann::json;

// Claude Code sends its whole system prompt and tool list with every turn: a few hundred KB.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr int kMaxConnections = 32;

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One HTTP/1.1 connection's input: bytes arrive into a buffer; requests are cut from it.
class RequestReader {
 public:
  RequestReader(int fd, int wakeFd) : m_fd(fd), m_wakeFd(wakeFd) {}

  // The next whole request; nothing when the peer closed, sent something unusable or the
  // server stops.
  std::optional<FakeAnthropicServer::Request> next() {
    std::size_t headerEnd;
    while ((headerEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
      if (m_buffer.size() > kMaxHeaderBytes || !readMore()) return std::nullopt;
    }
    FakeAnthropicServer::Request request;
    std::string_view head(m_buffer.data(), headerEnd);
    const auto lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) {
      return std::nullopt;
    }
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    if (lineEnd != std::string_view::npos) {
      std::string_view rest = head.substr(lineEnd + 2);
      while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          request.headers[lowercase(std::string(line.substr(0, colon)))] =
              trim(line.substr(colon + 1));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
      }
    }
    m_buffer.erase(0, headerEnd + 4);

    if (lowercase(header(request, "expect")) == "100-continue" &&
        !sendAll(m_fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return std::nullopt;
    }
    if (lowercase(header(request, "transfer-encoding")).find("chunked") != std::string::npos) {
      if (!readChunkedBody(request.body)) return std::nullopt;
    } else if (const std::string length = header(request, "content-length"); !length.empty()) {
      std::size_t size = 0;
      const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), size);
      if (error != std::errc() || end != length.data() + length.size() || size > kMaxBodyBytes ||
          !fill(size)) {
        return std::nullopt;
      }
      request.body = m_buffer.substr(0, size);
      m_buffer.erase(0, size);
    }
    return request;
  }

  static std::string header(const FakeAnthropicServer::Request& request, const std::string& name) {
    const auto it = request.headers.find(name);
    return it == request.headers.end() ? std::string() : it->second;
  }

 private:
  bool readMore() {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents) return false;
      break;
    }
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  bool fill(std::size_t size) {
    while (m_buffer.size() < size) {
      if (!readMore()) return false;
    }
    return true;
  }

  std::optional<std::string> line() {
    std::size_t end;
    while ((end = m_buffer.find("\r\n")) == std::string::npos) {
      if (m_buffer.size() > kMaxHeaderBytes || !readMore()) return std::nullopt;
    }
    std::string text = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 2);
    return text;
  }

  bool readChunkedBody(std::string& body) {
    for (;;) {
      const auto sizeLine = line();
      if (!sizeLine) return false;
      std::size_t size = 0;
      const std::string digits = sizeLine->substr(0, sizeLine->find(';'));  // drop extensions
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (error != std::errc() || end == digits.data()) return false;
      if (size == 0) break;
      if (body.size() + size > kMaxBodyBytes || !fill(size + 2)) return false;
      body.append(m_buffer, 0, size);
      m_buffer.erase(0, size + 2);
    }
    for (;;) {  // trailers, up to the empty line
      const auto trailer = line();
      if (!trailer) return false;
      if (trailer->empty()) return true;
    }
  }

  int m_fd;
  int m_wakeFd;
  std::string m_buffer;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

std::string statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

Response errorResponse(int status, const std::string& type, const std::string& message) {
  return {status, "application/json",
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
  if (text.size() < 2) return {text};
  std::size_t cut = text.size() / 2;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {text.substr(0, cut), text.substr(cut)};
}

void addEvent(std::string& out, const std::string& type, const json& data) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += data.dump();
  out += "\n\n";
}

json usage(int outputTokens) {
  return {{"input_tokens", 25},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0},
          {"output_tokens", outputTokens}};
}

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

bool offersTool(const json& body, const std::string& name) {
  const auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) return false;
  return std::any_of(tools->begin(), tools->end(), [&](const json& tool) {
    return tool.is_object() && tool.value("name", "") == name;
  });
}

std::vector<FakeAnthropicServer::ToolResult> toolResultsOf(const json& body) {
  std::vector<FakeAnthropicServer::ToolResult> results;
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return results;
  for (const json& message : *messages) {
    const auto content = message.find("content");
    if (!message.is_object() || content == message.end() || !content->is_array()) continue;
    for (const json& block : *content) {
      if (!block.is_object() || block.value("type", "") != "tool_result") continue;
      FakeAnthropicServer::ToolResult result;
      result.toolUseId = block.value("tool_use_id", "");
      result.isError = block.value("is_error", false);
      const auto text = block.find("content");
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
  Script script;
  int listenFd = -1;
  int wakeFd = -1;
  std::uint16_t port = 0;
  std::thread acceptThread;
  std::atomic<int> openConnections{0};

  mutable std::mutex mutex;  // guards everything below
  std::vector<std::thread> connectionThreads;
  std::vector<Request> requests;
  std::vector<json> conversation;
  int toolCalls = 0;
  int nextId = 1;

  std::string newId(const char* prefix) {
    std::lock_guard lock(mutex);
    char text[32];
    std::snprintf(text, sizeof text, "%s01%022d", prefix, nextId++);
    return text;
  }

  Response answer(const Request& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (request.method == "GET" || request.method == "HEAD") return {200, "application/json", "{}"};
    if (request.method != "POST") return errorResponse(404, "not_found_error", "no such route");
    if (path == "/v1/messages/count_tokens") {
      return {200, "application/json", json{{"input_tokens", 25}}.dump()};
    }
    if (path != "/v1/messages") return errorResponse(404, "not_found_error", "no such route");

    json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) {
      return errorResponse(400, "invalid_request_error", "body is not a JSON object");
    }
    const std::string model = body.value("model", "claude-sonnet-4-5");
    std::vector<Block> blocks;
    std::string stopReason = "end_turn";
    if (offersTool(body, script.toolName)) {
      const bool toolAnswered = !toolResultsOf(body).empty();
      {
        std::lock_guard lock(mutex);
        conversation.push_back(body);
        if (!toolAnswered) ++toolCalls;
      }
      if (toolAnswered) {
        blocks.push_back({script.finalText, {}, {}, {}});
      } else {
        blocks.push_back({{}, script.toolName, newId("toolu_"), script.toolInput});
        stopReason = "tool_use";
      }
    } else {
      blocks.push_back({"OK", {}, {}, {}});
    }

    const std::string messageId = newId("msg_");
    if (body.value("stream", false)) {
      return {200, "text/event-stream; charset=utf-8",
              eventStream(messageId, model, blocks, stopReason)};
    }
    return {200, "application/json", wholeMessage(messageId, model, blocks, stopReason).dump()};
  }

  void serve(int fd) {
    // Bounds a write to a client that stopped reading.
    const timeval sendTimeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    RequestReader reader(fd, wakeFd);
    while (auto request = reader.next()) {
      {
        std::lock_guard lock(mutex);
        requests.push_back(*request);
      }
      const Response response = answer(*request);
      const bool close = lowercase(RequestReader::header(*request, "connection")) == "close";
      std::string message = "HTTP/1.1 " + std::to_string(response.status) + " " +
                            statusText(response.status) + "\r\n";
      message += "Content-Type: " + response.contentType + "\r\n";
      message += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
      message += "request-id: " + newId("req_") + "\r\n";
      if (response.contentType.starts_with("text/event-stream"))
        message += "Cache-Control: no-cache\r\n";
      message += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
      // One write: a head and body sent apart stall on delayed ACKs.
      if (request->method != "HEAD") message += response.body;
      if (!sendAll(fd, message)) break;
      if (close) break;
    }
    ::close(fd);
    --openConnections;
  }

  void acceptLoop() {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents) return;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: let connections close rather than spin.
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (openConnections >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      ++openConnections;
      std::lock_guard lock(mutex);
      connectionThreads.emplace_back([this, fd] { serve(fd); });
    }
  }
};

FakeAnthropicServer::FakeAnthropicServer(Script script) : m_state(std::make_shared<State>()) {
  State& s = *m_state;
  s.script = std::move(script);
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.wakeFd < 0 || s.listenFd < 0) {
    if (s.wakeFd >= 0) ::close(s.wakeFd);
    if (s.listenFd >= 0) ::close(s.listenFd);
    throw std::runtime_error(std::string("fake Anthropic server: socket: ") + std::strerror(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listenFd, 64) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(s.listenFd);
    ::close(s.wakeFd);
    throw std::runtime_error(std::string("fake Anthropic server: bind/listen: ") +
                             std::strerror(error));
  }
  s.port = ntohs(address.sin_port);
  s.acceptThread = std::thread([state = m_state.get()] { state->acceptLoop(); });
}

FakeAnthropicServer::~FakeAnthropicServer() {
  State& s = *m_state;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(s.wakeFd, &one, sizeof one);
  s.acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    threads.swap(s.connectionThreads);
  }
  for (std::thread& thread : threads) thread.join();
  ::close(s.listenFd);
  ::close(s.wakeFd);
}

std::uint16_t FakeAnthropicServer::port() const { return m_state->port; }

std::string FakeAnthropicServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(m_state->port);
}

std::vector<FakeAnthropicServer::Request> FakeAnthropicServer::requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->requests;
}

std::vector<nlohmann::json> FakeAnthropicServer::conversationRequests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->conversation;
}

std::vector<FakeAnthropicServer::ToolResult> FakeAnthropicServer::toolResults() const {
  std::vector<ToolResult> results;
  std::set<std::string> seen;
  for (const json& body : conversationRequests()) {
    for (ToolResult& result : toolResultsOf(body)) {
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
