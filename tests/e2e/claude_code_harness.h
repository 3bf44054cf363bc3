#pragma once
// What an end-to-end test needs to run the real Claude Code offline: the pinned install, and a
// temporary HOME whose PermissionRequest, UserPromptSubmit and Stop hooks run the built helper,
// so that the agent's permission requests and turns reach whatever serves the broker socket
// under that HOME.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/fake_anthropic_server.h"
#include "support/temp_dir.h"

namespace zembrol::testing {

// True when ZEMBROL_SKIP_REAL_AGENTS=1: the only way to leave the real agents out.
bool skipRealAgents();

// Runs scripts/install-claude-code.sh once per process; the path of `claude`, or why there
// is none.
struct ClaudeCodeInstall {
  std::optional<std::string> claude;
  std::string failure;
};
const ClaudeCodeInstall& installClaudeCode();

class ClaudeCodeSandbox {
 public:
  // Creates <tmp>/home with .claude/settings.json and an empty <tmp>/project.
  ClaudeCodeSandbox();

  const std::filesystem::path& home() const { return m_home; }
  const std::filesystem::path& project() const { return m_project; }
  // Where the helper looks for the broker socket in the agent's environment:
  // $HOME/.local/share. Give it to the broker as its applicationSupportDirectory.
  std::string applicationSupportDirectory() const;

  // Runs `claude -p <prompt> --permission-mode default` in the project folder against `model`.
  // The agent is killed at `deadline`; the result is marked timedOut then.
  ProcessResult runPrint(const std::string& claude, const std::string& prompt,
                         const FakeAnthropicServer& model,
                         std::chrono::milliseconds deadline = std::chrono::seconds(120)) const;

 private:
  TempDir m_root;
  std::filesystem::path m_home;
  std::filesystem::path m_project;
};

}  // namespace zembrol::testing
