/*
 * Exercises the settings store from typed reads through to the bytes on disk. Most file tests
 * build a store on a path in a temporary folder, change a value, then check the file directly or
 * open a second store on it, which sees just what was saved. Loading happens in the constructor
 * and a successful setter has saved by the time it returns, so the order of construction, log
 * capture and writes matters. The failure tests separate three outcomes: an unreadable file is
 * copied before it is replaced, a failed save keeps the new value in memory, and an oversized
 * value is refused altogether.
 */
#include "model/user_defaults.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/base64.h"
#include "model/log.h"
#include "support/log_capture.h"
#include "support/failing_disk.h"
#include "support/files_and_processes.h"
#include "support/in_memory_user_defaults.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using testing::LogCapture;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Uses lstat, so a link would report its own mode and not that of its target. A failed call gives
// 0, which matches none of the private modes expected here, so a missing file fails the
// comparison.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Sorted because directory iteration has no defined order. Names beginning with a dot are listed
// too, so a hidden temporary file would show up in the comparisons.
std::vector<std::string> folderListing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// --- conversions ---------------------------------------------------------------------------------

struct ConversionCase {
  const char* name;
  // One stored value with the result of reading it through each typed getter. Numbers fall back to
  // 0 and false when nothing can be read, while text and data can be absent.
  DefaultsValue stored;
  bool asBool;
  std::int64_t asInteger;
  double asDouble;
  std::optional<std::string> asString;
  // Defaults to absent so that just the rows storing data have to name it; text is not expected to
  // turn into data.
  std::optional<DefaultsData> asData = std::nullopt;
};

// The rows pin the order of conversion. Doubles are cut toward zero, so 0.5 is integer 0 yet true,
// because truth is judged before the cut. Text is read from its start as far as it makes a number:
// "3.9e2x" gives integer 3, stopping at the point, but double 390. Results out of range clamp:
// "1e999" is integer 1, stopping at 'e', and infinity as a double.
const ConversionCase kConversions[] = {
    {"absent", std::monostate{}, false, 0, 0, std::nullopt},
    {"bool true", true, true, 1, 1, "1"},
    {"bool false", false, false, 0, 0, "0"},
    {"integer 0", std::int64_t{0}, false, 0, 0, "0"},
    {"integer 5", std::int64_t{5}, true, 5, 5, "5"},
    {"integer -3", std::int64_t{-3}, true, -3, -3, "-3"},
    {"integer max", kMaxInt, true, kMaxInt, 9223372036854775807.0, "9223372036854775807"},
    {"integer min", kMinInt, true, kMinInt, -9223372036854775808.0, "-9223372036854775808"},
    {"double 2.7", 2.7, true, 2, 2.7, "2.7"},
    {"double -2.7", -2.7, true, -2, -2.7, "-2.7"},
    {"double 0.5 is true yet integer 0", 0.5, true, 0, 0.5, "0.5"},
    {"double 0", 0.0, false, 0, 0, "0"},
    {"double 2 prints without a point", 2.0, true, 2, 2, "2"},
    {"double 1e300 clamps as integer", 1e300, true, kMaxInt, 1e300, "1e+300"},
    {"double -1e300 clamps as integer", -1e300, true, kMinInt, -1e300, "-1e+300"},
    {"double infinity", kInf, true, kMaxInt, kInf, "inf"},
    {"text YES", std::string("YES"), true, 0, 0, "YES"},
    {"text yes", std::string("yes"), true, 0, 0, "yes"},
    {"text true", std::string("true"), true, 0, 0, "true"},
    {"text 1", std::string("1"), true, 1, 1, "1"},
    {"text 0", std::string("0"), false, 0, 0, "0"},
    {"text NO", std::string("NO"), false, 0, 0, "NO"},
    {"text false", std::string("false"), false, 0, 0, "false"},
    {"text with leading space and trailing letters", std::string("  12abc"), true, 12, 12,
     "  12abc"},
    {"text sign and zeros", std::string("-0005"), true, -5, -5, "-0005"},
    {"text plus zero", std::string("+0"), false, 0, 0, "+0"},
    {"text zeros", std::string("000"), false, 0, 0, "000"},
    {"text with exponent", std::string("3.9e2x"), true, 3, 390, "3.9e2x"},
    {"text with bare exponent", std::string("7e"), true, 7, 7, "7e"},
    {"text fraction only", std::string(".5"), false, 0, 0.5, ".5"},
    {"text decimal comma stops the number", std::string("1,5"), true, 1, 1, "1,5"},
    {"text word", std::string("abc"), false, 0, 0, "abc"},
    {"text empty", std::string(""), false, 0, 0, ""},
    {"text too big for an integer", std::string("99999999999999999999"), true, kMaxInt, 1e20,
     "99999999999999999999"},
    {"text too small for an integer", std::string("-99999999999999999999"), true, kMinInt, -1e20,
     "-99999999999999999999"},
    {"text too big for a double", std::string("1e999"), true, 1, kInf, "1e999"},
    {"data", DefaultsData{1, 2, 255}, false, 0, 0, std::nullopt, DefaultsData{1, 2, 255}},
    {"empty data", DefaultsData{}, false, 0, 0, std::nullopt, DefaultsData{}},
};

