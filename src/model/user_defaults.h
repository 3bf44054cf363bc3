#pragma once
// The user defaults: the typed key-value store that keeps the application's settings.
//
// A value is a bool, a number (integer or floating point), a text, raw data, or absent. Reads
// convert between the kinds the way the macOS defaults system does, so every reader gets
// the same answers here.
//
// `JsonFileUserDefaults` keeps the values in one JSON object file (by default
// $XDG_CONFIG_HOME/Zembrol/defaults.json), rewritten whole and atomically after every change.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zembrol {

using DefaultsData = std::vector<std::uint8_t>;

// monostate: absent. int64_t and double are both "number".
using DefaultsValue =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, DefaultsData>;

// Thread-safety: implementations guard their values, so reads and writes may come from any
// thread.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // The stored value as it is; monostate when the key is absent.
  virtual DefaultsValue value(const std::string& key) const = 0;

  // Conversions of the defaults system (absent and data read as false / 0 / nothing):
  // bool: a bool as is, a number when not zero, a text as its boolean value ("YES", "true",
  // "1", "y", "T"...: see textBoolValue).
  bool boolForKey(const std::string& key) const;
  // integer: a bool as 1 or 0, a double truncated toward zero (clamped), a text as the integer
  // it starts with.
  std::int64_t integerForKey(const std::string& key) const;
  // double: a bool as 1 or 0, an integer as is, a text as the decimal number it starts with.
  double doubleForKey(const std::string& key) const;
  // text: a text as is, a number as its decimal form, a bool as "1" or "0".
  std::optional<std::string> stringForKey(const std::string& key) const;
  // data: only data.
  std::optional<DefaultsData> dataForKey(const std::string& key) const;

  // Each setter stores its key, also when the value did not change.
  void setValue(const std::string& key, DefaultsValue value);
  void setBool(const std::string& key, bool value) { setValue(key, value); }
  void setInteger(const std::string& key, std::int64_t value) { setValue(key, value); }
  void setDouble(const std::string& key, double value) { setValue(key, value); }
  void setString(const std::string& key, std::string value) { setValue(key, std::move(value)); }
  void setData(const std::string& key, DefaultsData value) { setValue(key, std::move(value)); }
  void removeValue(const std::string& key) { setValue(key, std::monostate{}); }

  // A settings file that could not be read when the store was made, as the user is told of it.
  struct UnreadableFile {
    std::string path;                   // the file that could not be read
    std::optional<std::string> keptAs;  // its copy beside it
    bool memoryOnly = false;            // it could not be kept: left alone, nothing is saved
    // Keys of a file that still parsed which were left out, largest first, so that the values
    // in use fit in a file that can be read again.
    std::vector<std::string> leftOut;
    bool operator==(const UnreadableFile&) const = default;
  };
  // Sets a file that could not be read aside now (copied beside itself, then replaced by the
  // values in use, so the next start reads it); nothing when it was read or is set aside
  // already. Blocking file work: done before the window system starts.
  virtual void replaceUnreadableFile() {}
  // Once per store: replaceUnreadableFile(), then says where the file went. Nothing when the
  // file was read, or after the first call.
  virtual std::optional<UnreadableFile> setAsideUnreadableFile() { return std::nullopt; }

 protected:
  // Stores `value` (monostate: removes the key).
  virtual void write(const std::string& key, DefaultsValue value) = 0;
};

// The boolean value of a text as the defaults system reads it: leading white space skipped,
// then true for 'Y', 'y', 'T' or 't', or for an optional sign and zeros followed by a digit 1-9;
// false otherwise.
bool textBoolValue(std::string_view text);
// The integer a text starts with (white space, sign, decimal digits), clamped to the int64
// range; 0 when it starts with none.
std::int64_t textIntegerValue(std::string_view text);
// The decimal floating-point number a text starts with; 0 when it starts with none.
double textDoubleValue(std::string_view text);

// $XDG_CONFIG_HOME/Zembrol/defaults.json (default ~/.config/Zembrol/defaults.json); nothing
// when no home folder can be found.
std::optional<std::string> defaultUserDefaultsPath();

// One JSON object file: keys exactly as stored, bools and numbers as JSON bools and numbers,
// texts as JSON strings, data as {"type": "data", "base64": "..."} and non-finite doubles as
// {"type": "double", "value": "inf" | "-inf" | "nan"}.
//
// The file is read once, when the store is made; changes made to it from outside later are
// not seen. Each write replaces it whole: a temporary file in the same folder, fsync, rename.
// It is created with mode 0600, in a folder created with mode 0700.
//
// A write that would make the file larger than it may be to be read again (16 MiB) is refused:
// logged, the key keeps its former value and the file stays as it was. A file past that size
// that still parses (up to 128 MiB) has its values read; when they are set aside and would still
// not fit, its largest entries are left out until they do (logged, and told in UnreadableFile),
// so that it is set aside once and later writes are saved.
//
// Bad files lose nothing: an entry of a shape this store does not know reads as absent and is
// written back unchanged; a file that cannot be read or parsed is logged, its values read as
// absent, and before it is first replaced it is copied beside itself as
// "defaults.json.unreadable-N" (the first N not yet taken). When that copy cannot be made the
// file is left alone and values are kept in memory only.
//
// When the store is made, temporary files a write killed midway left beside the file
// ("defaults.json.XXXXXX", ours, a minute old) are removed.
class JsonFileUserDefaults final : public UserDefaults {
 public:
  // Temporary files younger than this may belong to a write in flight.
  static constexpr std::chrono::seconds kLeftoverAge{60};

  // An empty path keeps the values in memory only.
  explicit JsonFileUserDefaults(std::string path);

  DefaultsValue value(const std::string& key) const override;
  const std::string& path() const { return m_path; }
  void replaceUnreadableFile() override;
  std::optional<UnreadableFile> setAsideUnreadableFile() override;

 protected:
  void write(const std::string& key, DefaultsValue value) override;

 private:
  enum class SaveOutcome { written, failed, tooLarge };
  void load();
  bool keepUnreadableCopy();
  SaveOutcome save();
  std::string document() const;
  // Leaves out the largest entries (by their sizes from entrySizes()) until the document fits;
  // true when it then does.
  std::vector<std::pair<std::size_t, std::string>> entrySizes() const;
  bool leaveOutUntilItFits(std::vector<std::pair<std::size_t, std::string>> sizes);

  const std::string m_path;
  mutable std::mutex m_mutex;
  std::map<std::string, DefaultsValue> m_values;
  // Entries of unknown shape, as JSON text, written back as they were.
  std::map<std::string, std::string> m_foreign;
  // The file on disk could not be read; it must be copied aside before it is replaced.
  bool m_unreadableOnDisk = false;
  // Set when the unreadable file could not be kept: the file is never written then.
  bool m_memoryOnly = false;
  // The file could not be read when the store was made; told by setAsideUnreadableFile().
  bool m_unreadableAtLoad = false;
  bool m_unreadableTold = false;
  std::optional<std::string> m_keptCopy;
  // The values came from a file too large to read as one and have not been written back yet.
  bool m_salvaged = false;
  std::vector<std::string> m_leftOut;
};

// The application's user defaults at defaultUserDefaultsPath() (in memory only when there is
// no home folder); made on first use and kept for the life of the process.
UserDefaults& standardUserDefaults();

}  // namespace zembrol
