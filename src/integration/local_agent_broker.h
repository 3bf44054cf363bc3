#pragma once
// LocalAgentBroker: the application's Unix-socket server for the hook helper. Each connection
// carries one envelope in and at most one reply out. The broker admits only processes of the
// same user, serves one application instance per socket, refuses replayed nonces and tells the
// handler when a waiting helper hangs up. It knows nothing of hooks, requests or decisions.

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
};

// Thrown by start(). errno travels with createSocket, bind and listen.
class AgentBrokerError : public std::runtime_error {
 public:
  explicit AgentBrokerError(AgentBrokerErrorCode code, int errnoValue = 0);
  AgentBrokerErrorCode code() const { return m_code; }
  int errnoValue() const { return m_errno; }
  // "Another Zembrol is already running and owns the agent socket" for addressInUse; otherwise
  // the case name, with the errno in parentheses where one is carried ("bind(98)").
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
// now or later. `cancelled` fires when the helper hangs up or the broker is destroyed.
using EnvelopeHandler =
    std::function<void(BrokerEnvelope envelope, BrokerReply reply, CancellationToken cancelled)>;

struct BrokerOptions {
  // Application Support folder; empty means applicationSupportDirectory().
  std::string applicationSupportDirectory;
  const Clock* clock = &systemClock();
  // The only user id admitted; none means the process's own effective user id.
  std::optional<std::uint32_t> expectedPeerUid;
  std::size_t maxActiveConnections = 16;
  std::chrono::milliseconds hangUpCheckInterval{400};
  std::chrono::milliseconds cancelGrace{2000};
  std::chrono::seconds replyDeadline{600};
  // A connection that has not delivered its whole envelope by then is closed.
  std::chrono::seconds envelopeDeadline{10};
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
  // std::filesystem::filesystem_error when the run folder cannot be created.
  void start();
  // Stops accepting and removes the socket file when it is still the one this broker bound.
  // Connections already accepted run on. Never fails; a second call does nothing.
  void stop();

  const std::string& socketPath() const { return m_socketPath; }
  // Connections accepted and not yet closed.
  std::size_t activeConnections() const;

  // True when something accepts connections at `path`.
  static bool socketIsAlive(const std::string& path);

  struct Core;

 private:
  void acceptLoop();

  std::string m_socketPath;
  std::shared_ptr<Core> m_core;
  std::mutex m_lifecycleMutex;  // start and stop
  std::thread m_acceptThread;
  int m_listener = -1;
  int m_instanceLock = -1;  // flock held on run/zembrol.lock while started
  std::optional<std::uint64_t> m_ownedInode;
};

}  // namespace zembrol
