/*
 * Finds the desktop entry of an installed application and turns its Exec line into an argument
 * list. findDesktopEntry() gathers the entries under the given folders and tries them in up to
 * three passes, from strict to loose; a candidate counts only if usableExec() can read it and
 * build its arguments. Escapes come off in two layers whose order matters: readDesktopEntry()
 * undoes those of string values, then execArguments() has the words split and unquoted before it
 * expands field codes.
 */
#include "platform/desktop_entry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "model/app_paths.h"
#include "model/file_io.h"

namespace zembrol {
namespace {

// Real entries are a few KiB; the rest is a file that is not one.
constexpr std::size_t kMaxDesktopEntryBytes = 1 << 20;
// Bounds of the search, so a huge or looping folder tree cannot stall the main thread.
constexpr int kMaxFolderDepth = 4;
constexpr std::size_t kMaxEntriesPerFolder = 10000;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The escapes every string value may carry.
std::string unescapedValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    // Traced through both layers, `"\\$x"` in the file becomes `"\$x"` here, and execWords() then
    // reduces it to `$x`.
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // Anything else is kept for the Exec quoting rules below.
      default:
        out += '\\';
        out += value[i];
        break;
    }
  }
  return out;
}

// Splits an Exec line into words: spaces separate, double quotes group, and inside quotes a
// backslash escapes '"', '`', '$' and itself.
std::optional<std::vector<std::string>> execWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that a quoted empty string, `""`, still yields an argument.
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() &&
                 std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos) {
        word += line[++i];
      } else {
        // Inside quotes, a backslash before any other character is ordinary text and stays.
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '"') {
      quoted = true;
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  // An unclosed quote makes the whole line unusable, since where its last word ends is unknown.
  if (quoted) return std::nullopt;
  if (inWord) words.push_back(std::move(word));
  return words;
}

bool isFileOrURLCode(char code) {
  // %f %F %u %U take the files or URLs to open (none here); the others are deprecated.
  return std::string_view("fFuUdDnNvm").find(code) != std::string_view::npos;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast for bytes above
  // 0x7f.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string fileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The program the entry runs, past an `env VAR=value ...` prefix.
std::string programName(const std::vector<std::string>& argv) {
  std::size_t i = 0;
  // Needs a non-empty argv, which usableExec() guarantees. `env A=1 /usr/bin/foo --new` gives
  // `foo`; an `env` followed by nothing but assignments gives an empty name.
  if (fileName(argv[0]) == "env") {
    i = 1;
    while (i < argv.size() && argv[i].find('=') != std::string::npos) ++i;
    if (i == argv.size()) return {};
  }
  return fileName(argv[i]);
}

struct Candidate {
  std::string id;
  std::string path;
};

// Every *.desktop file under the folders, by desktop-file id ("sub/app.desktop" is
// "sub-app.desktop"); of equal ids the one in the earlier folder wins.
std::vector<Candidate> candidates(const std::vector<std::string>& directories) {
  std::vector<Candidate> found;
  std::set<std::string> seen;
  for (const std::string& directory : directories) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(
        directory, std::filesystem::directory_options::skip_permission_denied, error);
    // A folder that is missing or cannot be opened is passed over, and the search goes on with the
    // next.
    if (error) continue;
    std::vector<Candidate> here;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (error || here.size() >= kMaxEntriesPerFolder) break;
      // Direct children have depth 0, so `a/b/c/d/x.desktop` at depth 4 is still found, but a
      // folder at that depth is not entered.
      if (it.depth() >= kMaxFolderDepth) it.disable_recursion_pending();
      const std::filesystem::path& path = it->path();
      // Links to regular files count, as is_regular_file() follows them. An error it sets, for
      // instance on a dangling link, does not end the loop: increment() resets the code before the
      // next test.
      if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
      std::string id = path.lexically_relative(directory).string();
      std::replace(id.begin(), id.end(), '/', '-');
      here.push_back({std::move(id), path.string()});
    }
    // The iterator's order is unspecified; sorting makes the choice between several matches
    // repeatable. It is done per folder, not on the whole list, so that earlier folders stay
    // ahead.
    std::sort(here.begin(), here.end(),
              [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
    for (Candidate& candidate : here) {
      // The id is claimed before the file is read, so a hidden or unusable entry in an earlier
      // folder also masks the same id in later ones.
      if (seen.insert(candidate.id).second) found.push_back(std::move(candidate));
    }
  }
  return found;
}

// The test each match must pass. It reads the file anew on every call, so callers that can compare
// names do that first.
std::optional<std::vector<std::string>> usableExec(const std::string& path) {
  const auto entry = readDesktopEntry(path);
  if (!entry || entry->hidden || entry->type != "Application") return std::nullopt;
  auto argv = execArguments(*entry);
  if (!argv || argv->empty()) return std::nullopt;
  return argv;
}

}  // namespace