// Compares doubles exactly, so a value must come back from the file bit-precise and not merely
// close. This also rules out NaN here, since it is unequal to itself. The last check makes sure
// the stored kind survives, not just its conversions.
void expectReads(const UserDefaults& defaults, const ConversionCase& c) {
  EXPECT_EQ(defaults.boolForKey("k"), c.asBool);
  EXPECT_EQ(defaults.integerForKey("k"), c.asInteger);
  EXPECT_EQ(defaults.doubleForKey("k"), c.asDouble);
  EXPECT_EQ(defaults.stringForKey("k"), c.asString);
  EXPECT_EQ(defaults.dataForKey("k"), c.asData);
  EXPECT_EQ(defaults.value("k"), c.stored);
}

TEST(UserDefaultsTest, ReadsConvertAsTheDefaultsSystemDoesAndSurviveTheFile) {
  for (const ConversionCase& c : kConversions) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir.path() / "defaults.json").string();
    {
      // The same expectations run twice, first on the live object and then on one loaded from its
      // file, so a conversion that depends on the unsaved form shows up in the second pass.
      JsonFileUserDefaults defaults(path);
      defaults.setValue("k", c.stored);
      expectReads(defaults, c);
    }
    SCOPED_TRACE("read back from the file");
    JsonFileUserDefaults reopened(path);
    expectReads(reopened, c);
  }
}

TEST(UserDefaultsTest, NotANumberSurvivesTheFile) {
  TempDir dir;
  const std::string path = (dir.path() / "defaults.json").string();
  // Kept out of the table because NaN never compares equal, which would fail the exact comparisons
  // there.
  JsonFileUserDefaults(path).setDouble("k", std::nan(""));
  JsonFileUserDefaults reopened(path);
  EXPECT_TRUE(std::isnan(reopened.doubleForKey("k")));
  EXPECT_TRUE(reopened.boolForKey("k"));
  EXPECT_EQ(reopened.integerForKey("k"), 0);
  EXPECT_EQ(reopened.stringForKey("k"), "nan");
  // JSON has no number for NaN, so it is stored as a marker object with the value as text. A plain
  // "nan" string would read back as text and lose its kind.
  EXPECT_EQ(json::parse(readFile(path))["k"], (json{{"type", "double"}, {"value", "nan"}}));
}

TEST(UserDefaultsTest, TextHelpersFollowTheDefaultsSystem) {
  EXPECT_TRUE(textBoolValue("\t y"));
  EXPECT_TRUE(textBoolValue("T"));
  EXPECT_TRUE(textBoolValue("+9"));
  EXPECT_FALSE(textBoolValue("n"));
  EXPECT_FALSE(textBoolValue("-0"));
  // Signs and digits must be adjacent, although whitespace before the whole text is skipped, as
  // "\t y" shows.
  EXPECT_FALSE(textBoolValue("- 1")) << "the sign must touch the digits";
  EXPECT_EQ(textIntegerValue("9223372036854775807"), kMaxInt);
  // One past the largest integer clamps to it, while the negative of the same digits is exactly
  // the smallest integer and fits. Parsing the digits as a positive number first and negating
  // later would have to allow for that.
  EXPECT_EQ(textIntegerValue("9223372036854775808"), kMaxInt);
  EXPECT_EQ(textIntegerValue("-9223372036854775808"), kMinInt);
  // One sign at most is accepted; the second one ends the number before a digit is seen, which
  // gives 0.
  EXPECT_EQ(textIntegerValue("+-1"), 0);
  EXPECT_EQ(textDoubleValue("-.25"), -0.25);
  // Underflow gives 0, the counterpart of the overflow to infinity in the conversion table.
  EXPECT_EQ(textDoubleValue("1e-999"), 0);
  EXPECT_EQ(textDoubleValue("0x10"), 0) << "decimal only";
  EXPECT_EQ(textDoubleValue("inf"), 0) << "decimal only";
}

// --- the setters ------------------------------------------------------------------------------

