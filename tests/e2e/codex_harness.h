#pragma once
// What an end-to-end test needs to run the real Codex offline under Zembrol's managed
// app-server: the pinned install, and a temporary HOME and CODEX_HOME whose config.toml makes a
// scripted model server on 127.0.0.1 Codex's model provider and trusts a project folder.
//
// Zembrol starts `codex app-server` with its own environment, as it does on a user's machine,
// so while a sandbox lives this process's HOME and CODEX_HOME point into it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace zembrol::testing {

// Runs scripts/install-codex.sh once per process: the path of `codex`, or why there is none.
struct CodexInstall {
  std::optional<std::string> codex;
  std::string failure;
};
const CodexInstall& installCodex();

class CodexSandbox {
 public:
  // `baseUrl` is the model provider's (".../v1"); `model` the model Codex asks for.
  CodexSandbox(const std::string& baseUrl, const std::string& model);
  // Puts the environment back as it was.
  ~CodexSandbox();
  CodexSandbox(const CodexSandbox&) = delete;
  CodexSandbox& operator=(const CodexSandbox&) = delete;

  const std::filesystem::path& home() const { return m_home; }
  const std::filesystem::path& codexHome() const { return m_codexHome; }
  // The trusted working folder of the test thread.
  const std::filesystem::path& project() const { return m_project; }

 private:
  void setVariable(const std::string& name, const std::optional<std::string>& value);

  TempDir m_root;
  std::filesystem::path m_home;
  std::filesystem::path m_codexHome;
  std::filesystem::path m_project;
  std::map<std::string, std::optional<std::string>> m_saved;  // values before the sandbox
};

}  // namespace zembrol::testing
