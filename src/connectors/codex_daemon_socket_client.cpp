#include "connectors/codex_daemon_socket_client.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "connectors/websocket_framing.h"
#include "model/base64.h"
#include "model/clock.h"
#include "model/file_io.h"
#include "model/peer_credentials.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using Failure = CodexDaemonClient::Failure;

// The daemon's socket path must fit a 104-byte path field with its terminating zero, the
// smallest that Codex runs on; Linux would allow 107.
constexpr std::size_t kMaxSocketPathBytes = 103;
constexpr std::size_t kReadBlockBytes = 65'536;
// The longest wait between two looks at the deadline.
constexpr auto kWaitSlice = 1000ms;
// An upgrade answer is a few header lines; a daemon that sends more without ending them is
// not one.
constexpr std::size_t kMaxUpgradeAnswerBytes = 65'536;

[[noreturn]] void fail(Failure failure, std::string message = {}) {
  throw CodexDaemonError(failure, std::move(message));
}

bool fillRandom(void* bytes, std::size_t size) {
  auto* out = static_cast<unsigned char*>(bytes);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::getrandom(out + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// A client end of one WebSocket exchange: text frames only, every read bounded by the one
// deadline of the exchange.
class WebSocketClient {
 public:
  WebSocketClient(const std::string& path, std::chrono::milliseconds timeout,
                  const CodexDaemonSocketClient::Options& options)
      : m_clock(options.clock ? *options.clock : systemClock()),
        m_fd(unixpeer::connectToUser(path, kMaxSocketPathBytes,
                                     options.expectedPeerUid.value_or(unixpeer::currentUser()))) {
    // The socket carries the user's words into their own Codex: another user's daemon is none.
    if (m_fd.get() < 0) fail(Failure::noDaemon);
    m_deadline = m_clock.monotonicNow() + timeout;
    upgrade();
  }

  void sendJSON(const nlohmann::json& object) {
    // Text the user typed may hold broken UTF-8; it is repaired rather than refused.
    const std::string payload =
        object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::array<std::uint8_t, 4> mask{};
    if (!fillRandom(mask.data(), mask.size())) fail(Failure::closed);
    writeAll(websocket::encodeClientTextFrame(payload, mask));
  }

  nlohmann::json readJSON() {
    for (;;) {
      std::optional<websocket::FrameReader::Event> event;
      while (!(event = m_frames.next())) fill();
      if (event->kind == websocket::FrameReader::Event::Kind::oversized) fail(Failure::closed);
      const websocket::FrameReader::Frame& frame = event->frame;
      if (frame.opcode == websocket::kOpClose) fail(Failure::closed);
      if (frame.opcode != websocket::kOpText) continue;  // pings, pongs, binary: no reply
      nlohmann::json object = nlohmann::json::parse(frame.payload, nullptr, false);
      if (object.is_object()) return object;
    }
  }

  nlohmann::json waitForResponse(std::int64_t id) {
    for (;;) {
      nlohmann::json message = readJSON();
      if (message.contains("method")) continue;  // the daemon's own requests and notifications
      const auto found = message.find("id");
      if (found == message.end() || !found->is_number_integer() ||
          found->get<std::int64_t>() != id) {
        continue;
      }
      const auto error = message.find("error");
      if (error != message.end() && error->is_object()) {
        const auto text = error->find("message");
        fail(Failure::rejected, text != error->end() && text->is_string() ? text->get<std::string>()
                                                                          : std::string("error"));
      }
      const auto result = message.find("result");
      return result != message.end() && result->is_object() ? *result : nlohmann::json::object();
    }
  }

 private:
  void upgrade() {
    std::array<std::uint8_t, 16> nonce{};
    if (!fillRandom(nonce.data(), nonce.size())) fail(Failure::noDaemon);
    writeAll(websocket::upgradeRequest(base64::encode(nonce.data(), nonce.size())));
    std::string answer;
    for (;;) {
      if (const auto found = websocket::findUpgradeAnswer(answer)) {
        if (!websocket::acceptsUpgrade(found->head)) fail(Failure::handshake);
        // Frame bytes that came with the answer belong to the first frame.
        m_frames.append(std::string_view(answer).substr(found->consumed));
        return;
      }
      if (answer.size() > kMaxUpgradeAnswerBytes) fail(Failure::handshake);
      answer += readSome();
    }
  }

  void fill() { m_frames.append(readSome()); }

  // Up to one block of bytes; empty when a wait slice passed without any.
  std::string readSome() {
    const auto remaining = m_deadline - m_clock.monotonicNow();
    if (remaining <= MonotonicTime::duration::zero()) fail(Failure::timeout);
    const auto slice = std::min<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(remaining), kWaitSlice);
    pollfd p{m_fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (ready < 0) {
      if (errno == EINTR) return {};
      fail(Failure::closed);
    }
    if (ready == 0) return {};
    std::string block(kReadBlockBytes, '\0');
    ssize_t n;
    do {
      n = ::read(m_fd.get(), block.data(), block.size());
    } while (n < 0 && errno == EINTR);
    if (n < 1) fail(Failure::closed);
    block.resize(static_cast<std::size_t>(n));
    return block;
  }

  void writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 1) fail(Failure::closed);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  const Clock& m_clock;
  fileio::UniqueFd m_fd;
  MonotonicTime m_deadline{};
  websocket::FrameReader m_frames;
};

}  // namespace

CodexDaemonSocketClient::CodexDaemonSocketClient() : CodexDaemonSocketClient(Options{}) {}

CodexDaemonSocketClient::CodexDaemonSocketClient(Options options) : m_options(options) {}

void CodexDaemonSocketClient::startTurn(const std::string& threadID, const std::string& text,
                                        const std::string& socketPath,
                                        std::chrono::milliseconds timeout) {
  WebSocketClient client(socketPath, timeout, m_options);
  client.sendJSON(
      {{"id", 1},
       {"method", "initialize"},
       {"params",
        {{"clientInfo", {{"name", "zembrol"}, {"title", "Zembrol"}, {"version", "1"}}}}}});
  client.waitForResponse(1);
  client.sendJSON({{"method", "initialized"}});
  client.sendJSON({{"id", 2},
                   {"method", "turn/start"},
                   {"params",
                    {{"threadId", threadID},
                     {"input", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}}});
  client.waitForResponse(2);
}

}  // namespace zembrol
