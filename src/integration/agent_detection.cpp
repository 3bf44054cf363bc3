/*
 * Finds an agent's executable by testing candidate paths on disk: fixed folders, then the caller's
 * extra paths, then a map filled earlier from the login shell. Lookups start no process;
 * refreshFromLoginShell does the slow part, running the shell, parsing its lines and filling gaps
 * from PATH, then swaps in the whole map. That map is the state threads share, and its lock is
 * held for copies and swaps, not while a child runs. Until a refresh has finished, a tool known
 * just to the shell is not found.
 */
#include "integration/agent_detection.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>

#include "model/app_paths.h"
#include "model/process_runner.h"
#include "model/file_checks.h"
#include "model/text.h"

namespace zembrol {
namespace {

// Callers append "/..." to the result, so "/home/u//" becomes "/home/u", and "/" becomes empty,
// which they read as having no home.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == "/" ? std::string() : path;
}

// The current user's password entry field picked by `field`, or empty.
template <class Field>
std::string passwordEntryField(Field field) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fallback of 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null, so
  // both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return {};
  }
  // The field points into `buffer`, which dies with this call, so the text is copied out.
  const char* value = field(*found);
  return value ? std::string(value) : std::string();
}

// Accepts a file of any kind. stat follows links, so a dangling link counts as absent.
bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Each command -v answer as "name=path"; printf, not echo, so no shell mangles a backslash.
constexpr const char* kLookupScript =
    "for n in \"$@\"; do p=$(command -v \"$n\" 2>/dev/null); "
    "[ -n \"$p\" ] && printf '%s=%s\\n' \"$n\" \"$p\"; done; true";

}  // namespace

AgentSearchLocations AgentSearchLocations::forCurrentUser() {
  AgentSearchLocations locations;
  if (const auto home = homeDirectory()) locations.home = withoutTrailingSlashes(*home);
  return locations;
}

std::optional<std::string> LoginShellPaths::lookup(std::string_view name) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_paths.find(std::string(name));
  if (it == m_paths.end()) return std::nullopt;
  // A copy, since another thread may replace the map as soon as the lock is gone.
  return it->second;
}

std::map<std::string, std::string> LoginShellPaths::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_paths;
}

void LoginShellPaths::replace(std::map<std::string, std::string> paths) {
  // Readers see the old map or the new one whole, not a mixture.
  std::lock_guard lock(m_mutex);
  m_paths = std::move(paths);
}

LoginShellPaths& loginShellPaths() {
  // Never destroyed: a detection thread may still write it while the process exits.
  static auto* paths = new LoginShellPaths;
  return *paths;
}

std::vector<std::string> agentSearchDirectories(const AgentSearchLocations& locations) {
  std::vector<std::string> directories = locations.systemDirectories;
  const std::string& home = locations.home;
  // With an empty home the names below would turn into root folders such as "/bin".
  if (home.empty()) return directories;
  // pnpm's home is ~/.local/share/pnpm on Linux; macOS's ~/Library/pnpm has no place here.
  for (const char* relative :
       {"/.local/bin", "/.claude/local", "/.claude/local/node_modules/.bin", "/.npm-global/bin",
        "/.volta/bin", "/.bun/bin", "/.yarn/bin", "/.deno/bin", "/.asdf/shims",
        "/.local/share/mise/shims", "/.local/share/pnpm", "/.cargo/bin", "/bin"}) {
    directories.push_back(home + relative);
  }
  const std::string nvmNode = home + "/.nvm/versions/node";
  std::vector<std::string> versions;
  std::error_code error;
  // The error_code forms do not throw. Without an nvm folder `error` is set at once and the loop
  // body never runs.
  for (std::filesystem::directory_iterator it(nvmNode, error), end; !error && it != end;
       it.increment(error)) {
    versions.push_back(it->path().filename().string());
  }
  if (error) return directories;  // an unreadable folder only shortens the list
  // Text order, not version order: v9.1.0 comes before v20.3.0, and that before v18.2.0, because
  // '9' sorts above '2'.
  std::sort(versions.begin(), versions.end(), std::greater<>());
  for (const auto& version : versions) directories.push_back(nvmNode + "/" + version + "/bin");
  return directories;
}

std::optional<std::string> findAgentExecutable(std::string_view name,
                                               const std::vector<std::string>& extraPaths,
                                               const AgentSearchLocations& locations,
                                               const LoginShellPaths& shellPaths) {
  // The list is built afresh on each call, so a Node version added under nvm is seen without a
  // restart.
  for (const auto& directory : agentSearchDirectories(locations)) {
    std::string candidate = directory + "/" + std::string(name);
    if (fileio::isExecutableFile(candidate)) return candidate;
  }
  for (const auto& candidate : extraPaths) {
    if (fileio::isExecutableFile(candidate)) return candidate;
  }
  if (auto path = shellPaths.lookup(name); path && fileio::isExecutableFile(*path)) return path;
  return std::nullopt;
}

bool isClaudeCodeInstalled(const AgentSearchLocations& locations,
                           const LoginShellPaths& shellPaths) {
  if (findAgentExecutable(kClaudeToolName, {}, locations, shellPaths)) return true;
  // The settings folder alone is enough, so true does not promise that findAgentExecutable gives a
  // path.
  return !locations.home.empty() && pathExists(locations.home + "/.claude");
}

