#pragma once
// TranscriptActivityFileMonitor: the TranscriptActivityMonitor that looks at the transcript
// files on disk. Every pass stats, for each source on a budget of its own, the files written or
// made since the last pass in the folders walked so far and a slice of its walk (SessionFileWalk,
// down to its depth), stats again a rotating slice of the transcripts it follows (the most
// recently changed, when they are too many), and reports each one modified
// within the window: as ended when it is a Claude Code transcript whose last turn finished, as
// active otherwise. The tail of a Claude Code transcript is read again only after it changed,
// and only a few tails a pass; the others keep their last verdict meanwhile. A pass reports at
// most kMaxSightings sessions (the most recently changed), all in one call, and again on every
// pass while their files keep changing.
//
// Threading: one worker thread makes the passes and calls the handler; stop() returns at once
// and the destructor joins the worker. Tests call scan() directly instead.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/polling_thread.h"
#include "connectors/session_file_walk.h"
#include "connectors/transcript_activity_monitor.h"
#include "model/clock.h"

namespace zembrol {

class TranscriptActivityFileMonitor final : public TranscriptActivityMonitor {
 public:
  static constexpr std::chrono::milliseconds kInterval{1200};
  // The work of one pass, whatever the folders hold.
  static constexpr std::size_t kWalkEntriesPerPass = 1024;  // each source's
  static constexpr std::size_t kChangedPerPass = 1024;      // each source's changed files
  static constexpr std::size_t kRecheckedPerPass = 256;
  static constexpr std::size_t kTailsReadPerPass = 32;
  static constexpr std::size_t kMaxSightings = 256;
  static constexpr std::size_t kMaxFollowed = 4096;  // recently changed files followed at once

  // What the passes did so far (tests count work with it).
  struct Counters {
    std::uint64_t passes = 0;
    std::uint64_t stats = 0;       // files stat'ed, by the walk or again
    std::uint64_t tailReads = 0;   // Claude Code tails read
    std::uint64_t deliveries = 0;  // calls of onSightings
  };

  explicit TranscriptActivityFileMonitor(Configuration configuration,
                                         const Clock& clock = systemClock());
  ~TranscriptActivityFileMonitor() override;

  void start() override;
  void stop() noexcept override;

  // One pass over every source at `now`.
  void scan(Date now);

  // Whether the last "assistant" or "user" line of the transcript's last 256 KiB ends a turn:
  // true for an assistant message that stopped at "end_turn", "stop_sequence" or
  // "max_tokens", false for any other; nothing when the file cannot be read, its tail is not
  // UTF-8 or holds no such line.
  static std::optional<bool> lastTurnEnded(const std::string& path);

  const Counters& counters() const { return m_counters; }

  static Factory factory(const Clock& clock = systemClock());

 private:
  struct Followed {
    std::size_t source = 0;
    SessionFileInfo info;  // as last stat'ed
    // The tail's verdict, for the stat it was read at; the pass that read it.
    std::optional<bool> ended;
    std::optional<SessionFileInfo> checked;
    std::uint64_t checkedInPass = 0;
  };
  void note(std::size_t source, const std::string& path, const SessionFileInfo& info, Date now);

  Configuration m_configuration;
  std::vector<std::unique_ptr<SessionFileWalk>> m_walks;  // one per source
  std::map<std::string, Followed> m_followed;             // transcripts changed within the window
  std::string m_recheckFrom;                              // where the next recheck slice starts
  Counters m_counters;
  PollingThread m_poller;
};

}  // namespace zembrol
