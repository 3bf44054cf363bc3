#pragma once
// Finding the agents' command-line tools ("claude", "codex", "opencode"): first in the fixed
// install folders those tools use on Linux, then in what the user's login shell reports as
// their paths, and reading a found tool's version. The login shell and the version probe are
// blocking child-process runs with deadlines; run them on a worker thread, never on the main
// thread. The home folder, the system folders and the login shell are injectable.
//
// The macOS app-bundle locations (Codex inside the ChatGPT and Codex apps, the Claude desktop
// app's bundled claude-code versions, the OpenCode app) have no Linux counterpart and are not
// searched.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/cancellation.h"

namespace zembrol {

inline constexpr std::chrono::milliseconds kLoginShellDeadline{6000};
inline constexpr std::chrono::milliseconds kVersionProbeDeadline{10000};
inline constexpr std::size_t kMaxLoginShellOutputBytes = 256 * 1024;
inline constexpr std::size_t kMaxVersionOutputBytes = 64 * 1024;

// The tools the application works with, in the order detection asks the login shell.
inline constexpr std::string_view kClaudeToolName = "claude";
inline constexpr std::string_view kCodexToolName = "codex";
inline constexpr std::string_view kOpenCodeToolName = "opencode";

struct AgentSearchLocations {
  // The home folder, without a trailing slash; empty when there is none, and then no folder
  // under it is searched.
  std::string home;
  // Searched first, in order: Homebrew's Linux prefix, then /usr/local/bin.
  std::vector<std::string> systemDirectories{"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin"};

  // The current user's home folder ($HOME when absolute, else the password database).
  static AgentSearchLocations forCurrentUser();
};

// Tool name -> absolute path as the login shell last reported them. Every read and the
// replacement take the lock; a refresh replaces the whole map.
class LoginShellPaths {
 public:
  std::optional<std::string> lookup(std::string_view name) const;
  std::map<std::string, std::string> snapshot() const;
  void replace(std::map<std::string, std::string> paths);

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_paths;
};

// The process-wide map; empty until the first refresh.
LoginShellPaths& loginShellPaths();

// The install folders, in search order, ending with each ~/.nvm/versions/node/<entry>/bin,
// entries in descending plain byte order.
std::vector<std::string> agentSearchDirectories(const AgentSearchLocations& locations);

// The first executable regular file (symbolic links followed) among <folder>/<name> for each
// search folder, then `extraPaths`; failing that, the login shell's path for `name` when it is
// still an executable file. The path is returned as it was found, links not resolved.
std::optional<std::string> findAgentExecutable(
    std::string_view name, const std::vector<std::string>& extraPaths = {},
    const AgentSearchLocations& locations = AgentSearchLocations::forCurrentUser(),
    const LoginShellPaths& shellPaths = loginShellPaths());

bool isClaudeCodeInstalled(
    const AgentSearchLocations& locations = AgentSearchLocations::forCurrentUser(),
    const LoginShellPaths& shellPaths = loginShellPaths());
bool isCodexInstalled(
    const AgentSearchLocations& locations = AgentSearchLocations::forCurrentUser(),
    const LoginShellPaths& shellPaths = loginShellPaths());
bool isOpenCodeInstalled(
    const AgentSearchLocations& locations = AgentSearchLocations::forCurrentUser(),
    const LoginShellPaths& shellPaths = loginShellPaths());

struct LoginShellOptions {
  // Empty: the user's login shell from the password database.
  std::string shell;
  std::chrono::milliseconds deadline = kLoginShellDeadline;
  // Overrides of the environment the shell starts with; an empty optional removes a variable.
  std::map<std::string, std::optional<std::string>> environment;
  // Fired: the shell is killed at once, as at the deadline.
  CancellationToken cancelled;
};

// The user's login shell (pw_shell), or "/bin/sh" when the entry names none usable.
std::string userLoginShell();

// Runs `script` with the login shell as `<shell> -lic <script> zembrol <arguments...>`, so the
// arguments are the script's positional parameters and are never parsed as shell text.
// Standard error and input are the null device. Returns the standard output decoded as UTF-8:
// what was printed before the deadline when the shell was killed there, empty when the shell
// cannot start or the output is not UTF-8.
std::string runLoginShell(const std::string& script, const std::vector<std::string>& arguments,
                          const LoginShellOptions& options = {});

// "name=/absolute/path" lines; anything else (greetings, prompts, relative paths) is skipped.
// A later line for the same name wins.
std::map<std::string, std::string> parseLoginShellOutput(std::string_view output);

// The absolute folders of the PATH the login shell starts with (the one in `options`, else
// this process's own), in order, each once, at most kMaxInheritedPathDirectories.
inline constexpr std::size_t kMaxInheritedPathDirectories = 64;
std::vector<std::string> inheritedPathDirectories(const LoginShellOptions& options);

// Asks the login shell where each of `names` is and replaces `shellPaths` with the answer; a
// name it does not report is looked up in the folders of inheritedPathDirectories. Emptied when
// neither finds anything. Blocks up to the deadline.
void refreshFromLoginShell(const std::vector<std::string>& names,
                           const LoginShellOptions& options = {},
                           LoginShellPaths& shellPaths = loginShellPaths());

// Runs `<executable> --version` (output and errors in one pipe) and returns the trimmed text,
// possibly empty. Nothing when the tool cannot be started, does not exit with status 0 before
// the deadline, or prints something that is not UTF-8.
// A fired `cancelled` kills the probe at once and gives nothing.
std::optional<std::string> cliVersion(const std::string& executable,
                                      std::chrono::milliseconds deadline = kVersionProbeDeadline,
                                      CancellationToken cancelled = {});

}  // namespace zembrol
