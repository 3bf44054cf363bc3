#pragma once
// Where per-user application data and configuration live. On Linux the application data
// folder is $XDG_DATA_HOME, by default ~/.local/share; the user defaults live
// under $XDG_CONFIG_HOME, by default ~/.config. Shared by the application and the
// hook helper, so both compute the same broker socket path.

#include <optional>
#include <string>

namespace zembrol {

// The home folder: $HOME when it is an absolute path, else the password database's entry,
// without a trailing slash. Nothing when neither gives one.
std::optional<std::string> homeDirectory();

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share with the home folder
// from $HOME or the password database. Nothing when no home folder can be found.
std::optional<std::string> applicationSupportDirectory();

// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// <home>/.config, with the home folder found as above. Nothing when there is no home folder.
std::optional<std::string> applicationConfigDirectory();

}  // namespace zembrol
