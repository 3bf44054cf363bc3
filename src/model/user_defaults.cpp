#include "model/user_defaults.h"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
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
#include "model/memory_release.h"

namespace zembrol {
namespace {

using nlohmann::json;

// A defaults file is small; anything larger is not read as one (and never written).
constexpr std::size_t kMaxDefaultsFileBytes = 16 * 1024 * 1024;
// Earlier releases kept read positions in the file and let it grow past the bound above. A file
// up to this size is still parsed once, so that its settings, and the positions moved out of
// it, survive it being set aside; a larger one is set aside unread.
constexpr std::size_t kMaxSalvagedDefaultsFileBytes = 128 * 1024 * 1024;
constexpr int kMaxUnreadableCopies = 1000;
// Past this much let go at once, free memory goes back to the system.
constexpr std::size_t kReleaseToSystemBytes = 1024 * 1024;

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

enum class ReadOutcome { ok, missing, tooLarge, failed };

// Reads a regular file of at most `maxBytes`; never blocks on a FIFO or device.
ReadOutcome readRegularFile(const std::filesystem::path& path, std::string& out, std::string& why,
                            std::size_t maxBytes = kMaxDefaultsFileBytes) {
  fileio::ReadResult read = fileio::readRegularFile(path.string(), maxBytes);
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
      why = "larger than " + std::to_string(maxBytes) + " bytes";
      return ReadOutcome::tooLarge;
  }
  return ReadOutcome::failed;
}

// Copies the regular file at `from` to the new file `to` (O_EXCL) piece by piece, whatever its
// size. EEXIST in `error` when `to` is taken.
bool copyFile(const std::filesystem::path& from, const std::string& to, int& error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) {
    error = errno;
    return false;
  }
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = S_ISREG(info.st_mode) ? errno : EINVAL;  // a FIFO or device is no settings file
    ::close(in);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    error = errno;
    ::close(in);
    return false;
  }
  std::string buffer(256 * 1024, '\0');
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  ok = ok && ::fsync(out) == 0;
  error = errno;
  ok = ::close(out) == 0 && ok;
  ::close(in);
  if (!ok) ::unlink(to.c_str());
  return ok;
}

