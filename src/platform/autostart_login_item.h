#pragma once
// Opening Zembrol at login: an XDG autostart entry, "zembrol.desktop" in
// <configuration folder>/autostart, which the desktop runs when the user logs in. The item is
// on exactly while our file is there. No Qt.

#include <optional>
#include <string>
#include <string_view>

namespace zembrol {

// The login item as the setup window and the guide switch it; a fake in tests.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool enabled() const = 0;
  // Turns it on or off; the reason of a failure, in words for the user, else nothing.
  virtual std::optional<std::string> setEnabled(bool on) = 0;
};

class AutostartLoginItem final : public LoginItem {
 public:
  static constexpr std::string_view kFileName = "zembrol.desktop";

  // `configDirectory`: applicationConfigDirectory() (none: no home folder, every change fails);
  // `program`: the absolute path the entry starts.
  AutostartLoginItem(std::optional<std::string> configDirectory, std::string program);

  // <configDirectory>/autostart/zembrol.desktop; empty without a configuration folder.
  std::string path() const;

  bool enabled() const override;
  std::optional<std::string> setEnabled(bool on) override;

 private:
  std::optional<std::string> m_configDirectory;
  std::string m_program;
};

// One argument of an Exec line: double-quoted, with '"', '`', '$' and '\' escaped, then written
// as a desktop-entry string (backslashes doubled, '%' as "%%").
std::string desktopExecArgument(std::string_view argument);

// The entry's text for `program`; nothing when the path holds a control character, which an
// Exec line cannot carry.
std::optional<std::string> autostartEntry(std::string_view program);

}  // namespace zembrol
