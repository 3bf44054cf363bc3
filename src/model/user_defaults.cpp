#include "model/user_defaults.h"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/app_paths.h"
#include "model/base64.h"
#include "model/file_checks.h"
#include "model/file_io.h"
#include "model/json_value.h"
#include "model/log.h"

namespace zembrol {
namespace {

using nlohmann::json;

// A defaults file is small; anything larger is not one of ours and is not read into memory.
constexpr std::size_t kMaxDefaultsFileBytes = 16 * 1024 * 1024;
constexpr int kMaxUnreadableCopies = 1000;

void logDefaults(const std::string& message) {
  logWarning("defaults", "zembrol.defaults " + message);
}

std::string errnoText(int error) { return std::strerror(error); }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::size_t skipSpace(std::string_view text, std::size_t i = 0) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Shortest text that reads back as the same double, as the defaults system prints numbers.
std::string doubleText(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// --- the JSON form of a value ------------------------------------------------------------------

json toJson(const DefaultsValue& value) {
  struct Visitor {
    json operator()(std::monostate) const { return nullptr; }
    json operator()(bool b) const { return b; }
    json operator()(std::int64_t i) const { return i; }
    json operator()(double d) const {
      if (std::isfinite(d)) return d;
      // JSON has no infinities or NaN.
      return {{"type", "double"}, {"value", std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf"}};
    }
    json operator()(const std::string& s) const { return s; }
    json operator()(const DefaultsData& d) const {
      return {{"type", "data"}, {"base64", base64::encode(d)}};
    }
  };
  return std::visit(Visitor{}, value);
}

// Nothing for a shape this store never writes.
std::optional<DefaultsValue> fromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return DefaultsValue(j.get<bool>());
    case json::value_t::number_integer:
      return DefaultsValue(j.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return DefaultsValue(static_cast<std::int64_t>(u));
      return DefaultsValue(static_cast<double>(u));
    }
    case json::value_t::number_float:
      return DefaultsValue(j.get<double>());
    case json::value_t::string:
      return DefaultsValue(j.get<std::string>());
    case json::value_t::object: {
      if (j.size() != 2 || !j.contains("type") || !j["type"].is_string()) return std::nullopt;
      const std::string& type = j["type"].get_ref<const std::string&>();
      if (type == "data" && j.contains("base64") && j["base64"].is_string()) {
        if (auto data = base64::decode(j["base64"].get_ref<const std::string&>()))
          return DefaultsValue(std::move(*data));
      } else if (type == "double" && j.contains("value") && j["value"].is_string()) {
        const std::string& v = j["value"].get_ref<const std::string&>();
        if (v == "inf") return DefaultsValue(std::numeric_limits<double>::infinity());
        if (v == "-inf") return DefaultsValue(-std::numeric_limits<double>::infinity());
        if (v == "nan") return DefaultsValue(std::numeric_limits<double>::quiet_NaN());
      }
      return std::nullopt;
    }
    case json::value_t::array:
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded:
      return std::nullopt;
  }
  return std::nullopt;
}

// --- files ---------------------------------------------------------------------------------------

// Where writes go: through a symbolic link to its target, so a linked file stays linked.
std::filesystem::path writeTarget(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto target = std::filesystem::canonical(path, ec);
    if (!ec) return target;
  }
  return path;
}

using fileio::writeAll;

enum class ReadOutcome { ok, missing, failed };

// Reads a regular file of at most kMaxDefaultsFileBytes; never blocks on a FIFO or device.
ReadOutcome readRegularFile(const std::filesystem::path& path, std::string& out, std::string& why) {
  fileio::ReadResult read = fileio::readRegularFile(path.string(), kMaxDefaultsFileBytes);
  switch (read.status) {
    case fileio::ReadStatus::ok:
      out = std::move(read.bytes);
      return ReadOutcome::ok;
    case fileio::ReadStatus::missing:
      return ReadOutcome::missing;
    case fileio::ReadStatus::failed:
    case fileio::ReadStatus::refused:
      why = errnoText(read.error);
      break;
    case fileio::ReadStatus::notRegular:
      why = "not a regular file";
      break;
    case fileio::ReadStatus::tooLarge:
      why = "larger than " + std::to_string(kMaxDefaultsFileBytes) + " bytes";
      break;
  }
  return ReadOutcome::failed;
}

}  // namespace

// --- conversions -----------------------------------------------------------------------------

bool textBoolValue(std::string_view text) {
  std::size_t i = skipSpace(text);
  if (i == text.size()) return false;
  const char first = text[i];
  if (first == 'Y' || first == 'y' || first == 'T' || first == 't') return true;
  if (first == '+' || first == '-') ++i;
  while (i < text.size() && text[i] == '0') ++i;
  return i < text.size() && text[i] >= '1' && text[i] <= '9';
}

std::int64_t textIntegerValue(std::string_view text) {
  std::size_t i = skipSpace(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, whose range is the larger one.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    if (value < (kMin + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  if (negative) return value;
  return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

double textDoubleValue(std::string_view text) {
  const std::size_t start = skipSpace(text);
  std::size_t i = start;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && isDigit(text[i]); ++i) ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      i = j;
    }
  }
  // strtod in the C locale: the process locale may use a decimal comma. It gives ±HUGE_VAL on
  // overflow and 0 on underflow, as the defaults system does.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string number(text.substr(start, i - start));
  return ::strtod_l(number.c_str(), nullptr, cLocale);
}

// --- UserDefaults ------------------------------------------------------------------------------

void UserDefaults::setChangeHandler(ChangeHandler handler) {
  std::lock_guard lock(m_handlerMutex);
  m_changeHandler = std::move(handler);
}

void UserDefaults::setValue(const std::string& key, DefaultsValue value) {
  write(key, std::move(value));
  ChangeHandler handler;
  {
    std::lock_guard lock(m_handlerMutex);
    handler = m_changeHandler;
  }
  if (handler) handler(key);
}

bool UserDefaults::boolForKey(const std::string& key) const {
  const DefaultsValue v = value(key);
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const double* d = std::get_if<double>(&v)) return *d != 0;
  if (const auto* s = std::get_if<std::string>(&v)) return textBoolValue(*s);
  return false;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
  const DefaultsValue v = value(key);
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const double* d = std::get_if<double>(&v)) {
    if (std::isnan(*d)) return 0;
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (*d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (*d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  if (const auto* s = std::get_if<std::string>(&v)) return textIntegerValue(*s);
  return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
  const DefaultsValue v = value(key);
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return textDoubleValue(*s);
  return 0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  DefaultsValue v = value(key);
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  if (const bool* b = std::get_if<bool>(&v)) return std::string(*b ? "1" : "0");
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const double* d = std::get_if<double>(&v)) return doubleText(*d);
  return std::nullopt;
}

std::optional<DefaultsData> UserDefaults::dataForKey(const std::string& key) const {
  DefaultsValue v = value(key);
  if (auto* d = std::get_if<DefaultsData>(&v)) return std::move(*d);
  return std::nullopt;
}

// --- JsonFileUserDefaults ------------------------------------------------------------------------

std::optional<std::string> defaultUserDefaultsPath() {
  auto config = applicationConfigDirectory();
  if (!config) return std::nullopt;
  return *config + "/Zembrol/defaults.json";
}

JsonFileUserDefaults::JsonFileUserDefaults(std::string path) : m_path(std::move(path)) {
  if (!m_path.empty()) load();
}

void JsonFileUserDefaults::load() {
  const std::string folderTarget = writeTarget(m_path).string();
  if (const int removed = fileio::removeLeftoverTemporaries(folderTarget, kLeftoverAge)) {
    logDefaults("leftover temporary files removed path=" + folderTarget +
                " count=" + std::to_string(removed));
  }
  std::string text;
  std::string why;
  switch (readRegularFile(m_path, text, why)) {
    case ReadOutcome::missing:
      return;
    case ReadOutcome::failed:
      logDefaults("unreadable file path=" + m_path + " reason=" + why +
                  " values=absent (the file is kept)");
      m_unreadableOnDisk = true;
      m_unreadableAtLoad = true;
      return;
    case ReadOutcome::ok:
      break;
  }
  if (text.empty()) return;  // nothing to lose
  json document =
      safeToParseJson(text) ? json::parse(text, nullptr, false) : json(json::value_t::discarded);
  if (!document.is_object()) {
    logDefaults("unreadable file path=" + m_path +
                " reason=" + (document.is_discarded() ? "not JSON" : "not a JSON object") +
                " values=absent (the file is kept)");
    m_unreadableOnDisk = true;
    m_unreadableAtLoad = true;
    return;
  }
  for (auto& [key, entry] : document.items()) {
    if (auto value = fromJson(entry)) {
      m_values.emplace(key, std::move(*value));
    } else {
      logDefaults("unknown entry kept key=" + key + " path=" + m_path);
      m_foreign.emplace(key, entry.dump());
    }
  }
}

DefaultsValue JsonFileUserDefaults::value(const std::string& key) const {
  std::lock_guard lock(m_mutex);
  auto it = m_values.find(key);
  return it == m_values.end() ? DefaultsValue() : it->second;
}

void JsonFileUserDefaults::write(const std::string& key, DefaultsValue value) {
  std::lock_guard lock(m_mutex);
  // Kept to be put back should the file grow too large to be read again.
  auto previousValue = m_values.extract(key);
  auto previousForeign = m_foreign.extract(key);
  if (!std::holds_alternative<std::monostate>(value))
    m_values.insert_or_assign(key, std::move(value));
  if (m_path.empty() || m_memoryOnly || save() != SaveOutcome::tooLarge) return;
  m_values.erase(key);
  if (previousValue) m_values.insert(std::move(previousValue));
  if (previousForeign) m_foreign.insert(std::move(previousForeign));
}

bool JsonFileUserDefaults::keepUnreadableCopy() {
  const std::filesystem::path target = writeTarget(m_path);
  std::string bytes;
  std::string why;
  switch (readRegularFile(target, bytes, why)) {
    case ReadOutcome::missing:
      return true;  // gone meanwhile: nothing left to keep
    case ReadOutcome::failed:
      logDefaults("cannot keep unreadable file path=" + target.string() + " reason=" + why);
      return false;
    case ReadOutcome::ok:
      break;
  }
  for (int n = 1; n <= kMaxUnreadableCopies; ++n) {
    const std::string copy = target.string() + ".unreadable-" + std::to_string(n);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      logDefaults("cannot keep unreadable file path=" + target.string() + " copy=" + copy +
                  " reason=" + errnoText(errno));
      return false;
    }
    const bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const int error = errno;
    if (::close(fd) != 0 || !ok) {
      ::unlink(copy.c_str());
      logDefaults("cannot keep unreadable file path=" + target.string() + " copy=" + copy +
                  " reason=" + errnoText(ok ? errno : error));
      return false;
    }
    logDefaults("unreadable file kept path=" + target.string() + " copy=" + copy);
    m_keptCopy = copy;
    return true;
  }
  logDefaults("cannot keep unreadable file path=" + target.string() + " reason=too many copies");
  return false;
}

std::optional<UserDefaults::UnreadableFile> JsonFileUserDefaults::setAsideUnreadableFile() {
  std::lock_guard lock(m_mutex);
  if (!m_unreadableAtLoad || std::exchange(m_unreadableTold, true)) return std::nullopt;
  // Kept and replaced now, not at the first change: the user is told where it went, and the
  // next start reads a file again.
  if (m_unreadableOnDisk && !m_memoryOnly) (void)save();
  return UnreadableFile{m_path, m_keptCopy, m_memoryOnly};
}

JsonFileUserDefaults::SaveOutcome JsonFileUserDefaults::save() {
  if (m_unreadableOnDisk) {
    if (!keepUnreadableCopy()) {
      logDefaults("not writing path=" + m_path + " values=memory only until restart");
      m_memoryOnly = true;
      return SaveOutcome::failed;
    }
    m_unreadableOnDisk = false;
  }
  json document = json::object();
  for (const auto& [key, value] : m_values) document[key] = toJson(value);
  for (const auto& [key, text] : m_foreign) document[key] = json::parse(text, nullptr, false);
  // Texts that are not valid UTF-8 are written with U+FFFD rather than failing the whole file.
  const std::string bytes = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  // A file this store would refuse to read must never be written: every setting would be lost.
  if (bytes.size() > kMaxDefaultsFileBytes) {
    logDefaults("write refused path=" + m_path + " reason=larger than " +
                std::to_string(kMaxDefaultsFileBytes) + " bytes (the value is not kept)");
    return SaveOutcome::tooLarge;
  }
  std::string why;
  if (!fileio::replacePrivateFile(writeTarget(m_path).string(), bytes, why)) {
    logDefaults("write failed path=" + m_path + " reason=" + why);
    return SaveOutcome::failed;
  }
  return SaveOutcome::written;
}

UserDefaults& standardUserDefaults() {
  // Never destroyed: other never-destroyed objects (the colour store) refer to it.
  static UserDefaults* const instance = [] {
    auto path = defaultUserDefaultsPath();
    if (!path) logDefaults("no home folder values=memory only");
    return new JsonFileUserDefaults(path.value_or(std::string()));
  }();
  return *instance;
}

}  // namespace zembrol
