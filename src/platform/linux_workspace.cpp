/*
 * Lists running terminals and editors, brings one forward, and opens desktop entries or URLs.
 * Listing and activation both start from a fresh process table that maps known processes to their
 * app and parent. On X11, activate() asks for a window of the instance's processes; in other
 * sessions, or when that gives no window, it looks up the app's desktop entry and hands it to
 * openApplication(), which starts the program itself.
 */
#include "platform/linux_workspace.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include <QDesktopServices>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "model/host_app_resolver.h"
#include "model/log.h"
#include "platform/desktop_entry.h"
#include "platform/program_start.h"
#include "platform/x11_window_activation.h"

namespace zembrol {
namespace {

constexpr std::string_view kArea = "workspace";

// Identifiers and URLs may come from outside: keep a log line one line.
std::string printable(std::string_view text) {
  // Cut to 512 bytes. The cast below matters where char is signed: a UTF-8 byte such as 0xC3 would
  // be negative there, compare below 0x20 and be replaced by '?'.
  std::string out(text.substr(0, 512));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

struct ProcessTable {
  std::map<ProcessID, std::string> bundleIDs;  // processes that run a known app
  std::map<ProcessID, ProcessID> parents;      // of those processes
};

// A process can end between the listing and these queries; one without a readable path is skipped.
// A parent is recorded only for a pid already in bundleIDs, so every key of parents is also a key
// of bundleIDs.
ProcessTable knownProcesses(const ProcessInfo& processes) {
  ProcessTable table;
  for (const ProcessID pid : runningProcessIDs()) {
    const auto path = processes.executablePath(pid);
    if (!path) continue;
    const auto host = HostAppResolver::fromExecutablePath(*path);
    if (!host) continue;
    table.bundleIDs.emplace(pid, host->bundleID);
    if (const auto parent = processes.parentProcessID(pid)) table.parents.emplace(pid, *parent);
  }
  return table;
}

// With editor process 100 and its helper 200, parent 100, this is true for 200 and false for 100
// when 100 was started by a shell. The at() cannot throw, because a pid found in parents is in
// bundleIDs too.
bool sameAppAsParent(const ProcessTable& table, ProcessID pid) {
  const auto parent = table.parents.find(pid);
  if (parent == table.parents.end()) return false;
  const auto parentApp = table.bundleIDs.find(parent->second);
  return parentApp != table.bundleIDs.end() && parentApp->second == table.bundleIDs.at(pid);
}

// The instance's own process and those below it that run the same app (an editor's helpers,
// a terminal's server): any of them may own the window.
std::set<ProcessID> instanceProcesses(const ProcessTable& table,
                                      const RunningApplication& application) {
  std::set<ProcessID> members{application.processID};
  bool grew = true;
  // Repeats until a pass adds nothing, since the map runs in pid order and a child can have a
  // lower pid than its parent. For instance 500 with child 300 and grandchild 200: the first pass
  // skips 200 and adds 300, the second adds 200, the third ends the loop.
  while (grew) {
    grew = false;
    for (const auto& [pid, parent] : table.parents) {
      if (members.count(pid) || !members.count(parent)) continue;
      const auto app = table.bundleIDs.find(pid);
      // Another app started from this one, such as an editor launched in a terminal, is left out,
      // and the walk does not continue through it.
      if (app != table.bundleIDs.end() && app->second == application.bundleID) {
        members.insert(pid);
        grew = true;
      }
    }
  }
  return members;
}

std::string hex(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", value);
  return buffer;
}

}  // namespace

LinuxWorkspace::Options LinuxWorkspace::systemOptions() {
  Options options;
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return value && *value;
  };
  const char* sessionType = std::getenv("XDG_SESSION_TYPE");
  // Tested before DISPLAY, because a Wayland session usually sets DISPLAY as well, for Xwayland.
  if (set("WAYLAND_DISPLAY") || (sessionType && std::string_view(sessionType) == "wayland")) {
    options.session = Session::wayland;
  } else if (set("DISPLAY")) {
    options.session = Session::x11;
  }
  options.applicationDirectories = applicationDirectories();
  return options;
}

// Only a reference to `processes` is kept, so it must outlive the workspace.
LinuxWorkspace::LinuxWorkspace(Options options, const ProcessInfo& processes)
    : m_options(std::move(options)), m_processes(processes) {}

std::vector<RunningApplication> LinuxWorkspace::runningApplications() const {
  const ProcessTable table = knownProcesses(m_processes);
  std::vector<RunningApplication> running;
  for (const auto& [pid, bundleID] : table.bundleIDs) {
    if (!sameAppAsParent(table, pid)) running.push_back({bundleID, pid});
  }
  return running;
}

void LinuxWorkspace::activate(const RunningApplication& application) {
  switch (m_options.session) {
    case Session::wayland:
      startInstead(application, "wayland");
      return;
    case Session::none:
      startInstead(application, "no display");
      return;
    case Session::x11:
      break;
  }
  // The table is read anew, as processes may have come or gone since the application was listed.
  // The application's own pid is in the set even if the table no longer has it.
  const std::set<ProcessID> processes = instanceProcesses(knownProcesses(m_processes), application);
  std::vector<std::string> classNames;
  for (const std::string_view name : HostAppResolver::executableNames(application.bundleID))
    classNames.emplace_back(name);
  const ActivatedWindow activated = activateX11WindowOf(processes, classNames);
  switch (activated.result) {
    case WindowActivation::requested:
      logInfo(kArea, "zembrol.workspace activate id=" + printable(application.bundleID) +
                         " pid=" + std::to_string(application.processID) +
                         " window=" + hex(activated.window));
      return;
    case WindowActivation::noWindow:
      startInstead(application, "no window");
      return;
    case WindowActivation::noDisplay:
      startInstead(application, "no window manager");
      return;
  }
}

void LinuxWorkspace::startInstead(const RunningApplication& application, const char* why) {
  logInfo(kArea, "zembrol.workspace activate by starting id=" + printable(application.bundleID) +
                     " pid=" + std::to_string(application.processID) + " reason=" + why);
  // Without a desktop entry nothing is started, and applicationURL() has logged why.
  if (const auto url = applicationURL(application.bundleID)) openApplication(*url);
}

std::optional<std::string> LinuxWorkspace::applicationURL(const std::string& bundleID) const {
  // The id is checked before it is used for the lookup. Only the refused one needs printable() in
  // its log line.
  if (!isPlausibleApplicationID(bundleID)) {
    logWarning(kArea, "zembrol.workspace refused id=" + printable(bundleID));
    return std::nullopt;
  }
  auto entry = findDesktopEntry(m_options.applicationDirectories, bundleID,
                                HostAppResolver::executableNames(bundleID));
  if (!entry) logInfo(kArea, "zembrol.workspace no desktop entry id=" + bundleID);
  return entry;
}

// Takes an absolute path, a file: URL or any other URL. The first two end up in localPath: a name
// ending in ".desktop" is started as a program, another file goes to the URL handler as a file:
// URL.
void LinuxWorkspace::openApplication(const std::string& url) {
  const QString text = QString::fromStdString(url);
  QString localPath;
  if (text.startsWith('/')) {
    localPath = text;
  } else {
    // Strict parsing makes malformed text an invalid URL, which leaves localPath empty and is
    // refused further down.
    const QUrl parsed(text, QUrl::StrictMode);
    if (parsed.isLocalFile()) localPath = parsed.toLocalFile();
  }
  if (localPath.endsWith(".desktop")) {
    const auto entry = readDesktopEntry(localPath.toStdString());
    // Both an unreadable entry and an Exec line that yields no arguments end in the warning below.
    const auto argv = entry ? execArguments(*entry) : std::nullopt;
    if (!argv) {
      logWarning(kArea, "zembrol.workspace unusable desktop entry path=" + printable(url));
      return;
    }
    // Its own argv, never a shell line.
    const bool started = startDetachedProgram(argv->front(), {argv->begin() + 1, argv->end()},
                                              entry->workingDirectory);
    logInfo(kArea, std::string("zembrol.workspace start entry=") + printable(url) +
                       " started=" + (started ? "true" : "false"));
    return;
  }
  const QUrl target =
      localPath.isEmpty() ? QUrl(text, QUrl::StrictMode) : QUrl::fromLocalFile(localPath);
  // Text without a scheme, such as a bare "notes", is refused here instead of being guessed at.
  if (!target.isValid() || target.scheme().isEmpty()) {
    logWarning(kArea, "zembrol.workspace refused url=" + printable(url));
    return;
  }
  // Through xdg-open where it is found, so that what opens gets our given environment; Qt's
  // own handler passes on what this process set for itself.
  const QString handler = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  // With xdg-open, true means that the handler was started, not that it managed to open the
  // target.
  const bool opened =
      handler.isEmpty() ? QDesktopServices::openUrl(target)
                        : startDetachedProgram(handler.toStdString(),
                                               {target.toString(QUrl::FullyEncoded).toStdString()});
  logInfo(kArea, std::string("zembrol.workspace open url=") + printable(url) +
                     " opened=" + (opened ? "true" : "false"));
}

}  // namespace zembrol
