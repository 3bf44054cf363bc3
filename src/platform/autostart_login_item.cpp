/*
 * Writes the autostart entry's text and creates or removes the file holding it. That file is the
 * only record of the setting: enabled() looks at the disk on each call, while setEnabled() either
 * unlinks the file or builds the text, makes the folder and replaces the file.
 */
#include "platform/autostart_login_item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "model/file_checks.h"
#include "model/file_io.h"

namespace zembrol {

namespace {

std::string describe(int error) { return std::strerror(error); }

}  // namespace

std::string desktopExecArgument(std::string_view argument) {
  // The Exec line's own quoting first...
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a literal percent, not a field code
    quoted += c;
  }
  quoted += '"';
  // ...then the string value's, where a backslash stands for itself only when doubled.
  std::string value;
  // A `$` in the path leaves the first loop as `\$` and this one as `\\$`; a single backslash ends
  // up as four. The reader undoes the two layers in reverse, so their order matters.
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::string> autostartEntry(std::string_view program) {
  for (const char c : program) {
    // Without the cast, the bytes of a UTF-8 path could be negative where char is signed, and
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zembrol\n"
         "Comment=Shows what your coding agents are doing and lets you answer them\n"
         "Icon=zembrol\n"  // installed in the hicolor icon theme with the program
         "Exec=" +
         desktopExecArgument(program) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutostartLoginItem::AutostartLoginItem(std::optional<std::string> configDirectory,
                                       std::string program)
    : m_configDirectory(std::move(configDirectory)), m_program(std::move(program)) {}

std::string AutostartLoginItem::path() const {
  if (!m_configDirectory) return {};
  return *m_configDirectory + "/autostart/" + std::string(kFileName);
}

bool AutostartLoginItem::enabled() const {
  const std::string file = path();
  struct stat info {};
  // lstat does not follow links, so a symbolic link of this name reads as off, whatever it points
  // to.
  return !file.empty() && ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> AutostartLoginItem::setEnabled(bool on) {
  if (!m_configDirectory) return std::string("No home folder to keep the autostart entry in.");
  const std::string file = path();
  if (!on) {
    // A file that is already gone counts as success, so switching off twice is fine.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return describe(errno);
    return std::nullopt;
  }
  // Built before the disk is touched: a refused path leaves the folder and any earlier entry as
  // they were.
  const auto entry = autostartEntry(m_program);
  if (!entry) return std::string("The program's path cannot be written in an autostart entry.");
  const std::string folder = *m_configDirectory + "/autostart";
  if (const int error = fileio::createFolders(folder, 0700)) return describe(error);
  fileio::ReplaceOptions options;
  options.temporary = folder + "/." + std::string(kFileName) + ".XXXXXX";
  options.mode = 0644;
  if (const auto failure = fileio::replaceAtomically(file, *entry, std::move(options))) {
    return describe(failure->error);
  }
  return std::nullopt;
}

}  // namespace zembrol
