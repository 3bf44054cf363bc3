#pragma once
// LocalAgentBroker: the application's Unix-socket server for the hook helper. Each connection
// carries one envelope in and at most one reply out, a request that asks for it being
// acknowledged first (hook_protocol.h). The broker admits only processes of the same user,
// serves one application instance per socket, refuses replayed nonces and tells the handler
// when a waiting helper hangs up. It knows nothing of hooks, requests or decisions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

#include "integration/broker_envelope.h"
#include "model/cancellation.h"
#include "model/clock.h"

struct pollfd;

namespace zembrol {

enum class AgentBrokerErrorCode {
  createSocket,
  bind,
  listen,
  invalidPath,
  peerRejected,
  invalidHandshake,
  oversizedMessage,
  invalidJSON,
  replay,
  addressInUse,
  accept,           // the accept loop failed; the broker stopped serving
  envelopeTimeout,  // the envelope was not whole by its deadline
  tooManyParked,    // a request came while the parked requests were at their bound
};

// Thrown by start() and reported as the failure of a broker that stopped serving; errno travels
// with createSocket, bind, listen and accept. The connection-level cases are the reasons the
// broker gives, in its log, for refusing a connection.
class AgentBrokerError : public std::runtime_error {
 public:
  explicit AgentBrokerError(AgentBrokerErrorCode code, int errnoValue = 0);
  AgentBrokerErrorCode code() const { return m_code; }
  int errnoValue() const { return m_errno; }
  // "Another Zembrol is already running and owns the agent socket" for addressInUse; otherwise
  // the case name, with the errno in parentheses where one is carried ("bind(98)", "accept(22)").
  static std::string describe(AgentBrokerErrorCode code, int errnoValue);
  friend bool operator==(const AgentBrokerError& a, const AgentBrokerError& b) {
    return a.m_code == b.m_code && a.m_errno == b.m_errno;
  }

 private:
  AgentBrokerErrorCode m_code;
  int m_errno;
};

// Remembers nonces for 300 seconds; a nonce seen within that window is a replay.
class BrokerReplayGuard {
 public:
  static constexpr std::chrono::seconds kLifetime{300};
  // Bounds on what a peer can make us remember: the helper's nonces are 36 characters, and
  // even several status lines a second from many sessions stay far below the count.
  static constexpr std::size_t kMaxNonceBytes = 128;
  static constexpr std::size_t kMaxRemembered = 65536;

  // True when `nonce` is fresh (it is then remembered with `now`). A replay does not refresh
  // the stored time. A nonce that is too long, or arrives while the memory is full, is refused.
  bool accept(const std::string& nonce, MonotonicTime now);

 private:
  std::mutex m_mutex;
  std::unordered_set<std::string> m_nonces;
  std::deque<std::pair<MonotonicTime, std::string>> m_byAge;  // oldest first
};

// Carries the handler's answer back to the waiting connection. Move-only; the first call wins
// and later calls are ignored. Dropping it unanswered means "close without reply", so a
// forgetful handler still releases the helper.
class BrokerReply {
 public:
  struct Box;
  explicit BrokerReply(std::shared_ptr<Box> box) : m_box(std::move(box)) {}
  BrokerReply(BrokerReply&&) noexcept = default;
  BrokerReply& operator=(BrokerReply&&) noexcept;
  BrokerReply(const BrokerReply&) = delete;
  BrokerReply& operator=(const BrokerReply&) = delete;
  ~BrokerReply();

  void operator()(std::optional<BrokerEnvelope> reply);

