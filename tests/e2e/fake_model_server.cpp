#include "fake_model_server.h"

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
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace zembrol::testing {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr int kMaxConnections = 32;

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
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

struct HttpRequest {
  FakeModelServer::Request request;
  std::map<std::string, std::string> headers;
};

// HTTP/1.1 requests cut from one connection's bytes (content-length or chunked bodies).
class Reader {
 public:
  Reader(int fd, int wakeFd) : m_fd(fd), m_wakeFd(wakeFd) {}

  std::optional<HttpRequest> next() {
    std::size_t headerEnd;
    while ((headerEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
      if (m_buffer.size() > kMaxHeaderBytes || !readMore()) return std::nullopt;
    }
    HttpRequest http;
    const std::string head = m_buffer.substr(0, headerEnd);
    m_buffer.erase(0, headerEnd + 4);
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart <= head.size()) {
      auto lineEnd = head.find("\r\n", lineStart);
      if (lineEnd == std::string::npos) lineEnd = head.size();
      const std::string line = head.substr(lineStart, lineEnd - lineStart);
      if (first) {
        const auto a = line.find(' ');
        const auto b = line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos) return std::nullopt;
        http.request.method = line.substr(0, a);
        http.request.target = line.substr(a + 1, b - a - 1);
        first = false;
      } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        http.headers[lowercase(line.substr(0, colon))] = value;
      }
      lineStart = lineEnd + 2;
    }
    if (lowercase(header(http, "expect")) == "100-continue" &&
        !sendAll(m_fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return std::nullopt;
    }
    if (lowercase(header(http, "transfer-encoding")).find("chunked") != std::string::npos) {
      if (!readChunked(http.request.body)) return std::nullopt;
    } else if (const std::string length = header(http, "content-length"); !length.empty()) {
      std::size_t size = 0;
      const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), size);
      if (error != std::errc() || size > kMaxBodyBytes || !fill(size)) return std::nullopt;
      http.request.body = m_buffer.substr(0, size);
      m_buffer.erase(0, size);
    }
    return http;
  }

  static std::string header(const HttpRequest& http, const std::string& name) {
    const auto it = http.headers.find(name);
    return it == http.headers.end() ? std::string() : it->second;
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
  bool readChunked(std::string& body) {
    for (;;) {
      const auto sizeLine = line();
      if (!sizeLine) return false;
      const std::string digits = sizeLine->substr(0, sizeLine->find(';'));
      std::size_t size = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (error != std::errc() || end == digits.data()) return false;
      if (size == 0) break;
      if (body.size() + size > kMaxBodyBytes || !fill(size + 2)) return false;
      body.append(m_buffer, 0, size);
      m_buffer.erase(0, size + 2);
    }
    for (;;) {
      const auto trailer = line();
      if (!trailer) return false;
      if (trailer->empty()) return true;
    }
  }

  int m_fd;
  int m_wakeFd;
  std::string m_buffer;
};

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
  Script script;
  int listenFd = -1;
  int wakeFd = -1;
  std::uint16_t port = 0;
  std::thread acceptThread;
  std::atomic<int> openConnections{0};

  mutable std::mutex mutex;
  std::vector<std::thread> threads;
  std::vector<Request> requests;
  int toolCalls = 0;
  int nextId = 1;

  std::string newId(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return prefix + std::to_string(nextId++);
  }

  std::string chatStream(const json& body) {
    const std::string id = newId("chatcmpl-");
    const std::string model = body.value("model", "fake-model");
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
    const bool conversation =
        !script.toolCalls.empty() &&
        std::find(names.begin(), names.end(), script.toolCalls[0].name) != names.end();
    const int step = conversation ? chatToolResults(body) : -1;
    if (conversation && step < static_cast<int>(script.toolCalls.size())) {
      {
        std::lock_guard lock(mutex);
        ++toolCalls;
      }
      const ToolCall& call = script.toolCalls[static_cast<std::size_t>(step)];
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
    out +=
        sse({{"id", id},
             {"object", "chat.completion.chunk"},
             {"created", 1767225600},
             {"model", model},
             {"choices", json::array()},
             {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}});
    out += "data: [DONE]\n\n";
    return out;
  }

  std::string responsesStream(const json& body) {
    const std::string id = newId("resp_");
    const std::string messageId = newId("msg_");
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

  // Status, content type and body.
  std::tuple<int, std::string, std::string> answer(const Request& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (request.method == "GET") return {200, "application/json", R"({"object":"list","data":[]})"};
    const json body = json::parse(request.body, nullptr, false);
    if (request.method != "POST" || !body.is_object()) {
      return {404, "application/json", R"({"error":{"message":"no such route"}})"};
    }
    if (path.ends_with("/chat/completions")) return {200, "text/event-stream", chatStream(body)};
    if (path.ends_with("/responses")) return {200, "text/event-stream", responsesStream(body)};
    return {404, "application/json", R"({"error":{"message":"no such route"}})"};
  }

  void serve(int fd) {
    const timeval sendTimeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    Reader reader(fd, wakeFd);
    while (auto http = reader.next()) {
      {
        std::lock_guard lock(mutex);
        requests.push_back(http->request);
      }
      const auto [status, type, body] = answer(http->request);
      const bool close = lowercase(Reader::header(*http, "connection")) == "close";
      std::string message =
          "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") + "\r\n";
      message += "Content-Type: " + type + "\r\n";
      message += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      message += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
      message += body;
      if (!sendAll(fd, message) || close) break;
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
      if (fd < 0) continue;
      if (openConnections >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      ++openConnections;
      std::lock_guard lock(mutex);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }
};

FakeModelServer::FakeModelServer(Script script) : m_state(std::make_shared<State>()) {
  State& s = *m_state;
  s.script = std::move(script);
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (s.wakeFd < 0 || s.listenFd < 0 ||
      ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listenFd, 64) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    if (s.listenFd >= 0) ::close(s.listenFd);
    if (s.wakeFd >= 0) ::close(s.wakeFd);
    throw std::runtime_error(std::string("fake model server: ") + std::strerror(error));
  }
  s.port = ntohs(address.sin_port);
  s.acceptThread = std::thread([state = m_state.get()] { state->acceptLoop(); });
}

FakeModelServer::~FakeModelServer() {
  State& s = *m_state;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(s.wakeFd, &one, sizeof one);
  s.acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    threads.swap(s.threads);
  }
  for (std::thread& thread : threads) thread.join();
  ::close(s.listenFd);
  ::close(s.wakeFd);
}

std::uint16_t FakeModelServer::port() const { return m_state->port; }

std::string FakeModelServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(m_state->port) + "/v1";
}

std::vector<FakeModelServer::Request> FakeModelServer::requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->requests;
}

int FakeModelServer::toolCallsSent() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->toolCalls;
}

}  // namespace zembrol::testing
