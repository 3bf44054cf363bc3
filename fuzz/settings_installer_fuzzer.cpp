// The settings-file installers' parse-and-merge step: an agent's settings file as found on
// disk (any bytes), our hook entries and status line written into it and taken out again.
// Whatever else the file holds must come through unchanged, and a file that is not one JSON
// object must be left as it was.
//
// Input: the file's bytes. The files live in a private folder (in /dev/shm when there is one,
// so the atomic replacement's syncs cost little).

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "integration/hook_installer.h"
#include "integration/settings_file.h"
#include "model/json_value.h"

namespace {

using namespace zembrol;
using json = nlohmann::json;
namespace fs = std::filesystem;

struct Folder {
  fs::path root;
  std::string helper;
  Folder() {
    const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/zembrol-settings-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    helper = (root / "ZembrolHookHelper").string();
    std::ofstream(helper) << "#!/bin/sh\n";
    ::chmod(helper.c_str(), 0700);
    fs::create_directories(root / ".claude");
    fs::create_directories(root / ".codex");
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  FUZZ_CHECK(file.good());
}

std::size_t ourEntries(const json& groups) {
  std::size_t count = 0;
  if (!groups.is_array()) return 0;
  for (const json& group : groups) {
    if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
    for (const json& entry : group["hooks"]) {
      if (entry.is_object() && entry.contains("command") && entry["command"].is_string() &&
          containsHelperMarker(entry["command"].get_ref<const std::string&>())) {
        ++count;
      }
    }
  }
  return count;
}

// Every member but "hooks" (and "statusLine" where asked) is as it was.
void checkOthersKept(const json& before, const json& after, bool statusLineToo) {
  for (const auto& [key, value] : before.items()) {
    if (key == "hooks" || (statusLineToo && key == "statusLine")) continue;
    FUZZ_CHECK(after.contains(key) && after[key] == value);
  }
}

void exercise(const Folder& folder, const ClaudeHookInstaller& installer, std::string_view text) {
  const fs::path file = installer.settingsPath();
  writeFile(file, text);
  // What a strict reader makes of the file: one JSON object and nothing else.
  const json strict =
      safeToParseJson(text) ? json::parse(text, nullptr, false) : json(json::value_t::discarded);
  try {
    installer.installHooks();
  } catch (const SettingsFileError&) {
    FUZZ_CHECK(!strict.is_object());
    FUZZ_CHECK(readFile(file) == text);  // left untouched
    return;
  }
  FUZZ_CHECK(strict.is_object());
  const json installed = json::parse(readFile(file));
  checkOthersKept(strict, installed, false);
  const std::vector<std::string>& events =
      installer.settingsPath().ends_with("hooks.json") ? codexHookEvents() : claudeHookEvents();
  for (const std::string& event : events) FUZZ_CHECK(ourEntries(installed["hooks"][event]) == 1);

  installer.installHooks();
  FUZZ_CHECK(json::parse(readFile(file)) == installed);  // installing twice changes nothing

  installer.uninstallHooks();
  const json removed = json::parse(readFile(file));
  checkOthersKept(strict, removed, false);
  for (const auto& [event, groups] : removed["hooks"].items()) FUZZ_CHECK(ourEntries(groups) == 0);

  try {
    installer.installStatusLine();
    FUZZ_CHECK(installer.statusLineInstalled());
    installer.removeStatusLine();
    FUZZ_CHECK(!installer.statusLineInstalled());
    checkOthersKept(strict, json::parse(readFile(file)), true);
  } catch (const HookInstallerError& error) {
    FUZZ_CHECK(error.code() == HookInstallerErrorCode::statusLineInUse);
  }
  (void)folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string home = folder.root.string();
  exercise(folder, makeClaudeHookInstaller(folder.helper, home), text);
  exercise(folder, makeCodexHookInstaller(folder.helper, home), text);
  // Backups pile up beside the files; each input starts from a clean folder.
  for (const char* sub : {".claude", ".codex"}) {
    std::error_code ignored;
    fs::remove_all(folder.root / sub, ignored);
    fs::create_directories(folder.root / sub, ignored);
  }
  return 0;
}
