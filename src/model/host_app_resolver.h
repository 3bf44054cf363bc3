#pragma once
// Finding the terminal or editor an agent runs in, and bringing it forward.
//
// Linux has no application bundles, so a process is recognised by the file name of the
// program it runs, against a table of known terminals and editors. Each carries the
// identifier the app uses elsewhere in Zembrol (for VS Code the one a Codex transcript
// leads to), otherwise its freedesktop application id.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/agent_models.h"
#include "model/process_info.h"

namespace zembrol {

class Workspace;

// Zembrol's own identifier; its processes never count as a host.
inline constexpr std::string_view kOwnBundleID = "dev.zembrol.Zembrol";
// Processes examined by resolve(pid, transcriptPath): the given one and its ancestors.
inline constexpr int kHostAppWalkDepth = 30;
// The most of a transcript that is read to find its originator.
inline constexpr std::size_t kTranscriptHeadBytes = 65536;

class HostAppResolver {
 public:
  explicit HostAppResolver(const ProcessInfo& processes = systemProcessInfo())
      : m_processes(processes) {}

  // The process walk from `pid` (when given); when it finds nothing, the originator named by
  // the transcript (when given).
  std::optional<HostApp> resolve(std::optional<ProcessID> pid,
                                 const std::optional<std::string>& transcriptPath) const;
  // Walks up from `pid`, examining at most `maxDepth` processes, to the first one that runs
  // a known host app.
  std::optional<HostApp> resolve(ProcessID pid, int maxDepth) const;

  // The host app a program path belongs to; nothing for unknown programs and for our own.
  static std::optional<HostApp> fromExecutablePath(std::string_view path);
  // The name shown for an identifier: a fixed short name for the best-known apps, else
  // `fallback`.
  static std::string knownName(std::string_view bundleID, std::string_view fallback);
  // The host app named by the first line of a Codex session transcript. Only a regular file
  // is read, and at most kTranscriptHeadBytes of it; never blocks on a FIFO or a device.
  static std::optional<HostApp> fromTranscript(const std::string& path);
  // The program file names the table knows for an identifier (several for some apps); empty
  // for an identifier it does not know and for our own.
  static std::vector<std::string_view> executableNames(std::string_view bundleID);
  static std::optional<HostApp> fromCodexOriginator(const std::optional<std::string>& source,
                                                    const std::optional<std::string>& originator);

 private:
  const ProcessInfo& m_processes;
};

// Brings the first running instance of the app forward, or starts the installed app when none
// runs; does nothing when it is neither running nor installed, and then logs it and answers
// false. Main thread.
bool activateHostApp(Workspace& workspace, const std::string& bundleID);

}  // namespace zembrol
