#pragma once
// TranscriptActivityFileMonitor: the TranscriptActivityMonitor that looks at the transcript
// files on disk. Every pass lists each source's "*.jsonl" files down to its depth and reports
// each one modified within the window: as ended when it is a Claude Code transcript whose last
// turn finished, as active otherwise. It keeps no memory between passes, so a session is
// reported again on every pass while its file keeps changing.
//
// Threading: one worker thread makes the passes and calls the handlers; stop() returns at once
// and the destructor joins the worker. Tests call scan() directly instead.

#include <optional>
#include <string>

#include "connectors/polling_thread.h"
#include "connectors/transcript_activity_monitor.h"
#include "model/clock.h"

namespace zembrol {

class TranscriptActivityFileMonitor final : public TranscriptActivityMonitor {
 public:
  static constexpr std::chrono::milliseconds kInterval{1200};

  explicit TranscriptActivityFileMonitor(Configuration configuration, const Clock& clock = systemClock());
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

  static Factory factory(const Clock& clock = systemClock());

 private:
  Configuration m_configuration;
  PollingThread m_poller;
};

}  // namespace zembrol
