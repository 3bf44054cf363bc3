#pragma once
// RemoteLimitsPublisher: sends one paired phone the agents' usage limits, sealed, as soon as it
// starts and then every `interval` after the previous publication ended. Each pass builds three
// items, Claude Code, Codex and OpenCode: Claude's limits from its latest status line, Codex's
// from the Codex tool, and the token usage read from local files. Every pass publishes, changed
// or not; nothing goes out while remote approval is off or the phone has no pairing.
//
// Main thread: the loop, the pass and every callback's answer. The usage readers run on worker
// threads of the publisher's own (joined when it is destroyed); the Codex fetch is the
// caller's to run off the main thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "model/background_work.h"
#include "model/clock.h"
#include "model/continuous_timer.h"
#include "model/scheduler.h"
#include "model/claude_limits_snapshot.h"
#include "remote/remote_limits_payload.h"
#include "remote/remote_pairing.h"
#include "remote/remote_transport.h"

namespace zembrol {

inline constexpr const char* kCodexLimitsUnreadableNote =
    "Couldn’t read Codex limits. Is Codex installed and signed in?";
inline constexpr const char* kClaudeNoStatusLineNote =
    "Remaining limits come from the terminal version of Claude Code. Showing your usage from "
    "local logs.";
inline constexpr const char* kClaudeLimitsResetNote =
    "Send a message in Claude Code to refresh its limits.";
inline constexpr const char* kOpenCodeNoLimitsNote =
    "OpenCode doesn’t publish limits. Showing your usage.";
// Seconds between two publications in the application.
inline constexpr double kLimitsPublishInterval = 300;

class RemoteLimitsPublisher {
 public:
  using Item = RemoteLimitsPayload::Item;
  using Usage = RemoteLimitsPayload::Usage;
  // Asks for Codex's item and answers on the main thread, exactly once (nothing: unreadable).
  using CodexFetch = std::function<void(std::function<void(std::optional<Item>)> answer)>;
  // Called on a worker thread.
  using UsageReader = std::function<std::vector<Usage>()>;

  RemoteLimitsPublisher(std::shared_ptr<RemoteTransport> transport, std::function<bool()> isEnabled,
                        std::function<std::optional<RemotePairing>()> pairing,
                        CodexFetch fetchCodex, double interval, Scheduler& scheduler,
                        const Clock& clock = systemClock());
  // Joins the usage readers still running; nothing else is waited for.
  ~RemoteLimitsPublisher();
  RemoteLimitsPublisher(const RemoteLimitsPublisher&) = delete;
  RemoteLimitsPublisher& operator=(const RemoteLimitsPublisher&) = delete;

  // Starts the loop (the first pass at once); nothing when it runs already.
  void start();
  // Ends the loop: a pass under way publishes nothing more.
  void stop();
  bool running() const { return m_running; }

  // One publication; `done` runs once the transport has taken it, or at once when the pass
  // publishes nothing. Used by the loop.
  void publishOnce(std::function<void()> done);

  // The latest Claude Code snapshot; by default none.
  std::function<std::optional<ClaudeLimitsSnapshot>()> claudeSnapshot;
  // The local usage readers; by default over the user's own files.
  UsageReader claudeUsage;
  UsageReader openCodeUsage;
  // Seconds between the end of one pass and the start of the next; read at each pause.
  double interval;

 private:
  struct Pass;
  void runLoop(std::uint64_t generation);
  void finishPass(const std::shared_ptr<Pass>& pass);

  std::shared_ptr<RemoteTransport> m_transport;
  std::function<bool()> m_isEnabled;
  std::function<std::optional<RemotePairing>()> m_pairing;
  CodexFetch m_fetchCodex;
  Scheduler& m_scheduler;
  const Clock& m_clock;
  bool m_running = false;
  std::uint64_t m_generation = 0;  // a stopped loop's callbacks find it changed
  ContinuousTimer m_pause;
  std::shared_ptr<RemoteLimitsPublisher*> m_self;  // callbacks hold it weakly
  BackgroundWork m_workers;                        // last: joined before the rest goes
};

}  // namespace zembrol
