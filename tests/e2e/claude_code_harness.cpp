/*
 * Installs Claude Code through a script and runs it in print mode inside a temporary home and
 * project. The constructor writes the hook settings under the home that runPrint later passes as
 * HOME, so each run picks them up. runPrint takes the caller's environment, unsets what could
 * steer the agent elsewhere, and then points it at the given model server. Callers ask
 * skipRealAgents first, because the install can take minutes.
 */
#include "claude_code_harness.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

extern char** environ;

namespace zembrol::testing {
namespace {

using namespace std::chrono_literals;

// Bounds a first install from the npm registry.
constexpr auto kInstallDeadline = 600s;

ClaudeCodeInstall runInstallScript() {
  const ProcessResult result =
      runProcess("/bin/bash", {ZEMBROL_INSTALL_CLAUDE_CODE}, "", {}, kInstallDeadline);
  // The script's standard output is taken as the path itself, so its line ending has to go before
  // the path is looked up on disk.
  std::string path = result.out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  // Exit status 0 is not enough: other text on standard output would not name an existing file and
  // counts as a failed install.
  if (result.timedOut || !result.exited || result.exitStatus != 0 || path.empty() ||
      !std::filesystem::exists(path)) {
    return {std::nullopt,
            std::string("Installing Claude Code with ") + ZEMBROL_INSTALL_CLAUDE_CODE + " failed" +
                (result.timedOut ? " (timed out)" : "") + ":\n" + result.err + result.out +
                "\nSet ZEMBROL_SKIP_REAL_AGENTS=1 to skip the real-agent tests."};
  }
  return {path, {}};
}

}  // namespace

bool skipRealAgents() {
  const char* skip = std::getenv("ZEMBROL_SKIP_REAL_AGENTS");
  // The value must be exactly "1"; unset, empty, "0" or "true" all leave the real agents in.
  return skip && std::strcmp(skip, "1") == 0;
}

const ClaudeCodeInstall& installClaudeCode() {
  // The static keeps a failure as well as a path, so later callers get the same message without
  // another attempt.
  static const ClaudeCodeInstall install = runInstallScript();
  return install;
}

ClaudeCodeSandbox::ClaudeCodeSandbox()
    : m_home(m_root.path() / "home"), m_project(m_root.path() / "project") {
  std::filesystem::create_directories(m_home / ".claude");
  std::filesystem::create_directories(m_project);
  const nlohmann::json hook = {
      {"type", "command"},
      {"command", "'" + std::string(ZEMBROL_HOOK_HELPER) + "' --provider claude"},
      {"timeout", 600}};
  // The turn's start and end reach the live activity through the same helper.
  const nlohmann::json settings = {{"hooks",
                                    {{"PermissionRequest", {{{"matcher", "*"}, {"hooks", {hook}}}}},
                                     {"UserPromptSubmit", {{{"hooks", {hook}}}}},
                                     {"Stop", {{{"hooks", {hook}}}}}}}};
  // The temporary stream closes at the end of this statement, so the settings are on disk before a
  // run can start.
  std::ofstream(m_home / ".claude/settings.json") << settings.dump(2);
}

std::string ClaudeCodeSandbox::applicationSupportDirectory() const {
  return (m_home / ".local/share").string();
}

ProcessResult ClaudeCodeSandbox::runPrint(const std::string& claude, const std::string& prompt,
                                          const FakeAnthropicServer& model,
                                          std::chrono::milliseconds deadline) const {
  std::map<std::string, std::optional<std::string>> environment;
  // Nothing of the caller's own agent set-up may reach the run.
  for (char** entry = environ; *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // An entry without '=' is taken whole as the name.
    const std::string name(*entry, equals ? equals - *entry : std::strlen(*entry));
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE")) {
      environment[name] = std::nullopt;
    }
  }
  environment["HOME"] = m_home.string();
  // The helper then finds the socket under $HOME/.local/share, as on a user's machine.
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    environment[name] = std::nullopt;
  }
  // These come after the loop above, which unsets every inherited ANTHROPIC_ and CLAUDE name; set
  // earlier, they could be wiped by it.
  environment["ANTHROPIC_BASE_URL"] = model.baseUrl();
  environment["ANTHROPIC_API_KEY"] = "dummy";
  for (const char* name : {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_TELEMETRY",
                           "DISABLE_AUTOUPDATER", "DISABLE_ERROR_REPORTING"}) {
    environment[name] = "1";
  }
  // env(1) sets the working folder: ChildProcess has no such option.
  ChildProcess agent(claude, {"-p", prompt, "--permission-mode", "default"}, environment,
                     {"/usr/bin/env", "--chdir=" + m_project.string()});
  return agent.wait(deadline);
}

}  // namespace zembrol::testing
