#pragma once
// OpenCodeServerBridge: the OpenCodeBridge that finds OpenCode's local HTTP servers (the
// listening sockets of its processes, read from /proc every sixth tick), polls each one every
// 0.8 s for its directories, sessions and pending permission requests, and posts the user's
// replies, all on a thread of its own.
//
// OpenCode lists a request either in its newer "/api" routes or, for sessions made through its
// older routes, at "/permission?directory="; both lists are read and each reply goes back the
// way its request came. Each list costs OpenCode real work (the older route even loads the
// directory), so a directory is asked only while its sessions changed in the last 25 minutes,
// or while it still holds requests.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/opencode_bridge.h"
#include "model/cancellation.h"
#include "model/clock.h"

namespace zembrol {

class OpenCodeServerBridge final : public OpenCodeBridge {
 public:
  static constexpr std::chrono::milliseconds kPollPeriod{800};
  static constexpr std::chrono::milliseconds kTransferTimeout{3000};
  static constexpr int kDiscoveryEveryTicks = 6;
  static constexpr std::int64_t kWorkingWindowMs = 1'500'000;
  static constexpr std::size_t kSessionElementsRead = 30;
  static constexpr const char* kScannerPath = "/usr/bin/lsof";

  // The listeners in lsof's layout (`lsof -nP +c0 -iTCP -sTCP:LISTEN -a -c opencode`), or
  // nothing when they could not be found.
  using PortScanner = std::function<std::optional<std::string>(const CancellationToken&)>;

  struct Options {
    std::string homeDirectory;  // empty: the user's
    std::string userName;       // empty: the user's login name
    PortScanner scanPorts;      // empty: scanListeners
    const Clock* clock = nullptr;
    std::chrono::milliseconds period = kPollPeriod;
    std::chrono::milliseconds transferTimeout = kTransferTimeout;
    // Called on the bridge's thread at the start of each tick, with its number (for tests).
    std::function<void(int)> onTick;
  };

  // Needs a QCoreApplication for its HTTP calls.
  explicit OpenCodeServerBridge(EventHandler onEvent);
  OpenCodeServerBridge(EventHandler onEvent, Options options);
  // Stops, then waits for the bridge's thread (never from that thread itself): no callback
  // runs once the destructor has returned.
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

  // Ports of the user's "opencode"/"opencode-cli" listeners on loopback or any address, in
  // order of first appearance.
  static std::vector<int> parseListeningPorts(const std::string& lsofOutput,
                                              const std::string& user);
  // The second field of the first such line after the header.
  static std::optional<ProcessID> parseListenerPID(const std::string& lsofOutput,
                                                   const std::string& user);
  // The first 30 elements with a text "id" and a numeric "time.busy".
  static std::vector<OpenCodeActivityMonitor::Session> parseSessions(const JSONValue& data,
                                                                     Date now);
  // service.json's "password" when that file is a JSON object; otherwise
  // OPENCODE_SERVER_PASSWORD when set. Read afresh on every call.
  static std::optional<std::string> serverPassword(const std::string& homeDirectory);
  // Some process whose name (/proc/<pid>/comm), lower-cased, contains "opencode".
  static bool isOpenCodeProcessRunning();
  // The OpenCode processes' listeners read from /proc, laid out as lsof prints them.
  static std::string scanListeners(const CancellationToken& token);
  // Runs an lsof-like scanner with the usual arguments; nothing when it cannot be started.
  static std::optional<std::string> runPortScanner(const std::string& path,
                                                   const CancellationToken& token);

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