TEST(UserDefaultsTest, EverySetterWritesItsKeyOnceAlsoUnchanged) {
  testing::InMemoryUserDefaults defaults;
  defaults.setBool("a.bool", true);
  defaults.setInteger("a.integer", 7);
  defaults.setDouble("a.double", 0.25);
  defaults.setString("a.text", "x");
  defaults.setData("a.data", {9});
  defaults.setString("a.text", "x");  // the same value again is still written
  defaults.removeValue("a.bool");
  defaults.removeValue("never.set");  // removing nothing is still written

  // Compared as an ordered list, so a setter that skips an unchanged value or merges writes fails.
  // Removal is recorded as a write of the empty alternative, also for a key that had no value.
  const std::vector<std::pair<std::string, DefaultsValue>> expected{
      {"a.bool", true},
      {"a.integer", std::int64_t{7}},
      {"a.double", 0.25},
      {"a.text", std::string("x")},
      {"a.data", DefaultsData{9}},
      {"a.text", std::string("x")},
      {"a.bool", std::monostate{}},
      {"never.set", std::monostate{}},
  };
  EXPECT_EQ(defaults.writes(), expected);
  EXPECT_EQ(defaults.value("a.text"), DefaultsValue(std::string("x")));
  EXPECT_EQ(defaults.value("a.bool"), DefaultsValue());
}

// --- the file ------------------------------------------------------------------------------------

TEST(JsonFileUserDefaultsTest, WritesOneJsonObjectWithTheKeysAsGivenAndPrivateModes) {
  TempDir dir;
  // Two levels are missing below the temporary folder, so the first save has to create both.
  const fs::path folder = dir.path() / "config" / "Zembrol";
  const fs::path path = folder / "defaults.json";
  JsonFileUserDefaults defaults(path.string());
  defaults.setString("appearance.agentColor.codex", "custom:00FF88");
  defaults.setBool("integrations.observeCodex", true);
  defaults.setInteger("remote.escalationSeconds", 60);
  defaults.setDouble("appearance.glowIntensity", 0.75);
  defaults.setData("zembrol.windowProfile", {0, 1, 2, 255});
  // Looks just like encoded data. The reader must tell data by its marker object and not by
  // whether the text happens to decode.
  defaults.setString("looks.like.base64", "AAEC");

  // Bytes 0, 1, 2 encode to AAEC and the single 255 left over to /w==, hence "AAEC/w==". The plain
  // text entry has the same first four characters but no marker.
  const json expected = {
      {"appearance.agentColor.codex", "custom:00FF88"},
      {"integrations.observeCodex", true},
      {"remote.escalationSeconds", 60},
      {"appearance.glowIntensity", 0.75},
      {"zembrol.windowProfile", {{"type", "data"}, {"base64", "AAEC/w=="}}},
      {"looks.like.base64", "AAEC"},
  };
  EXPECT_EQ(json::parse(readFile(path)), expected);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder.parent_path()), 0700u) << "missing parents are created private too";
  EXPECT_EQ(folderListing(folder), std::vector<std::string>{"defaults.json"})
      << "no temporary file is left behind";

  JsonFileUserDefaults reopened(path.string());
  EXPECT_EQ(reopened.dataForKey("zembrol.windowProfile"), (DefaultsData{0, 1, 2, 255}));
  EXPECT_EQ(reopened.dataForKey("looks.like.base64"), std::nullopt) << "text stays text";
  EXPECT_EQ(reopened.integerForKey("remote.escalationSeconds"), 60);
}

TEST(JsonFileUserDefaultsTest, EveryBase64LengthReadsBack) {
  TempDir dir;
  const std::string path = (dir.path() / "defaults.json").string();
  DefaultsData data;
  // Lengths 0 to 7 pass through each padding case more than once: length 1 needs two padding
  // characters, length 2 needs one, length 3 none. Length 0 must read back as empty data, not as
  // absent.
  for (int length = 0; length < 8; ++length) {
    JsonFileUserDefaults(path).setData("k", data);
    EXPECT_EQ(JsonFileUserDefaults(path).dataForKey("k"), data) << length;
    // Appended after the check, so the next round is one byte longer. The values from F0 up have
    // the high bit set, which would expose sign extension.
    data.push_back(static_cast<std::uint8_t>(0xF0 + length));
  }
}

TEST(JsonFileUserDefaultsTest, ReplacesAnExistingFileWholeAndMakesItPrivate) {
  TempDir dir;
  const fs::path path = dir.path() / "defaults.json";
  writeFile(path, R"({"kept": "yes", "removed": 1})");
  ::chmod(path.c_str(), 0644);
  // The file is loaded with readable-by-others mode, so the final mode check shows that saving
  // does not carry the old permissions over.
  JsonFileUserDefaults defaults(path.string());
  EXPECT_EQ(defaults.stringForKey("kept"), "yes");
  defaults.removeValue("removed");
  defaults.setInteger("added", 2);
  EXPECT_EQ(json::parse(readFile(path)), (json{{"kept", "yes"}, {"added", 2}}));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"defaults.json"});
}

