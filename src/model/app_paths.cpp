/*
 * Resolves per-user folders from environment variables, falling back to the home folder. A
 * relative value counts as unset, and a missing home is passed on as nullopt. Nothing here creates
 * a folder or checks that it exists.
 */
#include "model/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zembrol {

std::optional<std::string> homeDirectory() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
    home = env;
  } else if (const passwd* entry = getpwuid(getuid());
             entry && entry->pw_dir && entry->pw_dir[0] == '/') {
    home = entry->pw_dir;
  } else {
    return std::nullopt;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

namespace {

// $<variable> when it is an absolute path, else <home>/<fallback>.
std::optional<std::string> xdgDirectory(const char* variable, const char* fallback) {
  if (const char* xdg = std::getenv(variable); xdg && xdg[0] == '/') return std::string(xdg);
  const auto home = homeDirectory();
  if (!home) return std::nullopt;
  // A home of "/" is replaced by an empty string before joining, giving "/.config" instead of
  // "//.config".
  return (*home == "/" ? std::string() : *home) + "/" + fallback;
}

}  // namespace

std::optional<std::string> applicationSupportDirectory() {
  return xdgDirectory("XDG_DATA_HOME", ".local/share");
}

std::optional<std::string> applicationConfigDirectory() {
  return xdgDirectory("XDG_CONFIG_HOME", ".config");
}

}  // namespace zembrol
