#include "hookhelper/hook_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "integration/hook_protocol.h"
#include "model/file_io.h"
#include "model/json_value.h"
#include "model/peer_credentials.h"
#include "model/random_id.h"

namespace zembrol::hookhelper {
namespace {

constexpr std::size_t kMaxBytes = hookprotocol::kMaxEnvelopeBytes;

class Socket {
 public:
  Socket() : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

using SteadyClock = std::chrono::steady_clock;

// Reads to end of file, stopping as soon as more than `limit` bytes have come.
// Nothing on a read error.
std::optional<std::string> readAll(int fd, std::size_t limit) {
  std::string data;
  std::array<char, 65536> chunk;
  while (data.size() <= limit) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return data;
}

enum class Wait { ready, timedOut, failed };

// Waits until the non-blocking `fd` can do `events`, or `deadline` (none: no limit) passes.
Wait waitFor(int fd, short events, std::optional<SteadyClock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0) return Wait::timedOut;
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return Wait::ready;  // an error or hang-up shows in the call that follows
    if (n < 0 && errno != EINTR) return Wait::failed;
  }
}

// Sends all of `bytes` by `deadline`.
Wait sendAll(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: an application that already closed must not kill the helper.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Wait::failed;
    if (const Wait wait = waitFor(fd, POLLOUT, deadline); wait != Wait::ready) return wait;
  }
  return Wait::ready;
}

// Appends what arrives to `data` until the broker closes (ready), `data` holds a line feed
// when `toLineFeed` (ready), more than the envelope limit has come (ready: the caller judges
// the size), or `deadline` (none: no limit) passes.
Wait receive(int fd, std::string& data, bool toLineFeed,
             std::optional<SteadyClock::time_point> deadline) {
  std::array<char, 65536> chunk;
  for (;;) {
    if (data.size() > kMaxBytes) return Wait::ready;
    if (toLineFeed && data.find('\n') != std::string::npos) return Wait::ready;
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n == 0) return Wait::ready;
    if (n > 0) {
      data.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Wait::failed;
    if (const Wait wait = waitFor(fd, POLLIN, deadline); wait != Wait::ready) return wait;
  }
}

