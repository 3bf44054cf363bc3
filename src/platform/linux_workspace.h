#pragma once
// The desktop as seen from Linux: running applications are the processes that run a known
// terminal or editor (from /proc); installed ones are found by their desktop entries. An
// application is brought forward through the X11 window manager; a Wayland session does not
// let one client raise another, so there, and whenever no window of it is found, the
// application is started again, which single-instance apps answer by showing their window.

#include <optional>
#include <string>
#include <vector>

#include "model/process_info.h"
#include "model/workspace.h"

namespace zembrol {

class LinuxWorkspace final : public Workspace {
 public:
  enum class Session { x11, wayland, none };

  struct Options {
    Session session = Session::none;
    std::vector<std::string> applicationDirectories;  // where desktop entries are looked for
  };
  // From this process's environment: $WAYLAND_DISPLAY / $XDG_SESSION_TYPE, $DISPLAY, XDG folders.
  static Options systemOptions();

  explicit LinuxWorkspace(Options options = systemOptions(),
                          const ProcessInfo& processes = systemProcessInfo());

  // One entry per running instance, by process id: a process whose parent runs the same
  // application is part of its parent's instance.
  std::vector<RunningApplication> runningApplications() const override;
  void activate(const RunningApplication& application) override;
  // The path of the application's desktop entry.
  std::optional<std::string> applicationURL(const std::string& bundleID) const override;
  // A desktop entry (path or file: URL) is started from its Exec line; any other URL goes to
  // the desktop's URL handler (xdg-open).
  void openApplication(const std::string& url) override;

 private:
  Options m_options;
  const ProcessInfo& m_processes;

  void startInstead(const RunningApplication& application, const char* why);
};

}  // namespace zembrol
