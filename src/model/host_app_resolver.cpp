#include "model/host_app_resolver.h"

#include <array>

#include "model/file_io.h"
#include "model/json_value.h"
#include "model/log.h"
#include "model/workspace.h"

namespace zembrol {
namespace {

struct KnownHost {
  std::string_view executable;  // file name of the program, exact
  std::string_view bundleID;
  std::string_view name;  // before knownName()
};

// The program that owns an app's windows is the one found in an agent's ancestry: for the
// Electron editors their main binary, for GNOME Terminal its server.
constexpr std::array kKnownHosts = {
    KnownHost{"code", "com.microsoft.VSCode", "Code"},
    KnownHost{"code-insiders", "com.microsoft.VSCodeInsiders", "Code - Insiders"},
    KnownHost{"codium", "com.vscodium.codium", "VSCodium"},
    KnownHost{"cursor", "cursor", "Cursor"},
    KnownHost{"windsurf", "windsurf", "Windsurf"},
    KnownHost{"zed", "dev.zed.Zed", "Zed"},
    KnownHost{"zed-editor", "dev.zed.Zed", "Zed"},
    KnownHost{"gnome-terminal-server", "org.gnome.Terminal", "Terminal"},
    KnownHost{"kgx", "org.gnome.Console", "Console"},
    KnownHost{"konsole", "org.kde.konsole", "Konsole"},
    KnownHost{"xfce4-terminal", "xfce4-terminal", "Xfce Terminal"},
    KnownHost{"mate-terminal", "mate-terminal", "MATE Terminal"},
    KnownHost{"tilix", "com.gexperts.Tilix", "Tilix"},
    KnownHost{"alacritty", "Alacritty", "Alacritty"},
    KnownHost{"kitty", "kitty", "kitty"},
    KnownHost{"wezterm-gui", "org.wezfurlong.wezterm", "WezTerm"},
    KnownHost{"ghostty", "com.mitchellh.ghostty", "Ghostty"},
    KnownHost{"foot", "foot", "foot"},
    KnownHost{"xterm", "xterm", "XTerm"},
    // Our own programs are recognised so that the walk passes over them to their parent
    // instead of naming Zembrol as the host.
    KnownHost{"Zembrol", kOwnBundleID, "Zembrol"},
    KnownHost{"ZembrolHookHelper", kOwnBundleID, "Zembrol"},
};

struct KnownName {
  std::string_view bundleID;
  std::string_view name;
};

constexpr std::array kKnownNames = {
    KnownName{"com.microsoft.VSCode", "VS Code"},
    KnownName{"com.microsoft.VSCodeInsiders", "VS Code Insiders"},
    KnownName{"com.apple.Terminal", "Terminal"},
    KnownName{"com.googlecode.iterm2", "iTerm"},
};

// Up to kTranscriptHeadBytes from the start of a regular file. A FIFO, socket or device is
// refused after an open that cannot wait, so a hostile path cannot stall the caller's thread.
std::optional<std::string> readTranscriptHead(const std::string& path) {
  fileio::ReadOptions options;
  options.oversized = fileio::Oversized::keepHead;
  fileio::ReadResult read = fileio::readRegularFile(path, kTranscriptHeadBytes, options);
  if (read.status != fileio::ReadStatus::ok) return std::nullopt;
  return std::move(read.bytes);
}

std::string_view firstNonEmptyLine(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

std::optional<std::string> stringMember(const JSONValue& object, const std::string& key) {
  const JSONValue* value = object.find(key);
  if (!value || !value->asString()) return std::nullopt;
  return *value->asString();
}

}  // namespace

std::optional<HostApp> HostAppResolver::resolve(
    std::optional<ProcessID> pid, const std::optional<std::string>& transcriptPath) const {
  if (pid) {
    if (auto app = resolve(*pid, kHostAppWalkDepth)) return app;
  }
  if (transcriptPath) return fromTranscript(*transcriptPath);
  return std::nullopt;
}

std::optional<HostApp> HostAppResolver::resolve(ProcessID pid, int maxDepth) const {
  ProcessID current = pid;
  // Bounded, so a process tree that changes under us (or a fake with a cycle) still ends.
  for (int examined = 0; examined < maxDepth; ++examined) {
    if (current <= 1) return std::nullopt;  // init, the kernel, or no process at all
    if (const auto path = m_processes.executablePath(current)) {
      if (auto app = fromExecutablePath(*path)) return app;
    }
    const auto parent = m_processes.parentProcessID(current);
    if (!parent || *parent == current) return std::nullopt;
    current = *parent;
  }
  return std::nullopt;
}

std::optional<HostApp> HostAppResolver::fromExecutablePath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view executable =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const KnownHost& host : kKnownHosts) {
    if (host.executable != executable) continue;
    if (host.bundleID == kOwnBundleID) return std::nullopt;
    return HostApp{knownName(host.bundleID, host.name), std::string(host.bundleID)};
  }
  return std::nullopt;
}

std::string HostAppResolver::knownName(std::string_view bundleID, std::string_view fallback) {
  for (const KnownName& known : kKnownNames) {
    if (known.bundleID == bundleID) return std::string(known.name);
  }
  return std::string(fallback);
}

std::optional<HostApp> HostAppResolver::fromTranscript(const std::string& path) {
  const auto head = readTranscriptHead(path);
  if (!head) return std::nullopt;
  // Only the first line is used, so only it has to be whole and valid UTF-8: a character cut
  // at the read limit further down does not spoil it.
  const std::string_view line = firstNonEmptyLine(*head);
  if (line.empty()) return std::nullopt;
  const auto meta = JSONValue::parse(line);
  if (!meta) return std::nullopt;
  const JSONValue* payload = meta->find("payload");
  if (!payload || !payload->isObject()) return std::nullopt;
  return fromCodexOriginator(stringMember(*payload, "source"),
                             stringMember(*payload, "originator"));
}

std::vector<std::string_view> HostAppResolver::executableNames(std::string_view bundleID) {
  std::vector<std::string_view> names;
  if (bundleID == kOwnBundleID) return names;
  for (const KnownHost& host : kKnownHosts) {
    if (host.bundleID == bundleID) names.push_back(host.executable);
  }
  return names;
}

std::optional<HostApp> HostAppResolver::fromCodexOriginator(
    const std::optional<std::string>& source, const std::optional<std::string>& originator) {
  // The originator names the client; "vscode" is also the source of every app-server session,
  // the terminal's own included, so it counts only where no originator says otherwise.
  if (originator == "codex_vscode" || (!originator && source == "vscode"))
    return HostApp{"VS Code", "com.microsoft.VSCode"};
  return std::nullopt;
}

bool activateHostApp(Workspace& workspace, const std::string& bundleID) {
  // Apps the workspace cannot identify carry an empty identifier; never pick one of those.
  if (!bundleID.empty()) {
    for (const RunningApplication& application : workspace.runningApplications()) {
      if (application.bundleID == bundleID) {
        workspace.activate(application);
        return true;
      }
    }
    if (const auto url = workspace.applicationURL(bundleID)) {
      workspace.openApplication(*url);
      return true;
    }
  }
  std::string shown = bundleID.substr(0, 256);  // outside input: keep the log line one line
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  logInfo("workspace", "zembrol.workspace app neither running nor installed id=" + shown);
  return false;
}

}  // namespace zembrol