bool isCodexInstalled(const AgentSearchLocations& locations, const LoginShellPaths& shellPaths) {
  if (findAgentExecutable(kCodexToolName, {}, locations, shellPaths)) return true;
  return !locations.home.empty() && pathExists(locations.home + "/.codex");
}

// Unlike the two checks above, this one needs an executable; a settings folder does not count.
bool isOpenCodeInstalled(const AgentSearchLocations& locations, const LoginShellPaths& shellPaths) {
  std::vector<std::string> extra;
  if (!locations.home.empty()) extra.push_back(locations.home + "/.opencode/bin/opencode");
  return findAgentExecutable(kOpenCodeToolName, extra, locations, shellPaths).has_value();
}

std::string userLoginShell() {
  std::string shell = passwordEntryField([](const passwd& p) { return p.pw_shell; });
  // An empty shell field means /bin/sh, as login(1) reads it.
  if (shell.empty() || shell[0] != '/') return "/bin/sh";
  return shell;
}

std::string runLoginShell(const std::string& script, const std::vector<std::string>& arguments,
                          const LoginShellOptions& options) {
  ProcessRequest request;
  // -i makes the shell read its interactive startup file too, where PATH is often extended. The
  // word after the script becomes $0; without "zembrol" there, the first tool name would be
  // missing from "$@".
  request.argv = {options.shell.empty() ? userLoginShell() : options.shell, "-lic", script,
                  "zembrol"};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.environment = options.environment;
  // An interactive shell without a terminal may complain about job control, which is of no use
  // here.
  request.standardError = StandardErrorMode::discarded;
  request.deadline = options.deadline;
  request.maxOutputBytes = kMaxLoginShellOutputBytes;
  request.cancelled = options.cancelled;
  // The exit status is not looked at: a profile that ends in an error may still have let usable
  // lines through.
  const ProcessResult result = runProcess(request);
  return result.decodedOutput().value_or(std::string());
}

// Splits at the first '=', so a path may contain more of them. An alias makes command -v print its
// definition, giving "claude=alias claude=...", which is skipped because the value does not start
// with '/'.
std::map<std::string, std::string> parseLoginShellOutput(std::string_view output) {
  std::map<std::string, std::string> paths;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    // npos + 1 wraps to 0, so without this test a last line lacking its newline would be read
    // forever.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view path = line.substr(eq + 1);
    if (path.empty() || path.front() != '/') continue;
    paths[std::string(line.substr(0, eq))] = std::string(path);
  }
  return paths;
}

std::vector<std::string> inheritedPathDirectories(const LoginShellOptions& options) {
  std::string path;
  // An override decides even when it removes the variable: the result is then empty and this
  // process's PATH is not consulted.
  if (const auto it = options.environment.find("PATH"); it != options.environment.end()) {
    path = it->second.value_or("");
  } else if (const char* own = std::getenv("PATH")) {
    path = own;
  }
  std::vector<std::string> directories;
  std::size_t start = 0;
  // For "/a:b:/a" the pieces start at 0, 3 and 5, and start 8 passes the size of 7 and ends the
  // loop. The result is "/a" alone; the limit counts folders kept, not pieces read.
  while (start <= path.size() && directories.size() < kMaxInheritedPathDirectories) {
    // Without a further ':' find gives npos, which min turns into the end of the text.
    const std::size_t end = std::min(path.find(':', start), path.size());
    std::string directory = path.substr(start, end - start);
    // Relative entries name whatever folder a process happens to be in.
    if (!directory.empty() && directory.front() == '/' &&
        std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(std::move(directory));
    }
    start = end + 1;
  }
  return directories;
}

void refreshFromLoginShell(const std::vector<std::string>& names, const LoginShellOptions& options,
                           LoginShellPaths& shellPaths) {
  std::map<std::string, std::string> paths =
      parseLoginShellOutput(runLoginShell(kLookupScript, names, options));
  // A login shell's profile may set PATH afresh (Debian's /etc/profile does), losing folders the
  // user's session added: a tool found there is where the user runs it from.
  const std::vector<std::string> inherited = inheritedPathDirectories(options);
  // A path the shell reported stands, even if PATH holds another copy. It is not tested here;
  // findAgentExecutable does that on use.
  for (const std::string& name : names) {
    if (paths.contains(name)) continue;
    for (const std::string& directory : inherited) {
      std::string candidate = directory + "/" + name;
      if (fileio::isExecutableFile(candidate)) {
        paths[name] = std::move(candidate);
        break;
      }
    }
  }
  // Replacing rather than merging lets a removed tool disappear. It also means that a shell run
  // that gives nothing clears earlier answers that PATH cannot supply.
  shellPaths.replace(std::move(paths));
}

std::optional<std::string> cliVersion(const std::string& executable,
                                      std::chrono::milliseconds deadline,
                                      CancellationToken cancelled) {
  ProcessRequest request;
  request.argv = {executable, "--version"};
  request.deadline = deadline;
  request.cancelled = std::move(cancelled);
  request.maxOutputBytes = kMaxVersionOutputBytes;
  const ProcessResult result = runProcess(request);
  // A tool that fails (node missing from PATH, say) prints an error, not a version.
  if (!result.started || result.timedOut || result.cancelled || result.exitStatus != 0)
    return std::nullopt;
  auto text = result.decodedOutput();
  if (!text) return std::nullopt;
  // "1.2.3\n" becomes "1.2.3". An empty string means the tool ran but printed nothing, while
  // nullopt means the probe failed.
  return text::trimmedWhitespaceAndNewlines(*text);
}

}  // namespace zembrol