 private:
  std::shared_ptr<Box> m_box;
};

// Called on the connection's thread once per accepted, decoded, version-1, fresh envelope. It
// should hand the work on (to the main thread) and return; the answer goes through `reply`,
// now or later. `cancelled` fires when the helper hangs up or the broker is destroyed. A
// request that asked for it has had its pending receipt before the handler is called.
using EnvelopeHandler =
    std::function<void(BrokerEnvelope envelope, BrokerReply reply, CancellationToken cancelled)>;

// What the broker is doing. A broker whose accept loop failed has closed its socket and removed
// the socket file, so helpers find no application and leave the agent to ask for itself.
struct BrokerStatus {
  enum class State { stopped, listening, failed };
  State state = State::stopped;
  std::optional<AgentBrokerError> failure;  // set when failed
};

// Calls ::poll; tests swap it to make the accept loop fail.
using BrokerPollFunction = std::function<int(::pollfd*, unsigned long, int)>;

struct BrokerOptions {
  // Application Support folder; empty means applicationSupportDirectory().
  std::string applicationSupportDirectory;
  const Clock* clock = &systemClock();
  // The only user id admitted; none means the process's own effective user id.
  std::optional<std::uint32_t> expectedPeerUid;
  // Connections still sending their envelope. A full set pauses accepting: the next ones wait
  // in the listen backlog. A connection leaves this set once its envelope has arrived.
  std::size_t maxSendingConnections = 64;
  // Requests waiting for a decision. Past this a new request is closed at once without reply
  // (the agent then asks in its own prompt); events are served whatever is parked.
  std::size_t maxParkedRequests = 256;
  // Other envelopes (events, handshakes) whose prompt reply is still to come. While this many
  // wait, accepting pauses until the handler catches up; nothing is refused for it.
  std::size_t maxPromptReplies = 256;
  // A refusal is logged once per reason and peer within this interval.
  std::chrono::seconds refusalLogInterval{60};
  // Told once, on the accept thread, when the accept loop fails and the broker stops serving
  // (status() then says so too). It must hand the news on, not stop or destroy the broker.
  std::function<void(const AgentBrokerError&)> onFailure;
  BrokerPollFunction poll;  // empty: ::poll
  std::chrono::milliseconds cancelGrace{2000};
  std::chrono::seconds replyDeadline{600};
  // A connection that has sent nothing by then is closed: clients that connect and stay
  // silent must not hold the sending slots from the hooks behind them for long.
  std::chrono::milliseconds firstByteDeadline{1000};
  // A connection whose envelope is not whole this long after its first byte is closed. The
  // helper writes its envelope in one go, so only a sender that stalls midway meets it; 64
  // of those must not hold every hook for long either.
  std::chrono::milliseconds envelopeDeadline{1000};
  // Bounds one blocking write of a reply to a helper that does not read.
  std::chrono::seconds sendTimeout{10};
};

class LocalAgentBroker {
 public:
  // Throws std::runtime_error when no Application Support folder can be found.
  LocalAgentBroker(std::string directoryName, EnvelopeHandler onEnvelope,
                   BrokerOptions options = {});
  // Stops, cancels the handlers still waiting and waits for their connections to close.
  ~LocalAgentBroker();
  LocalAgentBroker(const LocalAgentBroker&) = delete;
  LocalAgentBroker& operator=(const LocalAgentBroker&) = delete;

  // Creates the 0700 run folder and the 0600 socket and starts accepting. Throws
  // AgentBrokerError (addressInUse when another instance serves the socket) or
  // std::filesystem::filesystem_error when the run folder cannot be created, or what stands
  // in its place is a symbolic link, not a folder, or another user's.
  void start();
  // Stops accepting and removes the socket file when it is still the one this broker bound.
  // Connections already accepted run on (their replies come from the thread calling stop);
  // the destructor ends and joins them. Never fails; a second call does nothing. After a
  // failure, start() serves again.
  void stop();

  const std::string& socketPath() const { return m_socketPath; }
  BrokerStatus status() const;
  // Connections accepted and not yet closed.
  std::size_t activeConnections() const;
  // Connections still sending their envelope.
  std::size_t sendingConnections() const;
  // Requests handed to the handler and waiting for its reply.
  std::size_t parkedRequests() const;

  // True when something accepts connections at `path`.
  static bool socketIsAlive(const std::string& path);

  struct Core;

 private:
  void acceptLoop(int listener);
  // Closes what the accept loop left after a failure: the socket file, when still ours.
  void abandonSocket();
  void stopLocked();

  std::string m_socketPath;
  std::shared_ptr<Core> m_core;
  std::mutex m_lifecycleMutex;  // start and stop
  std::thread m_acceptThread;   // owns and closes the listening socket
  int m_instanceLock = -1;      // flock held on run/zembrol.lock while started
  std::optional<std::uint64_t> m_ownedInode;
};

}  // namespace zembrol
