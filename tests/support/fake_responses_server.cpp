#include "support/fake_responses_server.h"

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
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace zembrol::testing {
namespace {

using nlohmann::json;

// Codex sends its instructions and tool list with every request: tens of KB.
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

struct Incoming {
  FakeResponsesServer::Request request;
  bool close = false;
};

// One HTTP/1.1 connection's input; requests are cut from a buffer (Content-Length bodies).
class RequestReader {
 public:
  RequestReader(int fd, int wakeFd) : m_fd(fd), m_wakeFd(wakeFd) {}

  std::optional<Incoming> next() {
    std::size_t headerEnd;
    while ((headerEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
      if (m_buffer.size() > kMaxHeaderBytes || !readMore()) return std::nullopt;
    }
    const std::string head = m_buffer.substr(0, headerEnd);
    m_buffer.erase(0, headerEnd + 4);
    const auto lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return std::nullopt;
    Incoming incoming;
    incoming.request.method = requestLine.substr(0, firstSpace);
    incoming.request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::size_t length = 0;
    for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
      const auto end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end == std::string::npos ? end : end - at - 2);
      at = end;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lowercase(line.substr(0, colon));
      const std::string value = trim(line.substr(colon + 1));
      if (name == "content-length") {
        const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (error != std::errc() || stop != value.data() + value.size() || length > kMaxBodyBytes) {
          return std::nullopt;
        }
      } else if (name == "transfer-encoding" || name == "content-encoding") {
        return std::nullopt;  // Codex sends neither; refusing is clearer than misreading
      } else if (name == "connection") {
        incoming.close = lowercase(value) == "close";
      }
    }
    while (m_buffer.size() < length) {
      if (!readMore()) return std::nullopt;
    }
    incoming.request.body = m_buffer.substr(0, length);
    m_buffer.erase(0, length);
    return incoming;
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

  int m_fd;
  int m_wakeFd;
  std::string m_buffer;
};

void addEvent(std::string& out, const json& data) {
  out += "event: ";
  out += data.at("type").get<std::string>();
  out += "\ndata: ";
  out += data.dump();
  out += "\n\n";
}

std::string eventStream(const std::string& responseId, const std::string& model, const json& item) {
  std::string out;
  const json response = {{"id", responseId}, {"object", "response"}, {"model", model},
                         {"status", "in_progress"}, {"output", json::array()}};
  addEvent(out, {{"type", "response.created"}, {"response", response}});
  addEvent(out, {{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}});
  addEvent(out, {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  json completed = response;
  completed["status"] = "completed";
  completed["output"] = json::array({item});
  completed["usage"] = {{"input_tokens", 25},
                        {"input_tokens_details", {{"cached_tokens", 0}}},
                        {"output_tokens", 12},
                        {"output_tokens_details", {{"reasoning_tokens", 0}}},
                        {"total_tokens", 37}};
  addEvent(out, {{"type", "response.completed"}, {"response", completed}});
  return out;
}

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
    if (text != item.end() && text->is_string()) output.output = text->get<std::string>();
    else if (text != item.end()) output.output = text->dump();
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
  return {{{"type", "function_call"},
           {"id", "fc_zembrol_1"},
           {"call_id", "call_zembrol_1"},
           {"name", "exec_command"},
           {"arguments", arguments.dump()}},
          "Done."};
}

FakeResponsesServer::Script FakeResponsesServer::Script::patch(const std::string& patchText) {
  return {{{"type", "custom_tool_call"},
           {"id", "ctc_zembrol_1"},
           {"call_id", "call_zembrol_patch"},
           {"name", "apply_patch"},
           {"input", patchText}},
          "Done."};
}

struct FakeResponsesServer::State {
  Script script;
  int listenFd = -1;
  int wakeFd = -1;
  std::uint16_t port = 0;
  std::thread acceptThread;
  std::atomic<int> openConnections{0};

  mutable std::mutex mutex;  // guards everything below
  std::vector<std::thread> connectionThreads;
  std::vector<Request> requests;
  std::vector<json> bodies;
  int toolCalls = 0;
  int nextId = 1;

  // Status and body of the answer.
  std::pair<int, std::string> answer(const Request& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (request.method != "POST" || path != "/v1/responses") {
      return {404, R"({"error":{"message":"no such route","type":"invalid_request_error"}})"};
    }
    json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) {
      return {400, R"({"error":{"message":"body is not a JSON object","type":"invalid_request_error"}})"};
    }
    const bool answered = !toolOutputsOf(body).empty();
    json item;
    int id;
    {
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
    return {200, eventStream("resp_zembrol_" + std::to_string(id), body.value("model", "fake"), item)};
  }

  void serve(int fd) {
    const timeval sendTimeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    RequestReader reader(fd, wakeFd);
    while (auto incoming = reader.next()) {
      {
        std::lock_guard lock(mutex);
        requests.push_back(incoming->request);
      }
      const auto [status, body] = answer(incoming->request);
      std::string message = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error");
      message += "\r\nContent-Type: ";
      message += status == 200 ? "text/event-stream" : "application/json";
      message += "\r\nContent-Length: " + std::to_string(body.size());
      message += incoming->close ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n";
      message += body;
      if (!sendAll(fd, message) || incoming->close) break;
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
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

FakeResponsesServer::FakeResponsesServer(Script script) : m_state(std::make_shared<State>()) {
  State& s = *m_state;
  s.script = std::move(script);
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC);
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.wakeFd < 0 || s.listenFd < 0) {
    if (s.wakeFd >= 0) ::close(s.wakeFd);
    if (s.listenFd >= 0) ::close(s.listenFd);
    throw std::runtime_error(std::string("fake Responses server: socket: ") + std::strerror(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listenFd, 64) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(s.listenFd);
    ::close(s.wakeFd);
    throw std::runtime_error(std::string("fake Responses server: bind/listen: ") +
                             std::strerror(error));
  }
  s.port = ntohs(address.sin_port);
  s.acceptThread = std::thread([state = m_state.get()] { state->acceptLoop(); });
}

FakeResponsesServer::~FakeResponsesServer() {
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

std::uint16_t FakeResponsesServer::port() const { return m_state->port; }

std::string FakeResponsesServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(m_state->port) + "/v1";
}

std::vector<FakeResponsesServer::Request> FakeResponsesServer::requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->requests;
}

int FakeResponsesServer::toolCallsSent() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->toolCalls;
}

std::vector<FakeResponsesServer::ToolOutput> FakeResponsesServer::toolOutputs() const {
  std::vector<json> bodies;
  {
    std::lock_guard lock(m_state->mutex);
    bodies = m_state->bodies;
  }
  std::vector<ToolOutput> outputs;
  std::set<std::string> seen;
  for (const json& body : bodies) {
    for (ToolOutput& output : toolOutputsOf(body)) {
      if (seen.insert(output.callId).second) outputs.push_back(std::move(output));
    }
  }
  return outputs;
}

}  // namespace zembrol::testing
