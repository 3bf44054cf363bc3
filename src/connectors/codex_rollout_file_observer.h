#pragma once
// CodexRolloutFileObserver: the CodexRolloutObserver that reads the rollout files on disk. Each
// pass walks `root` (no depth limit, hidden names skipped) for "*.jsonl" files modified in the
// last 900 s and reads what was appended since the saved offset, whole lines only, into that
// file's CodexRolloutParser. A file's first read starts at most 64 MiB before its end and
// reports only the calls still open at the end of it.
//
// Threading: one worker thread does every pass; `onSignal` and `saveOffsets` run on it. stop()
// returns at once; the destructor joins the worker. Tests call scan() directly instead.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "connectors/codex_rollout_observer.h"
#include "connectors/codex_rollout_parser.h"
#include "connectors/polling_thread.h"
#include "model/clock.h"

namespace zembrol {

class CodexRolloutFileObserver final : public CodexRolloutObserver {
 public:
  // The running values; tests shrink the reads to put line ends on every boundary.
  struct Tuning {
    std::chrono::milliseconds interval{700};
    std::chrono::seconds recency{900};
    std::uint64_t firstReadSpan = 64ull << 20;
    std::uint64_t passBudget = 64ull << 20;  // most bytes read from one file in one pass
    std::size_t readSize = 512u << 10;
    std::size_t lineCap = 4u << 20;  // longest line parsed; longer ones are skipped whole
    // Lines whose head shows they cannot matter are not parsed (same signals, much faster).
    bool skipUnparsed = true;
  };

  explicit CodexRolloutFileObserver(Configuration configuration, const Clock& clock = systemClock());
  CodexRolloutFileObserver(Configuration configuration, const Clock& clock, Tuning tuning);
  ~CodexRolloutFileObserver() override;

  void start() override;
  void stop() noexcept override;

  // One pass over `root` at `now`. Worker thread only (or the test's, when not started).
  void scan(Date now);
  // Reads one file from its saved offset.
  void tail(const std::string& path);

  const Offsets& offsets() const { return m_offsets; }

  static Factory factory(const Clock& clock = systemClock());

 private:
  struct FileRead;
  void handleLine(FileRead& read, std::string_view line);

  Configuration m_configuration;
  const Clock& m_clock;
  const Tuning m_tuning;
  Offsets m_offsets;
  std::map<std::string, CodexRolloutParser> m_parsers;
  std::set<std::string> m_discardingOversizedLine;
  PollingThread m_poller;
};

}  // namespace zembrol
