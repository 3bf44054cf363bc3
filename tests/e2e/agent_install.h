#pragma once
// The pinned real agents, installed once per test program by the scripts of scripts/, and the
// environment that keeps the caller's own agent set-up out of their runs.

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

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

// <home>/.config/opencode/opencode.json: the scripted model server at `modelUrl` as OpenCode's
// only model, no updates, and the given "permission" (null: none).
void writeOpenCodeConfig(const std::filesystem::path& home, const std::string& modelUrl,
                         const nlohmann::json& permission = nullptr);
// The pinned OpenCode with `arguments`, quiet and offline, under `home`, working in `project`.
std::unique_ptr<ChildProcess> startOpenCode(const std::vector<std::string>& arguments,
                                            const std::filesystem::path& home,
                                            const std::filesystem::path& project);

}  // namespace zembrol::testing
