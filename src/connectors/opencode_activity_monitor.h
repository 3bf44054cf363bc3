#pragma once
// OpenCodeActivityMonitor: reads OpenCode's session database (read-only) and reports which of
// its recent sessions are working. The SQLite-backed monitor comes with the OpenCode work;
// tests use a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zembrol {

class OpenCodeActivityMonitor {
 public:
  struct Session {
    std::string id;
    bool working = false;
    std::int64_t busySince = 0;  // OpenCode's own start of the current turn, in milliseconds
    std::string directory = {};  // the project folder it works in; empty when not told
    friend bool operator==(const Session&, const Session&) = default;
  };

  // Called on the monitor's own thread.
  using SessionsHandler = std::function<void(const std::vector<Session>&)>;

  struct Configuration {
    std::string databasePath;
    SessionsHandler onSessions;
  };

  using Factory = std::function<std::shared_ptr<OpenCodeActivityMonitor>(Configuration)>;

  virtual ~OpenCodeActivityMonitor() = default;

  // Starts reading the database (every 1 s: sessions not archived, busy, updated in the last
  // 6 hours); does nothing while it runs.
  virtual void start() = 0;
  // Cancels the reading; does not wait for it.
  virtual void stop() noexcept = 0;
};

}  // namespace zembrol
