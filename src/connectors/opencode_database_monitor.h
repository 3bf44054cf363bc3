#pragma once
// OpenCodeDatabaseMonitor: the OpenCodeActivityMonitor that reads OpenCode's SQLite database,
// read-only and afresh once a second, on a thread of its own (PollingThread).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connectors/opencode_activity_monitor.h"
#include "connectors/polling_thread.h"
#include "model/clock.h"

namespace zembrol {

class OpenCodeDatabaseMonitor final : public OpenCodeActivityMonitor {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  // `clock` must outlive the monitor.
  explicit OpenCodeDatabaseMonitor(Configuration configuration, const Clock& clock = systemClock(),
                                   std::chrono::milliseconds pollInterval = kPollInterval);
  // Stops and waits for the polling thread (one poll at most, bounded by SQLite's 200 ms busy
  // time-out). Owner thread only: a handler that wants the monitor gone hands that to the owner.
  ~OpenCodeDatabaseMonitor() override;

  void start() override;
  void stop() noexcept override;

  // One poll: the sessions changed in the last six hours, in the database's row order, from
  // "session_v2" or, where OpenCode has none (1.19.5), from "session" and its messages.
  // Nothing when the file is missing or cannot be read with the expected tables; never writes.
  static std::vector<Session> readSessions(const std::string& databasePath, Date now);

  static Factory factory();

 private:
  void poll(Date now);

  const Configuration m_configuration;
  PollingThread m_poller;
};

}  // namespace zembrol