// What a value holds beyond its own object.
std::size_t heldBytes(const DefaultsValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return text->capacity();
  if (const auto* data = std::get_if<DefaultsData>(&value)) return data->capacity();
  return 0;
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

void UserDefaults::setValue(const std::string& key, DefaultsValue value) {
  write(key, std::move(value));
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
  bool oversized = false;
  switch (readRegularFile(m_path, text, why)) {
    case ReadOutcome::missing:
      return;
    case ReadOutcome::tooLarge: {
      // Set aside and replaced like any unreadable file, but what it holds is read once more
      // so that nothing in it is lost.
      m_unreadableOnDisk = true;
      m_unreadableAtLoad = true;
      std::string salvageWhy;
      if (readRegularFile(m_path, text, salvageWhy, kMaxSalvagedDefaultsFileBytes) !=
          ReadOutcome::ok) {
        logDefaults("unreadable file path=" + m_path + " reason=" + why +
                    " values=absent (the file is kept)");
        return;
      }
      oversized = true;
      break;
    }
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
  const std::size_t textBytes = text.capacity();
  std::string().swap(text);
  if (oversized) {
    logDefaults("unreadable file path=" + m_path + " reason=" + why +
                (document.is_object() ? " values=read (the file is kept)"
                                      : " values=absent (the file is kept)"));
    if (!document.is_object()) return;
    m_salvaged = true;
  }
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
  document = json();
  if (textBytes >= kReleaseToSystemBytes) releaseFreedMemory();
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
  if (m_path.empty() || m_memoryOnly || save() != SaveOutcome::tooLarge) {
    // A large value replaced or removed (read positions moved out, say) gives its memory back.
    const std::size_t released = previousValue ? heldBytes(previousValue.mapped()) : 0;
    previousValue = {};
    if (released >= kReleaseToSystemBytes) releaseFreedMemory();
    return;
  }
  m_values.erase(key);
  if (previousValue) m_values.insert(std::move(previousValue));
  if (previousForeign) m_foreign.insert(std::move(previousForeign));
}

bool JsonFileUserDefaults::keepUnreadableCopy() {
  const std::filesystem::path target = writeTarget(m_path);
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0 && errno == ENOENT) {
    return true;  // gone meanwhile: nothing left to keep
  }
  for (int n = 1; n <= kMaxUnreadableCopies; ++n) {
    const std::string copy = target.string() + ".unreadable-" + std::to_string(n);
    // Copied piece by piece: a file too large to read is kept all the same.
    int error = 0;
    if (copyFile(target, copy, error)) {
      logDefaults("unreadable file kept path=" + target.string() + " copy=" + copy);
      m_keptCopy = copy;
      return true;
    }
    if (error == EEXIST) continue;
    if (error == ENOENT && ::stat(target.c_str(), &info) != 0) return true;
    logDefaults("cannot keep unreadable file path=" + target.string() + " copy=" + copy +
                " reason=" + errnoText(error));
    return false;
  }
  logDefaults("cannot keep unreadable file path=" + target.string() + " reason=too many copies");
  return false;
}

void JsonFileUserDefaults::replaceUnreadableFile() {
  std::lock_guard lock(m_mutex);
  // Kept and replaced now, not at the first change: the next start reads a file again.
  if (m_unreadableOnDisk && !m_memoryOnly) (void)save();
}

std::optional<UserDefaults::UnreadableFile> JsonFileUserDefaults::setAsideUnreadableFile() {
  replaceUnreadableFile();
  std::lock_guard lock(m_mutex);
  if (!m_unreadableAtLoad || std::exchange(m_unreadableTold, true)) return std::nullopt;
  return UnreadableFile{m_path, m_keptCopy, m_memoryOnly, m_leftOut};
}

std::string JsonFileUserDefaults::document() const {
  json document = json::object();
  for (const auto& [key, value] : m_values) document[key] = toJson(value);
  for (const auto& [key, text] : m_foreign) document[key] = json::parse(text, nullptr, false);
  // Texts that are not valid UTF-8 are written with U+FFFD rather than failing the whole file.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::vector<std::pair<std::size_t, std::string>> JsonFileUserDefaults::entrySizes() const {
  // Each entry's share of the file, measured as it is written (unknown entries without their
  // indents, so the sum never exceeds the document).
  std::vector<std::pair<std::size_t, std::string>> sizes;
  for (const auto& [key, value] : m_values) {
    const json entry = {{key, toJson(value)}};
    sizes.emplace_back(entry.dump(2, ' ', false, json::error_handler_t::replace).size(), key);
  }
  for (const auto& [key, text] : m_foreign) sizes.emplace_back(text.size() + key.size() + 8, key);
  return sizes;
}

bool JsonFileUserDefaults::leaveOutUntilItFits(
    std::vector<std::pair<std::size_t, std::string>> sizes) {
  std::size_t total = 0;
  for (const auto& [size, key] : sizes) total += size;
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  // Room for the indents the entries get inside the file.
  constexpr std::size_t kTarget = kMaxDefaultsFileBytes - kMaxDefaultsFileBytes / 16;
  std::size_t released = 0;
  std::size_t next = 0;
  const auto leaveOut = [&] {
    const auto& [size, key] = sizes[next++];
    total -= size;
    if (auto node = m_values.extract(key)) released += heldBytes(node.mapped());
    m_foreign.erase(key);
    m_leftOut.push_back(key);
    logDefaults("setting left out key=" + key + " bytes=" + std::to_string(size) +
                " path=" + m_path + " reason=too large to keep");
  };
  while (next < sizes.size() && total > kTarget) leaveOut();
  bool fits = document().size() <= kMaxDefaultsFileBytes;
  while (!fits && next < sizes.size()) {
    leaveOut();
    fits = document().size() <= kMaxDefaultsFileBytes;
  }
  if (released >= kReleaseToSystemBytes) releaseFreedMemory();
  return fits;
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
  // Values read from a file too large to read as one: what still does not fit is left out
  // rather than refusing every write, and the file being set aside again at every start.
  const bool salvaged = std::exchange(m_salvaged, false);
  bool leftOut = false;
  if (salvaged) {
    auto sizes = entrySizes();
    std::size_t estimate = 0;
    for (const auto& [size, key] : sizes) estimate += size;
    // Plainly too large: left out before the document is built, which would otherwise parse
    // and write the bulk once more at start.
    leftOut = estimate > kMaxDefaultsFileBytes && leaveOutUntilItFits(std::move(sizes));
  }
  std::string bytes = document();
  if (!leftOut && bytes.size() > kMaxDefaultsFileBytes && salvaged &&
      leaveOutUntilItFits(entrySizes())) {
    bytes = document();
  }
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
