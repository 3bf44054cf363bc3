#include "agent_install.h"

#include <cstring>

#include "support/child_process.h"

extern char** environ;

namespace zembrol::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AgentInstall runInstallScript(const char* script) {
  const ProcessResult result = runProcess("/bin/bash", {script}, "", {}, 600s);
  std::string path = result.out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (result.timedOut || !result.exited || result.exitStatus != 0 || path.empty() ||
      !fs::exists(path)) {
    return {std::nullopt, std::string(script) + " failed:\n" + result.err + result.out +
                              "\nSet ZEMBROL_SKIP_REAL_AGENTS=1 to skip the real-agent tests."};
  }
  return {path, {}};
}

const AgentInstall& openCodeInstall() {
  static const AgentInstall install = runInstallScript(ZEMBROL_INSTALL_OPENCODE);
  return install;
}

const AgentInstall& codexInstall() {
  static const AgentInstall install = runInstallScript(ZEMBROL_INSTALL_CODEX);
  return install;
}

std::map<std::string, std::optional<std::string>> isolatedEnvironment(const fs::path& home) {
  std::map<std::string, std::optional<std::string>> environment;
  for (char** entry = environ; *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const std::string name(*entry, equals ? equals - *entry : std::strlen(*entry));
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE") ||
        name.starts_with("OPENAI_") || name.starts_with("CODEX_") || name.starts_with("OPENCODE") ||
        name.starts_with("XDG_")) {
      environment[name] = std::nullopt;
    }
  }
  environment["HOME"] = home.string();
  return environment;
}

}  // namespace zembrol::testing
