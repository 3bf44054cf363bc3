#pragma once
// The pinned real agents, installed once per test program by the scripts of scripts/, and the
// environment that keeps the caller's own agent set-up out of their runs.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zembrol::testing {

// The agent's path, or why there is none.
struct AgentInstall {
  std::optional<std::string> path;
  std::string failure;
};

// Runs an install script of scripts/ (at most once per script and process).
AgentInstall runInstallScript(const char* script);
const AgentInstall& openCodeInstall();
const AgentInstall& codexInstall();

// HOME set to `home`; every ANTHROPIC_, CLAUDE, OPENAI_, CODEX_, OPENCODE and XDG_ variable
// removed.
std::map<std::string, std::optional<std::string>> isolatedEnvironment(
    const std::filesystem::path& home);

}  // namespace zembrol::testing
