#pragma once
// CodexRolloutFileObserver: the CodexRolloutObserver that reads the rollout files on disk.
//
// Each pass does a bounded share of three things, so that neither a long history nor a burst of
// new sessions makes a pass longer:
//  - stats the "*.jsonl" files written or made in the folders walked so far, then walks a slice
//    of `root` (SessionFileWalk: depth 6, one folder open at a time) and stats the files it
//    lists. A file first seen with a date older than 900 s is only noted, by size and date: it
//    is read from that size on if it changes later, never whole;
//  - stats again a rotating slice of the files modified in the last 900 s;
//  - reads what was appended to changed recent files since their offset, whole lines only, into
//    that file's CodexRolloutParser, within a budget of files and bytes: those written since the
//    pass before first, then the others least recently queued first. A file's first read starts
//    at most 64 MiB before its end and reports only the calls still open at the end of it. A
//    file that shrank below its offset or was replaced (another inode) is read again from its
//    new start in the same way, and calls it no longer holds open are resolved; when that
//    happens again at the next read, the wait before the following one doubles (0.7 s, 1.4 s
//    ... up to 30 s), so a file rewritten faster than it can be read is read at a bounded rate.
// The signals of a pass are delivered together, once. The read positions worth keeping (files
// read, modified in the last three days, the 4,096 newest) are saved when they changed, at most
// every 5 s, and when the observer is destroyed.
//
// Threading: one worker thread does every pass; the handlers run on it. stop() returns at once;
// the destructor joins the worker. Tests call scan() directly instead.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/codex_rollout_observer.h"
#include "connectors/codex_rollout_parser.h"
#include "connectors/polling_thread.h"
#include "connectors/session_file_walk.h"
#include "model/clock.h"

namespace zembrol {

class CodexRolloutFileObserver final : public CodexRolloutObserver {
 public:
  // The running values; tests shrink them to put line ends on every boundary and to show the
  // bounds with small trees.
  struct Tuning {
    std::chrono::milliseconds interval{700};
    std::chrono::seconds recency{900};
    std::uint64_t firstReadSpan = 64ull << 20;
    // Most bytes read from one file in one pass; a pass starts no further read past it.
    std::uint64_t passBudget = 64ull << 20;
    std::size_t readSize = 512u << 10;
    std::size_t lineCap = 4u << 20;  // longest line parsed; longer ones are skipped whole
    // Lines that cannot matter (CodexRolloutParser::mayMatter) are not parsed: same signals,
    // much faster.
    bool skipUnparsed = true;
    int maxDepth = 6;                       // of a file below the root (2026/12/16/x.jsonl: 4)
    std::size_t walkEntriesPerPass = 1024;  // folder entries listed in one pass
    std::size_t recheckedPerPass = 256;     // recent files stat'ed again in one pass
    std::size_t filesReadPerPass = 64;
    std::chrono::seconds maxBackoff{30};  // longest wait before reading a rewritten file again
    std::size_t maxOldFiles = 100'000;    // old files noted by size; past it, not followed
    std::chrono::seconds saveInterval{5};
    std::chrono::hours keepIdle{72};  // positions of files idle longer are not kept
    std::size_t maxKept = 4096;       // positions kept, the newest files' first
  };

  // What the passes did so far (tests count work with it).
  struct Counters {
    std::uint64_t passes = 0;
    std::uint64_t listed = 0;     // folder entries the walk read
    std::uint64_t fileReads = 0;  // files opened to be read
    std::uint64_t bytesRead = 0;
    std::uint64_t rewrites = 0;    // files found shrunk or replaced
    std::uint64_t deliveries = 0;  // calls of onSignals
    std::uint64_t saves = 0;
  };

  explicit CodexRolloutFileObserver(Configuration configuration,
                                    const Clock& clock = systemClock());
  CodexRolloutFileObserver(Configuration configuration, const Clock& clock, Tuning tuning);
  ~CodexRolloutFileObserver() override;

  void start() override;
  void stop() noexcept override;

  // One pass at `now`. Worker thread only (or the test's, when not started).
  void scan(Date now);
  // Reads one file from its offset at once (as a recent file), and delivers what it found.
  void tail(const std::string& path);

  // The current read positions of the files read so far (and of those loaded, until seen).
  Offsets offsets() const;
  const Counters& counters() const { return m_counters; }

  static Factory factory(const Clock& clock = systemClock());

 private:
  struct FileState;
  struct FileRead;
  using Files = std::map<std::string, FileState>;

  void loadOnce();
  void note(const std::string& path, const SessionFileInfo& info, Date now, std::uint64_t walk);
  void recheck(Date now);
  void readChanged();
  void read(Files::iterator file, std::vector<CodexRolloutSignal>& found);
  void handleLine(FileRead& read, std::string_view line, std::vector<CodexRolloutSignal>& found);
  void queue(Files::iterator file);
  void erase(Files::iterator file);
  void deliver(std::vector<CodexRolloutSignal> found);
  Offsets kept(Date now) const;
  void save(Date now, bool force);

  Configuration m_configuration;
  const Clock& m_clock;
  const Tuning m_tuning;
  SessionFileWalk m_walk;
  Files m_files;
  std::uint64_t m_serials = 0;
  std::size_t m_oldFiles = 0;  // entries without a read
  // Loaded positions of files the walk has not seen yet; dropped after the first whole walk.
  std::optional<Offsets> m_carried;
  bool m_walkedOnce = false;
  // Files modified lately, stat'ed again in turn (with the serial of their entry).
  std::vector<std::pair<std::string, std::uint64_t>> m_recent;
  std::size_t m_recentCursor = 0;
  std::deque<std::string> m_toRead;
  std::uint64_t m_passBytes = 0;
  // Saving: what was last written (or loaded), whether positions changed since, and when.
  Offsets m_saved;
  bool m_positionsChanged = false;
  std::optional<ContinuousTime> m_lastSave;
  Date m_lastScan;
  Date m_previousScan;  // the pass before: a file modified since is read first
  Counters m_counters;
  PollingThread m_poller;
};

}  // namespace zembrol
