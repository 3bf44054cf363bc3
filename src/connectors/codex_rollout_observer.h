#pragma once
// CodexRolloutObserver: tails the Codex rollout files (the session logs under ~/.codex/sessions)
// and reports pending tool calls, their resolution and turn boundaries as CodexRolloutSignals.
// CodexRolloutFileObserver reads the files; tests of its owner use a fake.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/codex_rollout_signal.h"

namespace zembrol {

class UserDefaults;

class CodexRolloutObserver {
 public:
  // File path -> bytes of it already read.
  using Offsets = std::map<std::string, std::uint64_t>;
  // The signals of one pass, in file order; called on the observer's own thread, at most once a
  // pass and never with none.
  using SignalsHandler = std::function<void(std::vector<CodexRolloutSignal>)>;

  // What the user sets; per-file parsing state always starts empty.
  struct Configuration {
    std::string root;  // folder holding the rollout files
    SignalsHandler onSignals;
    // Where reading resumes: called once, on the observer's thread, before its first pass.
    std::function<Offsets()> loadOffsets;
    // Called on the observer's thread with the positions worth keeping, only when they changed,
    // at most every few seconds, and once more when the observer is destroyed.
    std::function<void(const Offsets&)> saveOffsets;
  };

  using Factory = std::function<std::shared_ptr<CodexRolloutObserver>(Configuration)>;

  virtual ~CodexRolloutObserver() = default;

  // Starts polling `root` (every 0.7 s, files modified in the last 900 s); does nothing while
  // it polls.
  virtual void start() = 0;
  // Cancels the polling; does not wait for it, so a signal already under way may still come.
  virtual void stop() noexcept = 0;

  // The read positions' own file, kept beside the user defaults file (never inside it: the
  // positions of every session ever seen would make the settings file grow without end).
  static constexpr const char* kOffsetsFileName = "codex-rollout-offsets.json";
  // A larger file is not read: the positions are lost, nothing else.
  static constexpr std::size_t kMaxOffsetsFileBytes = 16u << 20;
  // The key under which earlier versions kept the positions in the user defaults.
  static constexpr const char* kLegacyOffsetsKey = "codexRolloutOffsets";

  // The positions in the file at `path` (a JSON object of path -> offset); empty when it is
  // missing, too large, unreadable or holds anything but offsets (logged).
  static Offsets readOffsetsFile(const std::string& path);
  // Replaces the file atomically (mode 0600, its folder made with 0700). Paths that are not
  // UTF-8 cannot be JSON member names and are left out. False (logged) when it fails.
  static bool writeOffsetsFile(const std::string& path, const Offsets& offsets);
  // Moves the positions that earlier versions kept in the defaults to the file at `path`, once:
  // the key's text becomes the file unless the file exists already, then the key is removed so
  // that the settings file shrinks. Does nothing when the key is absent.
  static void moveOffsetsOutOfDefaults(UserDefaults& defaults, const std::string& path);
};

}  // namespace zembrol
