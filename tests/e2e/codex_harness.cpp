/*
 * Fetches a real Codex with a script and gives it a throwaway home, which it reaches through this
 * process's own environment. The install's result, a path or a failure text, is kept and shared by
 * later callers. A sandbox writes Codex's configuration, then removes or replaces variables that
 * would lead it elsewhere, noting what each held before; its destructor puts those values back. As
 * the environment belongs to the whole process, two sandboxes may only be nested, never
 * interleaved, and a child has to be started while its sandbox lives.
 */
#include "codex_harness.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "support/child_process.h"

extern char** environ;

namespace zembrol::testing {
namespace {

using namespace std::chrono_literals;

// Bounds a first install from the npm registry.
constexpr auto kInstallDeadline = 600s;
// The variable that carries the fake provider's key.
constexpr const char* kKeyVariable = "ZEMBROL_FAKE_OPENAI_KEY";

CodexInstall runInstallScript() {
  const ProcessResult result =
      runProcess("/bin/bash", {ZEMBROL_INSTALL_CODEX}, "", {}, kInstallDeadline);
  // The whole standard output, less its line ends, is taken as the path, so the script must print
  // its progress to standard error.
  std::string path = result.out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (result.timedOut || !result.exited || result.exitStatus != 0 || path.empty() ||
      !std::filesystem::exists(path)) {
    return {std::nullopt, std::string("Installing Codex with ") + ZEMBROL_INSTALL_CODEX +
                              " failed" + (result.timedOut ? " (timed out)" : "") + ":\n" +
                              result.err + result.out +
                              "\nSet ZEMBROL_SKIP_REAL_AGENTS=1 to skip the real-agent tests."};
  }
  return {path, {}};
}

}  // namespace

const CodexInstall& installCodex() {
  // Initialized on the first call only. A failure is kept as well, so later tests report it at
  // once and do not wait for another attempt.
  static const CodexInstall install = runInstallScript();
  return install;
}

CodexSandbox::CodexSandbox(const std::string& baseUrl, const std::string& model)
    : m_home(m_root.path() / "home"),
      m_codexHome(m_root.path() / "home/.codex"),
      m_project(m_root.path() / "project") {
  // Makes the home folder along the way, as the parent of .codex.
  std::filesystem::create_directories(m_codexHome);
  std::filesystem::create_directories(m_project);
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before Codex can read it. Retries are set to 0 so that a failed model request shows at once.
  std::ofstream(m_codexHome / "config.toml") << "model = \"" << model << "\"\n"
                                             << "model_provider = \"fake\"\n"
                                             << "check_for_update_on_startup = false\n"
                                             << "\n[analytics]\nenabled = false\n"
                                             << "\n[model_providers.fake]\n"
                                             << "name = \"fake\"\n"
                                             << "base_url = \"" << baseUrl << "\"\n"
                                             << "wire_api = \"responses\"\n"
                                             << "env_key = \"" << kKeyVariable << "\"\n"
                                             << "request_max_retries = 0\n"
                                             << "stream_max_retries = 0\n"
                                             << "\n[projects.\"" << m_project.string() << "\"]\n"
                                             << "trust_level = \"trusted\"\n";

  // Nothing of the caller's own Codex or OpenAI set-up may reach the run.
  std::vector<std::string> foreign;
  // Names are gathered first and removed afterwards, because unsetenv() may shift the very array
  // that this loop walks.
  for (char** entry = environ; *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const std::string name(*entry, equals ? equals - *entry : std::strlen(*entry));
    if (name.starts_with("CODEX_") || name.starts_with("OPENAI_")) foreign.push_back(name);
  }
  for (const std::string& name : foreign) setVariable(name, std::nullopt);
  setVariable("HOME", m_home.string());
  setVariable("CODEX_HOME", m_codexHome.string());
  setVariable(kKeyVariable, "dummy");
}

CodexSandbox::~CodexSandbox() {
  for (const auto& [name, value] : m_saved) {
    // An empty optional means that the variable did not exist, which differs from one set to an
    // empty text.
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void CodexSandbox::setVariable(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change records the old value. A CODEX_HOME of the caller's is first removed as
  // foreign and then set; saving again at the second step would lose the original.
  if (!m_saved.contains(name)) {
    const char* before = std::getenv(name.c_str());
    m_saved[name] = before ? std::optional<std::string>(before) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

}  // namespace zembrol::testing
