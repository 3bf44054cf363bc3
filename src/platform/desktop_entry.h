#pragma once
// Freedesktop desktop entries: how an installed application is found by its identifier and
// started. Starting one runs the program of its Exec key with its arguments as an argv; no
// shell ever sees the line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrol {

struct DesktopEntry {
  std::string path;  // the file it was read from
  std::string type;
  std::string name;
  std::string exec;  // string escapes already undone
  std::string icon;
  std::string workingDirectory;  // the Path key
  bool hidden = false;           // Hidden=true: the user removed it
};

// The [Desktop Entry] group of the file; nothing when the file cannot be read, is too large or
// has no such group.
std::optional<DesktopEntry> readDesktopEntry(const std::string& path);

// The Exec line as a program and its arguments, with no file or URL given: quoting undone,
// field codes replaced or dropped. Nothing for an empty line, an unclosed quote or an unknown
// field code.
std::optional<std::vector<std::string>> execArguments(const DesktopEntry& entry);

// The folders that hold desktop entries, most preferred first: $XDG_DATA_HOME's, then those of
// $XDG_DATA_DIRS (by default /usr/local/share and /usr/share).
std::vector<std::string> applicationDirectories();

// Identifiers are looked up as file names, so only these pass: letters, digits, '.', '-', '_',
// not starting with '.'.
bool isPlausibleApplicationID(std::string_view id);

// The desktop entry that starts the application of `bundleID`: the entry named after the
// identifier (exactly, then ignoring case), else the first whose Exec runs one of
// `executableNames`. Hidden entries, entries of another type and entries without a usable Exec
// line are passed over. Nothing for an implausible identifier or when none fits.
std::optional<std::string> findDesktopEntry(const std::vector<std::string>& directories,
                                            std::string_view bundleID,
                                            const std::vector<std::string_view>& executableNames);

}  // namespace zembrol