TEST(JsonFileUserDefaultsTest, EntriesOfUnknownShapeReadAsAbsentAndAreWrittenBackUnchanged) {
  TempDir dir;
  const fs::path path = dir.path() / "defaults.json";
  // Nlohmann turns a braced list into an object when each element is a pair led by a string, and
  // into an array otherwise; {1, 2} is therefore an array. The last two entries resemble the data
  // marker but fail on undecodable text or on the additional member.
  const json unknown = {
      {"array", {1, 2}},
      {"null", nullptr},
      {"object", {{"x", 1}}},
      {"bad base64", {{"type", "data"}, {"base64", "!!!!"}}},
      {"marker with extra member", {{"type", "data"}, {"base64", "AA=="}, {"more", 1}}},
  };
  json file = unknown;
  file["text"] = "plain";
  // Also an unknown shape, but this one is set later. A known value must then take its place, so
  // that the preserved original does not come back on saving.
  file["replaced"] = {1};
  writeFile(path, file.dump());

  // Capture has to start before the store is built, because unknown entries are logged while
  // loading.
  LogCapture log;
  JsonFileUserDefaults defaults(path.string());
  for (const auto& [key, _] : unknown.items()) {
    EXPECT_EQ(defaults.value(key), DefaultsValue()) << key;
    EXPECT_TRUE(log.contains("key=" + key)) << key;
  }
  EXPECT_EQ(defaults.stringForKey("text"), "plain");
  defaults.setString("replaced", "now text");
  defaults.setBool("new", true);

  json expected = unknown;
  expected["text"] = "plain";
  expected["replaced"] = "now text";
  expected["new"] = true;
  // Comparing the whole document shows both that untouched unknown entries were written back and
  // that the two setters took effect beside them.
  EXPECT_EQ(json::parse(readFile(path)), expected);
}

TEST(JsonFileUserDefaultsTest, NumbersKeepTheirKindAndPrecision) {
  TempDir dir;
  const fs::path path = dir.path() / "defaults.json";
  writeFile(path, R"({"exact": 9007199254740993, "unsigned": 18446744073709551615, "float": 2.0,
                      "negative": -4})");
  JsonFileUserDefaults defaults(path.string());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through one would give
  // ...992.
  EXPECT_EQ(defaults.value("exact"), DefaultsValue(std::int64_t{9007199254740993}));
  // 2^64 - 1 is past the signed 64-bit range, so it becomes a double, rounded to 2^64, instead of
  // wrapping to -1.
  EXPECT_EQ(defaults.value("unsigned"), DefaultsValue(18446744073709551615.0));
  EXPECT_EQ(defaults.value("float"), DefaultsValue(2.0));
  EXPECT_EQ(defaults.value("negative"), DefaultsValue(std::int64_t{-4}));
  // Setting an unrelated key rewrites the whole file, which puts the untouched 2.0 through the
  // writer. Printed as plain 2 it would load as an integer next time.
  defaults.setBool("touch", true);
  EXPECT_EQ(JsonFileUserDefaults(path.string()).value("float"), DefaultsValue(2.0))
      << "a whole double is still a double after a rewrite";
}

struct CorruptCase {
  const char* name;
  std::string bytes;
};

TEST(JsonFileUserDefaultsTest, AnUnparsableFileIsLoggedAndKeptBesideBeforeItIsReplaced) {
  // The array and the string are valid JSON but not an object, so parsing alone is not enough to
  // accept a file. The nested case is balanced; it must be turned down without exhausting the
  // stack.
  const CorruptCase cases[] = {
      {"not JSON", "{\"a\": tru"},
      {"an array", "[1, 2]"},
      {"a string", "\"text\""},
      {"invalid UTF-8", "{\"a\": \"\xff\"}"},
      {"nested too deep", std::string(5000, '[') + std::string(5000, ']')},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "defaults.json";
    writeFile(path, c.bytes);
    // Takes the first copy number, so the new copy has to move on to 2 and leave this one as it
    // is.
    writeFile(dir.path() / "defaults.json.unreadable-1", "an older copy");

    LogCapture log;
    JsonFileUserDefaults defaults(path.string());
    EXPECT_TRUE(log.contains("zembrol.defaults unreadable file path=" + path.string()));
    EXPECT_EQ(defaults.value("a"), DefaultsValue());
    EXPECT_EQ(readFile(path), c.bytes) << "reading alone changes nothing";

    // The first write triggers the copy; the constructor has only read. The copy must hold the
    // original bytes, since the main file then contains just the new setting.
    defaults.setBool("fresh", true);
    EXPECT_EQ(readFile(dir.path() / "defaults.json.unreadable-1"), "an older copy");
    EXPECT_EQ(readFile(dir.path() / "defaults.json.unreadable-2"), c.bytes);
    EXPECT_EQ(json::parse(readFile(path)), (json{{"fresh", true}}));
    EXPECT_TRUE(log.contains("copy=" + path.string() + ".unreadable-2"));

    // By now the main file is one the store wrote itself, so a further write must not make a third
    // copy.
    defaults.setBool("again", true);
    EXPECT_EQ(folderListing(dir.path()),
              (std::vector<std::string>{"defaults.json", "defaults.json.unreadable-1",
                                        "defaults.json.unreadable-2"}))
        << "copied once only";
  }
}

