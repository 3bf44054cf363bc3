/*
 * Installs the real agents by script and prepares the environment, configuration and process they
 * run with. An accessor runs its script on first use and keeps the outcome for the life of the
 * process. `startOpenCode` builds on the other helpers: it takes the installed path, starts from
 * the isolated environment and adds its own switches. Its caller must have checked that the
 * install succeeded and have written the configuration under the same home.
 */
#include "agent_install.h"

#include <cstring>
#include <fstream>

#include "support/child_process.h"

extern char** environ;

namespace zembrol::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script's whole standard output, less trailing line ends, is taken as the path, so a script
// must print its progress to standard error. The caching sits in the accessors below; a direct
// call runs the script again.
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
  // Initialised on the first call, with concurrent callers waiting for it. A failure is kept as
  // well, so later tests report it without another ten-minute attempt.
  static const AgentInstall install = runInstallScript(ZEMBROL_INSTALL_OPENCODE);
  return install;
}

const AgentInstall& codexInstall() {
  static const AgentInstall install = runInstallScript(ZEMBROL_INSTALL_CODEX);
  return install;
}

// The result lists changes to the inherited environment: a value sets a variable, nullopt removes
// it, and names not listed pass through.
std::map<std::string, std::optional<std::string>> isolatedEnvironment(const fs::path& home) {
  std::map<std::string, std::optional<std::string>> environment;
  for (char** entry = environ; *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const std::string name(*entry, equals ? equals - *entry : std::strlen(*entry));
    // XDG_ variables go too, because XDG_CONFIG_HOME would otherwise take precedence over
    // `.config` under the new HOME.
    if (name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE") ||
        name.starts_with("OPENAI_") || name.starts_with("CODEX_") || name.starts_with("OPENCODE") ||
        name.starts_with("XDG_")) {
      environment[name] = std::nullopt;
    }
  }
  environment["HOME"] = home.string();
  return environment;
}

void writeOpenCodeConfig(const fs::path& home, const std::string& modelUrl,
                         const nlohmann::json& permission) {
  // The model name joins the provider and model keys defined below it: "fake" and "fake-model".
  nlohmann::ordered_json config = {{"autoupdate", false},
                                   {"model", "fake/fake-model"},
                                   {"provider",
                                    {{"fake",
                                      {{"npm", "@ai-sdk/openai-compatible"},
                                       {"options", {{"baseURL", modelUrl}, {"apiKey", "dummy"}}},
                                       {"models", {{"fake-model", {{"tool_call", true}}}}}}}}}};
  if (!permission.is_null()) config["permission"] = permission;
  const fs::path file = home / ".config/opencode/opencode.json";
  fs::create_directories(file.parent_path());
  // Replaces an existing file completely, including rules added to it since. The temporary stream
  // is closed at the end of the statement, so a process started next reads the full text.
  std::ofstream(file) << config.dump(2);
}

std::unique_ptr<ChildProcess> startOpenCode(const std::vector<std::string>& arguments,
                                            const fs::path& home, const fs::path& project) {
  auto environment = isolatedEnvironment(home);
  // Set after the isolation, which may have marked these same names for removal.
  for (const char* name : {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_MODELS_FETCH",
                           "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_DEFAULT_PLUGINS"}) {
    environment[name] = "1";
  }
  // OpenCode takes its project folder from PWD, which env(1) --chdir leaves as it was.
  environment["PWD"] = project.string();
  // `project` must exist already, or env(1) fails before OpenCode starts.
  return std::make_unique<ChildProcess>(
      *openCodeInstall().path, arguments, environment,
      std::vector<std::string>{"/usr/bin/env", "--chdir=" + project.string()});
}

}  // namespace zembrol::testing
