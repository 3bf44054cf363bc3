#pragma once
// CodexRolloutObserver: tails the Codex rollout files (the session logs under ~/.codex/sessions)
// and reports pending tool calls, their resolution and turn boundaries as CodexRolloutSignals.
// CodexRolloutFileObserver reads the files; tests of its owner use a fake.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "connectors/codex_rollout_signal.h"

namespace zembrol {

class UserDefaults;

class CodexRolloutObserver {
 public:
  // File path -> bytes of it already read.
  using Offsets = std::map<std::string, std::uint64_t>;
  // Called on the observer's own thread.
  using SignalHandler = std::function<void(const CodexRolloutSignal&)>;

  // What the user sets; per-file parsing state always starts empty.
  struct Configuration {
    std::string root;  // folder holding the rollout files
    SignalHandler onSignal;
    Offsets offsets;                                  // where reading resumes
    std::function<void(const Offsets&)> saveOffsets;  // after each pass, on the observer's thread
  };

  using Factory = std::function<std::shared_ptr<CodexRolloutObserver>(Configuration)>;

  virtual ~CodexRolloutObserver() = default;

  // Starts polling `root` (every 0.7 s, files modified in the last 900 s); does nothing while
  // it polls.
  virtual void start() = 0;
  // Cancels the polling; does not wait for it, so a signal already under way may still come.
  virtual void stop() noexcept = 0;

  // The offsets kept in the defaults under "codexRolloutOffsets" (the map's JSON text as data);
  // empty when absent or unreadable.
  static Offsets loadOffsets(const UserDefaults& defaults);
  // Writes the key only when the map differs from the stored one: every write rewrites the
  // whole defaults file. Paths that are not UTF-8 cannot be JSON member names and are left out.
  static void storeOffsets(UserDefaults& defaults, const Offsets& offsets);
};

}  // namespace zembrol