TEST(JsonFileUserDefaultsTest, AnUnreadableFileIsSetAsideOnceAndTheUserToldWhere) {
  TempDir dir;
  const fs::path path = dir.path() / "defaults.json";
  writeFile(path, "{\"remote.relayURL\": tru");
  writeFile(dir.path() / "defaults.json.unreadable-1", "an older copy");
  {
    JsonFileUserDefaults defaults(path.string());
    // Does at once what the first write would otherwise trigger, and returns where the copy went.
    // The assertion that follows ends the test on an empty result, before it is dereferenced.
    const auto told = defaults.setAsideUnreadableFile();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->path, path.string());
    EXPECT_EQ(told->keptAs, path.string() + ".unreadable-2");
    EXPECT_FALSE(told->memoryOnly);
    EXPECT_EQ(readFile(dir.path() / "defaults.json.unreadable-2"), "{\"remote.relayURL\": tru");
    // An empty object takes the place of the broken text, so the next start can parse the file
    // even if no setting is changed in this run.
    EXPECT_EQ(json::parse(readFile(path)), json::object()) << "the defaults in use, readable";
    EXPECT_EQ(defaults.setAsideUnreadableFile(), std::nullopt) << "told once";
    defaults.setBool("fresh", true);
    EXPECT_EQ(folderListing(dir.path()),
              (std::vector<std::string>{"defaults.json", "defaults.json.unreadable-1",
                                        "defaults.json.unreadable-2"}));
  }
  // The next start reads the file again: nothing to tell.
  JsonFileUserDefaults again(path.string());
  EXPECT_TRUE(again.boolForKey("fresh"));
  EXPECT_EQ(again.setAsideUnreadableFile(), std::nullopt);

  // A file that cannot be kept is left alone, and the user told so.
  TempDir other;
  const fs::path blocked = other.path() / "defaults.json";
  // A folder in place of the file cannot be read as settings, and since it is not empty a rename
  // cannot replace it either.
  fs::create_directories(blocked / "inside");
  JsonFileUserDefaults memoryOnly(blocked.string());
  const auto told = memoryOnly.setAsideUnreadableFile();
  ASSERT_TRUE(told);
  // No copy name together with memoryOnly tells the caller that settings will not last beyond this
  // run.
  EXPECT_EQ(told->keptAs, std::nullopt);
  EXPECT_TRUE(told->memoryOnly);
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

TEST(JsonFileUserDefaultsTest, ALeftoverOfAKilledWriteIsRemovedAtStart) {
  TempDir dir;
  const fs::path path = dir.path() / "defaults.json";
  writeFile(path, R"({"kept": 1})");
  const fs::path leftover = dir.path() / "defaults.json.k7Qm2Z";
  writeFile(leftover, std::string(380 * 1024, '{'));
  // Backdated by an hour before the store is built, so what is tested is the removal of an old
  // leftover and not of one just written.
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(1));
  LogCapture log;
  JsonFileUserDefaults defaults(path.string());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(log.contains("leftover temporary files removed path=" + path.string() + " count=1"));
  EXPECT_EQ(defaults.integerForKey("kept"), 1);
  // The leftover is full of unparsable text, yet it must not count as the settings file being
  // unreadable.
  EXPECT_EQ(defaults.setAsideUnreadableFile(), std::nullopt);
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"defaults.json"});
}

TEST(JsonFileUserDefaultsTest, AFileThatCannotBeKeptIsNeverReplaced) {
  TempDir dir;
  const fs::path path = dir.path() / "defaults.json";
  fs::create_directories(path / "inside");  // a folder where the file should be

  LogCapture log;
  JsonFileUserDefaults defaults(path.string());
  EXPECT_TRUE(log.contains("unreadable file path=" + path.string()));
  // Setting succeeds in memory although the save is given up. The log line and the untouched inner
  // folder show that nothing was written over the path.
  defaults.setInteger("k", 3);
  EXPECT_EQ(defaults.integerForKey("k"), 3) << "still works in memory";
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_TRUE(log.contains("not writing path=" + path.string()));
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"defaults.json"});
}

