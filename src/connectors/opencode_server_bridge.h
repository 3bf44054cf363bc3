#pragma once
// OpenCodeServerBridge: the OpenCodeBridge that finds OpenCode's local HTTP servers (the
// listening sockets of its processes, read from /proc every sixth tick of 0.8 s, and at the
// next tick once the machine's listening sockets change) and polls each
// one on a thread of its own, every 0.8 s while it answers, for its directories, sessions and
// pending permission requests; the user's replies are posted there as they come, on another
// thread of its own, whatever poll is under way. A server that fails, or answers slowly, is
// asked less and less often (up to about every ten seconds), and never holds up another.
//
// OpenCode lists a request either in its newer "/api" routes or, for sessions made through its
// older routes, at "/permission?directory="; both lists are read and each reply goes back the
// way its request came. Each list costs OpenCode real work (the older route even loads the
// directory), so a directory is asked only while its sessions changed in the last 25 minutes,
// or while it still holds requests; a directory that a session names for the first time is asked
// in the pass that lists that session. Every answer is read up to a size limit and a deadline,
// and only the newest requests of a directory are taken. A list too long to read is dropped
// and told (RequestListTooLong), and its directory is asked again until the list fits.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/opencode_bridge.h"
#include "connectors/tcp_listeners.h"
#include "model/cancellation.h"
#include "model/clock.h"

namespace zembrol {

class OpenCodeServerBridge final : public OpenCodeBridge {
 public:
  static constexpr std::chrono::milliseconds kPollPeriod{800};
  // Each call's bound, from start to the answer's last byte.
  static constexpr std::chrono::milliseconds kTransferTimeout{3000};
  static constexpr int kDiscoveryEveryTicks = 6;
  static constexpr std::int64_t kWorkingWindowMs = 1'500'000;
  static constexpr std::size_t kSessionElementsRead = 30;
  // Servers polled at once; more are left to OpenCode's own prompt, with a line in the log.
  static constexpr std::size_t kMaxServers = 8;
  // The longest answers read: a list, one item (a status, one listed request), a reply's.
  static constexpr std::size_t kMaximumListBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaximumItemBytes = 1024 * 1024;
  static constexpr std::size_t kMaximumReplyBytes = 64 * 1024;
  // Requests taken from one directory of one server: the newest (the last listed).
  static constexpr std::size_t kMaximumRequestsPerDirectory = 256;
  // A pass that took longer than this counts as a failure; after failures in a row the pause
  // doubles from one period up to this many.
  static constexpr std::chrono::seconds kSlowPass{2};
  static constexpr int kLongestPauseInPeriods = 12;
  static constexpr std::size_t kMaximumServiceFileBytes = 64 * 1024;

  // The listening sockets of processes whose name starts with "opencode", or nothing when
  // they could not be found.
  using PortScanner =
      std::function<std::optional<std::vector<tcplisteners::Listener>>(const CancellationToken&)>;

  struct Options {
    std::string homeDirectory;    // empty: the user's
    std::optional<uid_t> userID;  // whose servers get the password; none: the one we run as
    PortScanner scanPorts;        // empty: scanListeners
    // The machine's listening sockets, read every tick: a change brings the scan forward, so
    // that a server that has just started is polled from the next tick. Empty:
    // tcplisteners::listeningInodes.
    std::function<std::optional<std::vector<std::uint64_t>>()> listeningSockets;
    const Clock* clock = nullptr;  // measures each pass, dates the sessions
    std::chrono::milliseconds period = kPollPeriod;
    std::chrono::milliseconds transferTimeout = kTransferTimeout;
    // For tests. Called on the finding thread at the start of each tick, with its number; on a
    // server's poller at the start of each pass, with its port and the pass's number; and after
    // each pass, with the pause before the next.
    std::function<void(int)> onTick;
    std::function<void(int port, int pass)> onPass;
    std::function<void(int port, std::chrono::milliseconds pause)> onPause;
  };

  // Needs a QCoreApplication for its HTTP calls.
  explicit OpenCodeServerBridge(EventHandler onEvent);
  OpenCodeServerBridge(EventHandler onEvent, Options options);
  // Stops, then waits for the bridge's threads: no callback runs once the destructor has
  // returned. Owner thread only: a handler that wants the bridge gone hands that to the owner.
  ~OpenCodeServerBridge() override;

  void start() override;
  void stop() noexcept override;
  void reply(const std::string& sessionID, const std::string& requestID,
             const std::string& decision, ReplyCompletion done) override;
  bool isOpenCodeRunning() const override;
  std::optional<ProcessID> listenerPID() const override;

  static Factory factory();
  static Factory factory(Options options);

  // --- The pure parts, public for their tests ---

  // Ports of the "opencode"/"opencode-cli" listeners on loopback or any address that `user`
  // owns by the kernel's numbers (process and socket), in order of first appearance. Only
  // these servers are sent the password.
  static std::vector<int> parseListeningPorts(const std::vector<tcplisteners::Listener>& listeners,
                                              uid_t user);
  // The process of the first listener of the user's "opencode"/"opencode-cli", on any address.
  static std::optional<ProcessID> parseListenerPID(
      const std::vector<tcplisteners::Listener>& listeners, uid_t user);
  // Where such a listener on `port` is reached: "127.0.0.1" when one holds an IPv4 address,
  // else "[::1]" (an IPv6 socket alone leaves 127.0.0.1 free for anyone).
  static std::string serverHost(const std::vector<tcplisteners::Listener>& listeners, uid_t user,
                                int port);
  // The first 30 elements with a text "id" and a numeric "time.busy".
  static std::vector<OpenCodeActivityMonitor::Session> parseSessions(const JSONValue& data,
                                                                     Date now);
  // service.json's "password" when that file is a JSON object (of at most 64 KiB); otherwise
  // OPENCODE_SERVER_PASSWORD when set. Read afresh on every call.
  static std::optional<std::string> serverPassword(const std::string& homeDirectory);
  // Some process whose name (/proc/<pid>/comm), lower-cased, contains "opencode".
  static bool isOpenCodeProcessRunning();
  // The listeners of processes whose name starts with "opencode", read from /proc.
  static std::vector<tcplisteners::Listener> scanListeners(const CancellationToken& token);

  // One path segment: everything but unreserved characters and a few sub-delimiters is
  // escaped, "/", "?", "#" and "%" included.
  static std::string encodePathSegment(const std::string& text);
  // A query value: query characters less "&", "=", "+" and "#" stay, all else is escaped.
  static std::string encodeQueryValue(const std::string& text);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace zembrol
