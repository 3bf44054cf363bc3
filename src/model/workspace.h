#pragma once
// The desktop's running applications and the means to bring one forward or start it: what
// activating a request's host app needs, and nothing more. The real implementation lives with
// the desktop code; tests use a recording fake.

#include <optional>
#include <string>
#include <vector>

#include "model/process_info.h"

namespace zembrol {

struct RunningApplication {
  std::string bundleID;  // the same identifiers HostApp carries
  ProcessID processID = 0;
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// Main thread only.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // In the desktop's own order.
  virtual std::vector<RunningApplication> runningApplications() const = 0;
  // Brings the application's windows forward.
  virtual void activate(const RunningApplication& application) = 0;
  // Where the installed application of that identifier is found; nothing when it is not
  // installed.
  virtual std::optional<std::string> applicationURL(const std::string& bundleID) const = 0;
  // Starts the application found at `url`; does not wait for it.
  virtual void openApplication(const std::string& url) = 0;
};

}  // namespace zembrol