// The disk fails while the defaults are saved: the log says why, the value lives on in memory,
// and the file on disk is byte for byte the last one written, with nothing left beside it.
TEST(JsonFileUserDefaultsTest, ADiskThatFailsKeepsTheLastFileWholeAndSaysWhy) {
  for (const testing::DiskFailure failure : testing::kDiskFailures) {
    SCOPED_TRACE(testing::nameOf(failure));
    TempDir dir;
    const fs::path path = dir.path() / "defaults.json";
    JsonFileUserDefaults defaults(path.string());
    defaults.setString("kept", "yes");
    // Taken after one good save, so there is a complete file to compare with. The log capture
    // starts afterwards and holds just what the failing save reports.
    const std::string saved = readFile(path);
    LogCapture log;
    {
      // The replaced system calls last until the end of this block, so the checks below read the
      // disk normally.
      fileio::ScopedSystemCalls disk(testing::failingAt(failure));
      defaults.setInteger("added", 2);
    }
    // A failed save does not undo the setter, unlike a value refused for its size, which leaves
    // the former value in memory.
    EXPECT_EQ(defaults.integerForKey("added"), 2);
    EXPECT_TRUE(log.contains("write failed path=" + path.string())) << testing::nameOf(failure);
    EXPECT_EQ(readFile(path), saved);
    EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"defaults.json"});
  }
}

TEST(JsonFileUserDefaultsTest, AnEmptyFileHoldsNothingToKeep) {
  TempDir dir;
  const fs::path path = dir.path() / "defaults.json";
  writeFile(path, "");
  LogCapture log;
  JsonFileUserDefaults defaults(path.string());
  defaults.setBool("k", true);
  // Empty text is not valid JSON, but here it means no settings: there is no warning, and no copy
  // of nothing is made.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(folderListing(dir.path()), std::vector<std::string>{"defaults.json"});
  EXPECT_EQ(json::parse(readFile(path)), (json{{"k", true}}));
}

TEST(JsonFileUserDefaultsTest, ALinkedFileStaysLinked) {
  TempDir dir;
  const fs::path real = dir.path() / "dotfiles" / "defaults.json";
  writeFile(real, R"({"old": 1})");
  const fs::path link = dir.path() / "Zembrol" / "defaults.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);

  // Opened through the link. Renaming a temporary file over that path would replace the link
  // itself, so the save has to reach the file it points to.
  JsonFileUserDefaults defaults(link.string());
  defaults.setInteger("new", 2);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(json::parse(readFile(real)), (json{{"old", 1}, {"new", 2}}));
}

// One value so large that the file could not be read back at the next start is refused: the
// settings stay readable, and later writes are saved as before.
TEST(JsonFileUserDefaultsTest, AValueThatWouldMakeTheFileUnreadableIsRefused) {
  TempDir dir;
  const fs::path path = dir.path() / "defaults.json";
  JsonFileUserDefaults defaults(path.string());
  defaults.setString("remote.relayURL", "https://relay.example");
  // Parentheses give a thousand bytes of value 1. This accepted value must still be there after
  // the larger one is refused.
  defaults.setData("big", DefaultsData(1000, 1));
  LogCapture log;
  // 13 MiB is 13,631,488 bytes, which base64 turns into 4 * 4,543,830 = 18,175,320 characters,
  // past the 16,777,216 bytes that are read as one file.
  defaults.setData("big", DefaultsData(13u << 20, 7));  // 17+ MiB once in base64
  EXPECT_TRUE(log.contains("write refused path=" + path.string()));
  EXPECT_EQ(defaults.dataForKey("big"), DefaultsData(1000, 1)) << "the former value is kept";
  // A refusal must not leave the store stuck: with the former value back in place the whole file
  // fits again, so this write is saved.
  defaults.setBool("after", true);
  JsonFileUserDefaults reopened(path.string());
  EXPECT_EQ(reopened.stringForKey("remote.relayURL"), "https://relay.example");
  EXPECT_EQ(reopened.dataForKey("big"), DefaultsData(1000, 1));
  EXPECT_TRUE(reopened.boolForKey("after"));
}