std::optional<DesktopEntry> readDesktopEntry(const std::string& path) {
  const fileio::ReadResult read = fileio::readRegularFile(path, kMaxDesktopEntryBytes);
  if (read.status != fileio::ReadStatus::ok) return std::nullopt;
  DesktopEntry entry;
  entry.path = path;
  bool inGroup = false;
  bool sawGroup = false;
  std::set<std::string, std::less<>> keys;
  std::string_view rest = read.bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, end));
    // The last line may lack a newline: find() then gives npos, the line takes all that is left
    // and the loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other header, such as that of an action group, switches reading off, so its own Name
      // or Exec is not taken for the application's.
      inGroup = line == "[Desktop Entry]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    // The first of a repeated key counts; localized keys ("Name[de]") are not needed.
    if (!keys.insert(std::string(key)).second) continue;
    // Trimmed before unescaping, so a space written as `\s` at either end of the value survives.
    const std::string value = unescapedValue(trimmed(line.substr(equals + 1)));
    if (key == "Type")
      entry.type = value;
    else if (key == "Name")
      entry.name = value;
    else if (key == "Exec")
      entry.exec = value;
    else if (key == "Icon")
      entry.icon = value;
    else if (key == "Path")
      entry.workingDirectory = value;
    else if (key == "Hidden")
      entry.hidden = value == "true";
  }
  // A file without the main group is no entry at all; one with the group but missing keys is
  // returned with those fields left at their defaults.
  if (!sawGroup) return std::nullopt;
  return entry;
}

// Splitting comes before expansion, so a name with spaces stays in one argument: `foo %U
// --title=%c` with the name `My App` gives `foo` and `--title=My App`.
std::optional<std::vector<std::string>> execArguments(const DesktopEntry& entry) {
  const auto words = execWords(entry.exec);
  if (!words || words->empty()) return std::nullopt;
  std::vector<std::string> argv;
  for (const std::string& word : *words) {
    if (word.size() == 2 && word[0] == '%') {
      if (isFileOrURLCode(word[1])) continue;  // the whole word stands for files: none
      // Standing alone, this code becomes two arguments, or none without an icon; within a longer
      // word it is dropped by the loop below.
      if (word[1] == 'i') {
        if (!entry.icon.empty()) {
          argv.push_back("--icon");
          argv.push_back(entry.icon);
        }
        continue;
      }
    }
    std::string expanded;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '%') {
        expanded += word[i];
        continue;
      }
      // A lone percent at the end of a word, like an unknown code further down, rejects the whole
      // line instead of running a command that was only partly understood.
      if (++i == word.size()) return std::nullopt;
      const char code = word[i];
      if (code == '%')
        expanded += '%';
      else if (code == 'c')
        expanded += entry.name;
      else if (code == 'k')
        expanded += entry.path;
      else if (code == 'i' || isFileOrURLCode(code))
        continue;
      else
        return std::nullopt;
    }
    argv.push_back(std::move(expanded));
  }
  // A line holding only `%U` has a word but leaves no arguments, and a quoted empty first word
  // names no program.
  if (argv.empty() || argv.front().empty()) return std::nullopt;
  return argv;
}

std::vector<std::string> applicationDirectories() {
  // The order is precedence: the user's own folder goes first, so its entries win over system ones
  // of the same id in candidates().
  std::vector<std::string> directories;
  if (const auto data = applicationSupportDirectory())
    directories.push_back(*data + "/applications");
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  // An empty variable is treated like an unset one, and both fall back to the default list.
  std::string_view list = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    // Relative entries are invalid and would depend on our working folder.
    if (!dir.empty() && dir.front() == '/')
      directories.push_back(std::string(dir) + "/applications");
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return directories;
}

bool isPlausibleApplicationID(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

std::optional<std::string> findDesktopEntry(const std::vector<std::string>& directories,
                                            std::string_view bundleID,
                                            const std::vector<std::string_view>& executableNames) {
  // This holds for the search by program name too: an implausible identifier finds nothing, even
  // with executable names given.
  if (!isPlausibleApplicationID(bundleID)) return std::nullopt;
  const std::vector<Candidate> all = candidates(directories);
  const std::string exact = std::string(bundleID) + ".desktop";
  // A full pass of its own, so an entry that differs only in case cannot win over an exact one
  // later in the list.
  for (const Candidate& candidate : all) {
    if (candidate.id == exact && usableExec(candidate.path)) return candidate.path;
  }
  const std::string folded = lowerCase(exact);
  for (const Candidate& candidate : all) {
    if (lowerCase(candidate.id) == folded && usableExec(candidate.path)) return candidate.path;
  }
  if (executableNames.empty()) return std::nullopt;
  // The loosest and costliest pass, since every entry tried has to be read and parsed. Names are
  // compared with case and without folders: `/usr/bin/foo` matches `foo`, not `Foo`. When several
  // entries run the same program, the first in list order is taken.
  for (const Candidate& candidate : all) {
    const auto argv = usableExec(candidate.path);
    if (!argv) continue;
    const std::string program = programName(*argv);
    if (std::find(executableNames.begin(), executableNames.end(), program) != executableNames.end())
      return candidate.path;
  }
  return std::nullopt;
}

}  // namespace zembrol