// Writes to a descriptor whose reader may be gone without a SIGPIPE, whatever the process's
// disposition of the signal: it is blocked on this thread for the write, and the one a closed
// pipe raised is taken back before the mask is restored. A SIGPIPE that was already pending
// belongs to someone else and stays. (send with MSG_NOSIGNAL works on sockets only, and the
// agent's end of our standard output is usually a pipe.)
bool writeWithoutSigpipe(int fd, std::string_view bytes) {
  sigset_t pipeOnly;
  ::sigemptyset(&pipeOnly);
  ::sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pendingBefore;
  ::sigemptyset(&pendingBefore);
  ::sigpending(&pendingBefore);
  const bool pendingAlready = ::sigismember(&pendingBefore, SIGPIPE) == 1;
  sigset_t previousMask;
  if (::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previousMask) != 0) return false;
  const bool written = fileio::writeAll(fd, bytes);
  const int error = errno;
  if (!written && error == EPIPE && !pendingAlready) {
    const timespec noWait{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  errno = error;
  return written;
}

// Parses one JSON text; discarded on malformed input, a NUL byte or nesting deeper than
// `maxDepth`.
nlohmann::json parseJson(std::string_view text, std::size_t maxDepth) {
  if (!safeToParseJson(text, maxDepth)) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<nlohmann::json> parsePayload(std::string_view input) {
  if (input.size() > kMaxBytes) return std::nullopt;
  nlohmann::json payload = parseJson(input, hookprotocol::kMaxPayloadNestingDepth);
  if (!payload.is_object()) return std::nullopt;
  return payload;
}

HelperArguments parseArguments(int argc, const char* const* argv) {
  HelperArguments arguments;
  bool providerSearched = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--statusline") arguments.statusLine = true;
    if (!providerSearched && argument == "--provider") {
      providerSearched = true;
      if (i + 1 < argc) arguments.provider = argv[i + 1];
    }
  }
  return arguments;
}

std::string addHelperKeys(nlohmann::json& payload, const HelperArguments& arguments, long pid) {
  if (arguments.provider) payload["zembrol_provider"] = *arguments.provider;
  payload["zembrol_pid"] = pid;
  if (arguments.statusLine) payload["hook_event_name"] = "StatusLine";

  const auto event = payload.find("hook_event_name");
  const bool isPermissionRequest = event != payload.end() && event->is_string() &&
                                   event->get_ref<const std::string&>() == "PermissionRequest";
  return isPermissionRequest ? "request" : "event";
}

std::optional<std::string> buildEnvelope(const nlohmann::json& payload, std::string_view kind,
                                         std::string_view nonce) {
  nlohmann::json envelope = {
      {"version", hookprotocol::kEnvelopeVersion},
      {"kind", kind},
      {"nonce", nonce},
      {"payload", payload},
  };
  if (kind == "request") envelope["acknowledge"] = true;
  std::string text = compact(envelope);
  if (text.size() > kMaxBytes) return std::nullopt;
  return text;
}

std::optional<std::string> outputForReply(std::string_view reply) {
  const nlohmann::json parsed = parseJson(reply, hookprotocol::kMaxReplyNestingDepth);
  if (!parsed.is_object()) return std::nullopt;
  const auto kind = parsed.find("kind");
  if (kind == parsed.end() || !kind->is_string() ||
      kind->get_ref<const std::string&>() != "decision") {
    return std::nullopt;
  }
  const auto payload = parsed.find("payload");
  if (payload == parsed.end() || !(payload->is_object() || payload->is_array())) {
    return std::nullopt;
  }
  return compact(*payload) + "\n";
}

bool isAcknowledgement(std::string_view line) {
  const nlohmann::json parsed = parseJson(line, kMaxJsonNestingDepth);
  if (!parsed.is_object()) return false;
  const auto kind = parsed.find("kind");
  const auto payload = parsed.find("payload");
  if (kind == parsed.end() || *kind != "receipt" || payload == parsed.end() ||
      !payload->is_object()) {
    return false;
  }
  const auto pending = payload->find("pending");
  return pending != payload->end() && *pending == true;
}

std::string_view describe(HelperExit exit) {
  switch (exit) {
    case HelperExit::ok:
      return "ok";
    case HelperExit::noInput:
      return "no input";
    case HelperExit::inputTooLarge:
      return "input too large";
    case HelperExit::inputNotObject:
      return "input not a JSON object";
    case HelperExit::noSocketPath:
      return "no socket path";
    case HelperExit::socketFailed:
      return "socket failed";
    case HelperExit::pathTooLong:
      return "socket path too long";
    case HelperExit::noApplication:
      return "no application";
    case HelperExit::foreignServer:
      return "socket served by another user";
    case HelperExit::envelopeTooLarge:
      return "envelope too large";
    case HelperExit::sendFailed:
      return "send failed";
    case HelperExit::statusLineSent:
      return "status line sent";
    case HelperExit::notAcknowledged:
      return "not acknowledged in time";
    case HelperExit::noReply:
      return "no reply";
    case HelperExit::replyTooLarge:
      return "reply too large";
    case HelperExit::replyNotDecision:
      return "reply not a decision";
    case HelperExit::outputFailed:
      return "output failed";
  }
  return "unknown";
}

int exitStatus(HelperExit exit) {
  switch (exit) {
    case HelperExit::ok:
    case HelperExit::noInput:
    case HelperExit::inputTooLarge:
    case HelperExit::inputNotObject:
    case HelperExit::noSocketPath:
    case HelperExit::socketFailed:
    case HelperExit::pathTooLong:
    case HelperExit::noApplication:
    case HelperExit::foreignServer:
    case HelperExit::envelopeTooLarge:
    case HelperExit::sendFailed:
    case HelperExit::statusLineSent:
    case HelperExit::notAcknowledged:
    case HelperExit::noReply:
    case HelperExit::replyTooLarge:
    case HelperExit::replyNotDecision:
    case HelperExit::outputFailed:
      return 0;
  }
  return 0;
}

HelperExit runHookHelper(int argc, const char* const* argv, int inputFd, int outputFd,
                         std::chrono::milliseconds acknowledgementDeadline) {
  const auto input = readAll(inputFd, kMaxBytes);
  if (!input || input->empty()) return HelperExit::noInput;
  if (input->size() > kMaxBytes) return HelperExit::inputTooLarge;
  auto parsed = parsePayload(*input);
  if (!parsed) return HelperExit::inputNotObject;
  nlohmann::json& payload = *parsed;

  // The envelope is ready before connecting: the broker closes a connection that has sent
  // nothing within a second.
  const HelperArguments arguments = parseArguments(argc, argv);
  const std::string kind = addHelperKeys(payload, arguments, static_cast<long>(::getpid()));
  const auto nonce = randomUuid();
  if (!nonce) return HelperExit::sendFailed;
  const auto envelope = buildEnvelope(payload, kind, *nonce);
  if (!envelope) return HelperExit::envelopeTooLarge;

  const auto path = hookprotocol::defaultBrokerSocketPath();
  if (!path) return HelperExit::noSocketPath;
  Socket socket;
  if (socket.fd() < 0) return HelperExit::socketFailed;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path->size() + 1 > sizeof address.sun_path) return HelperExit::pathTooLong;
  std::copy(path->begin(), path->end(), address.sun_path);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size());

  // From here on a stopped or stalled application costs the agent at most the deadline.
  const SteadyClock::time_point deadline = SteadyClock::now() + acknowledgementDeadline;
  // Bounds connect(), which waits while the application's listen backlog is full (a zero
  // time-out would mean none).
  const auto connectWait = std::max(acknowledgementDeadline, std::chrono::milliseconds(1));
  const auto seconds = std::chrono::floor<std::chrono::seconds>(connectWait);
  const timeval connectTimeout{
      static_cast<time_t>(seconds.count()),
      static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(connectWait - seconds).count())};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &connectTimeout, sizeof connectTimeout);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return errno == EAGAIN ? HelperExit::notAcknowledged : HelperExit::noApplication;
  }
  // Only our own user's application may read the hook or answer it.
  if (!unixpeer::isUser(socket.fd(), static_cast<std::uint32_t>(::getuid()))) {
    return HelperExit::foreignServer;
  }
  ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
  switch (sendAll(socket.fd(), *envelope, deadline)) {
    case Wait::ready:
      break;
    case Wait::timedOut:
      return HelperExit::notAcknowledged;
    case Wait::failed:
      return HelperExit::sendFailed;
  }
  if (arguments.statusLine) return HelperExit::statusLineSent;

  // A request is acknowledged by a line of its own before its decision; anything else is
  // answered whole. An application that closes at once, or an earlier one that answers a
  // request without acknowledging it, sends its reply alone.
  const bool isRequest = kind == "request";
  std::string reply;
  switch (receive(socket.fd(), reply, isRequest, deadline)) {
    case Wait::ready:
      break;
    case Wait::timedOut:
      return HelperExit::notAcknowledged;
    case Wait::failed:
      return HelperExit::noReply;
  }
  if (const std::size_t lineFeed = reply.find('\n'); isRequest && lineFeed != std::string::npos) {
    if (!isAcknowledgement(std::string_view(reply).substr(0, lineFeed))) {
      return HelperExit::replyNotDecision;
    }
    reply.erase(0, lineFeed + 1);
    // The user may take as long as the agent waits for the hook.
    if (receive(socket.fd(), reply, false, std::nullopt) != Wait::ready) return HelperExit::noReply;
  }
  if (reply.empty()) return HelperExit::noReply;
  if (reply.size() > kMaxBytes) return HelperExit::replyTooLarge;
  const auto output = outputForReply(reply);
  if (!output) return HelperExit::replyNotDecision;
  if (!writeWithoutSigpipe(outputFd, *output)) return HelperExit::outputFailed;
  return HelperExit::ok;
}

}  // namespace zembrol::hookhelper