// A settings file past what is read as one (an earlier release let its read positions grow in
// it) is set aside like any unreadable file, and replaced; when it still parses, its settings
// are kept, and the large value, once removed, leaves a small file that later writes go to.
TEST(JsonFileUserDefaultsTest, AFileTooLargeToReadIsSetAsideAndItsSettingsKept) {
  const std::string positions(13u << 20, 'p');  // 17+ MiB once in base64
  const std::string parsable =
      json{{"remote.relayURL", "https://relay.example"},
           {"soundsEnabled", false},
           {"codexRolloutOffsets",
            {{"type", "data"},
             {"base64", base64::encode(DefaultsData(positions.begin(), positions.end()))}}}}
          .dump();
  struct Case {
    const char* name;
    std::string bytes;
    // Being too large and being unparsable are separate conditions. The first case is over the
    // limit but still yields its settings; the second yields none.
    bool settingsKept;
  };
  const Case cases[] = {
      {"parses", parsable, true},
      {"does not parse", "{\"remote.relayURL\": \"" + std::string(17u << 20, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the inputs themselves: if they fell to the limit or below, the checks after it would
    // test an ordinary load.
    ASSERT_GT(c.bytes.size(), 16u << 20);
    TempDir dir;
    const fs::path path = dir.path() / "defaults.json";
    writeFile(path, c.bytes);
    {
      LogCapture log;
      JsonFileUserDefaults defaults(path.string());
      EXPECT_TRUE(log.contains("unreadable file path=" + path.string() +
                               " reason=larger than 16777216 bytes"));
      if (c.settingsKept) {
        EXPECT_EQ(defaults.stringForKey("remote.relayURL"), "https://relay.example");
        EXPECT_EQ(defaults.value("soundsEnabled"), DefaultsValue(false));
        EXPECT_EQ(defaults.dataForKey("codexRolloutOffsets"),
                  DefaultsData(positions.begin(), positions.end()));
      } else {
        EXPECT_EQ(defaults.value("remote.relayURL"), DefaultsValue());
      }

      const auto told = defaults.setAsideUnreadableFile();
      ASSERT_TRUE(told);
      EXPECT_EQ(told->keptAs, path.string() + ".unreadable-1");
      EXPECT_FALSE(told->memoryOnly);
      // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both texts, over 16 MiB
      // each, on a mismatch.
      EXPECT_TRUE(readFile(dir.path() / "defaults.json.unreadable-1") == c.bytes)
          << "kept whole, byte for byte";

      // What moving the read positions out does; then a setting of this run.
      defaults.removeValue("codexRolloutOffsets");
      defaults.setBool("showWelcome", false);
      EXPECT_LT(fs::file_size(path), 4096u);
    }
    // A new store shows that the small file is readable again; otherwise each start would set a
    // file aside once more.
    JsonFileUserDefaults next(path.string());
    EXPECT_EQ(next.setAsideUnreadableFile(), std::nullopt) << "read again at the next start";
    EXPECT_EQ(next.value("showWelcome"), DefaultsValue(false)) << "later settings are kept";
    EXPECT_EQ(next.value("codexRolloutOffsets"), DefaultsValue());
    if (c.settingsKept) {
      EXPECT_EQ(next.stringForKey("remote.relayURL"), "https://relay.example");
      EXPECT_EQ(next.value("soundsEnabled"), DefaultsValue(false));
    }
    EXPECT_EQ(folderListing(dir.path()),
              (std::vector<std::string>{"defaults.json", "defaults.json.unreadable-1"}));
  }
}

// A file still too large once its read positions are out (they could not be moved, or the bulk
// sits under another key) is set aside once: its largest entries are left out and said so, the
// rest is kept, later settings are saved, and the next start reads it without another copy.
TEST(JsonFileUserDefaultsTest, AFileStillTooLargeIsSetAsideOnceWithoutWhatDoesNotFit) {
  // Builds the same marker object the store uses for data, so these entries are of a known kind
  // and fail on size alone.
  const auto bulk = [](char fill) {
    const std::string bytes(13u << 20, fill);  // 17+ MiB once in base64
    return json{{"type", "data"},
                {"base64", base64::encode(DefaultsData(bytes.begin(), bytes.end()))}};
  };
  struct Case {
    const char* name;
    json file;
    // Compared in order as well as content. History comes before notes both by name and by size,
    // 18,175,320 encoded characters against 17,825,792.
    std::vector<std::string> leftOut;
  };
  const Case cases[] = {
      {"read positions that could not be moved",
       {{"remote.relayURL", "https://relay.example"}, {"codexRolloutOffsets", bulk('p')}},
       {"codexRolloutOffsets"}},
      {"bulk under another key, also one of unknown shape",
       {{"remote.relayURL", "https://relay.example"},
        {"history", bulk('h')},
        {"notes", {{"type", "list"}, {"items", std::string(17u << 20, 'n')}}}},
       {"history", "notes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "defaults.json";
    const std::string bytes = c.file.dump();
    writeFile(path, bytes);
    {
      LogCapture log;
      JsonFileUserDefaults defaults(path.string());
      // Replaces the file without returning the report. The report stays pending, and the later
      // setAsideUnreadableFile call hands it over with the same copy name and the keys left out.
      defaults.replaceUnreadableFile();
      EXPECT_LT(fs::file_size(path), 4096u) << "replaced by what fits";
      for (const std::string& key : c.leftOut) {
        // For the entry of unknown shape the log is the telling check, since such a key reads as
        // absent whether or not it was dropped.
        EXPECT_TRUE(log.contains("setting left out key=" + key)) << key;
        EXPECT_EQ(defaults.value(key), DefaultsValue()) << key;
      }
      defaults.setBool("showWelcome", false);
      const auto told = defaults.setAsideUnreadableFile();
      ASSERT_TRUE(told);
      EXPECT_EQ(told->keptAs, path.string() + ".unreadable-1");
      EXPECT_FALSE(told->memoryOnly);
      EXPECT_EQ(told->leftOut, c.leftOut);
      EXPECT_TRUE(readFile(dir.path() / "defaults.json.unreadable-1") == bytes)
          << "kept whole, byte for byte";
      // Without dropping the bulk, the new setting would be refused because the file as a whole is
      // still over the limit.
      EXPECT_FALSE(log.contains("write refused")) << "settings writes work";
    }
    // Two starts in a row, because a store that made a new copy at each start would show it in the
    // folder listing. On a readable file the replace call must do nothing.
    for (int start = 0; start < 2; ++start) {
      JsonFileUserDefaults next(path.string());
      next.replaceUnreadableFile();
      EXPECT_EQ(next.setAsideUnreadableFile(), std::nullopt) << "read again at the next start";
      EXPECT_EQ(next.stringForKey("remote.relayURL"), "https://relay.example");
      EXPECT_EQ(next.value("showWelcome"), DefaultsValue(false)) << "later settings are kept";
    }
    EXPECT_EQ(folderListing(dir.path()),
              (std::vector<std::string>{"defaults.json", "defaults.json.unreadable-1"}))
        << "one copy, not one per start";
  }
}

TEST(JsonFileUserDefaultsTest, TextThatIsNotUtf8NeitherThrowsNorLosesOtherKeys) {
  TempDir dir;
  const fs::path path = dir.path() / "defaults.json";
  JsonFileUserDefaults defaults(path.string());
  defaults.setString("good", "ok");
  // Nlohmann throws by default when it writes text that is not UTF-8. An exception here would also
  // stop the other keys from being saved.
  EXPECT_NO_THROW(defaults.setString("bad", "a\xff"));
  EXPECT_EQ(defaults.stringForKey("bad"), "a\xff") << "kept as given in memory";
  const json written = json::parse(readFile(path));
  EXPECT_EQ(written["good"], "ok");
  // EF BF BD is U+FFFD, the replacement character, put in place of the byte FF. Memory and file
  // thus differ until the file is loaded again.
  EXPECT_EQ(written["bad"], "a\xEF\xBF\xBD");
}

TEST(JsonFileUserDefaultsTest, AnEmptyPathKeepsValuesInMemoryOnly) {
  JsonFileUserDefaults defaults("");
  // With no path there is nowhere to save, and the setter must still work and the value be
  // readable.
  defaults.setString("k", "v");
  EXPECT_EQ(defaults.stringForKey("k"), "v");
  EXPECT_EQ(defaults.path(), "");
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  // A null value removes the variable, which differs from setting it to empty text. The
  // environment belongs to the whole process, so other threads must not use it meanwhile.
  void set(const char* name, const char* value) {
    // Saves on the first change of a name only. XDG_CONFIG_HOME is set three times below; saving
    // again would store a test value as the one to restore.
    if (!m_saved.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string, since the pointer from getenv may become invalid once the variable
      // is changed. An empty optional records that it was not set at all.
      m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Runs on leaving the test, also after a failed fatal assertion, so later tests in the same
  // process see the former environment.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : m_saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

TEST(JsonFileUserDefaultsTest, TheDefaultPathFollowsXdgConfigHome) {
  ScopedEnvironment env;
  env.set("HOME", "/home/someone");
  env.set("XDG_CONFIG_HOME", "/custom/config");
  EXPECT_EQ(defaultUserDefaultsPath(), "/custom/config/Zembrol/defaults.json");
  // The XDG rules require an absolute path, so a relative one falls back to .config under HOME,
  // just as an unset variable does in the last check. These paths are compared as text and need
  // not exist.
  env.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(defaultUserDefaultsPath(), "/home/someone/.config/Zembrol/defaults.json")
      << "a relative XDG_CONFIG_HOME is ignored";
  env.set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(defaultUserDefaultsPath(), "/home/someone/.config/Zembrol/defaults.json");
}

}  // namespace
}  // namespace zembrol
