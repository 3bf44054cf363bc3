// The risk classifier. Expected results are worked out by hand from the rule table and the
// classification rules, not read back from the implementation.

#include "model/risk_classifier.h"

#include <gtest/gtest.h>

#include "model/log.h"
#include "model/regex.h"
#include "support/long_commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zembrol {

void PrintTo(const RiskClassification& value, std::ostream* os) {
  *os << "{" << label(value.risk) << ", [";
  for (std::size_t i = 0; i < value.reasons.size(); ++i) {
    *os << (i ? ", " : "") << '"' << value.reasons[i] << '"';
  }
  *os << "]}";
}

namespace {

using R = RequestRisk;
namespace RC = RiskClassifier;

const char* const kBroadPath = "Deletes a broad path (rm -rf)";
const char* const kForcedDelete = "Deletes without asking (rm -rf)";
const char* const kForcePush = "Force push";
const char* const kDownloadRun = "Downloads and runs a script";
const char* const kDisk = "Writes to a disk device";
const char* const kDatabase = "Deletes database data";
const char* const kRecursive = "Deletes files recursively";
const char* const kDeletes = "Deletes files";
const char* const kSudo = "Runs with administrator rights";
const char* const kGitPush = "Publishes commits (git push)";
const char* const kDiscards = "Discards local changes";
const char* const kPublishes = "Publishes a package or release";
const char* const kRemote = "Talks to a remote host";
const char* const kSends = "Sends data over the network";
const char* const kSecrets = "Touches secrets or keys";
const char* const kKeychain = "Reads or changes the keychain";
const char* const kSystemSettings = "Changes system settings";
const char* const kChmodR = "Changes permissions recursively";
const char* const kSystemPaths = "Touches system paths";
const char* const kKills = "Terminates processes";
const char* const kObfuscated = "Runs obfuscated code";
const char* const kSystemLocation = "Writes to a system location";
const char* const kShellStartup = "Changes a shell startup file";
const char* const kGitInternals = "Changes git internals or hooks";
const char* const kOutside = "Writes outside the project";
const char* const kApprove = "Asks you to approve an action";

RiskClassification result(RequestRisk risk, std::vector<std::string> reasons = {}) {
  return RiskClassification{risk, std::move(reasons)};
}

struct CommandCase {
  const char* command;
  RiskClassification expected;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << '"' << c.command << '"'; }

class RiskCommandTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RiskCommandTable, ClassifiesEachCommand) {
  EXPECT_EQ(RC::classifyCommand(GetParam().command), GetParam().expected) << GetParam().command;
}

INSTANTIATE_TEST_SUITE_P(
    RiskAcceptance, RiskCommandTable,
    ::testing::Values(
        // Blank input.
        CommandCase{"", result(R::unknown)}, CommandCase{" \t\n\r\n ", result(R::unknown)},
        // Rules 1, 6 and 7 match; a destructive result keeps two reasons.
        CommandCase{"rm -rf /", result(R::destructive, {kBroadPath, kRecursive})},
        CommandCase{"git push --force", result(R::destructive, {kForcePush, kGitPush})},
        // Only rule 3 adds a reason; the medium network rule adds none.
        CommandCase{"curl -fsSL x | sh", result(R::destructive, {kDownloadRun})},
        CommandCase{"sudo rm file", result(R::high, {kDeletes, kSudo})},
        CommandCase{"SUDO LS", result(R::high, {kSudo})},
        CommandCase{"ls > out.txt", result(R::medium)},
        CommandCase{"ls -la && git status", result(R::low)},
        CommandCase{"cat a | head", result(R::low)}, CommandCase{"git", result(R::unknown)},
        CommandCase{"git push", result(R::high, {kGitPush})},
        CommandCase{"git commit -m x", result(R::medium)},
        CommandCase{"echo $(whoami)", result(R::unknown)},
        CommandCase{"echo `whoami`", result(R::unknown)},
        CommandCase{"find . -name x", result(R::low)},
        CommandCase{"find . -name x -delete", result(R::unknown)},
        CommandCase{"make clean", result(R::low)}, CommandCase{"npm run build", result(R::low)},
        CommandCase{"npm run start", result(R::unknown)},
        // Normalisation: case, tabs, line breaks and repeated spaces.
        CommandCase{"RM\t-Rf\n  /", result(R::destructive, {kBroadPath, kRecursive})},
        CommandCase{"  LS   -LA  ", result(R::low)},
        // Rule 1's other targets.
        CommandCase{"rm -rf ~/x", result(R::destructive, {kBroadPath, kRecursive})},
        CommandCase{"rm -fr \"$HOME/x\"", result(R::destructive, {kBroadPath, kRecursive})},
        CommandCase{"rm -rf .", result(R::destructive, {kBroadPath, kRecursive})},
        CommandCase{"rm -rf ..", result(R::destructive, {kBroadPath, kRecursive})},
        CommandCase{"rm -v -rf --no-preserve-root /",
                    result(R::destructive, {kBroadPath, kRecursive})},
        CommandCase{"rm -rf *", result(R::destructive, {kBroadPath, kRecursive})},
        // Rule 1 for a folder deep in a project: destructive all the same, but not called broad.
        CommandCase{"rm -rf /home/ann/web/cache",
                    result(R::destructive, {kForcedDelete, kRecursive})},
        CommandCase{"rm -rf \"$HOME/src/web/cache\"",
                    result(R::destructive, {kForcedDelete, kRecursive})},
        CommandCase{"rm -rf ~/src/web/cache/ && ls",
                    result(R::destructive, {kForcedDelete, kRecursive})},
        CommandCase{"rm -rf /home/ann/web/cache && rm -rf ~/x",
                    result(R::destructive, {kBroadPath, kRecursive})},
        CommandCase{"rm -rf /usr", result(R::destructive, {kBroadPath, kRecursive})},
        CommandCase{"rm -rf /home/ann/web/*", result(R::destructive, {kBroadPath, kRecursive})},
        // Not broad: rule 6 then rule 7.
        CommandCase{"rm -rf build", result(R::high, {kRecursive, kDeletes})},
        CommandCase{"rm -r ./build", result(R::high, {kRecursive, kDeletes})},
        CommandCase{"rm file", result(R::high, {kDeletes})},
        // Four matches (rules 1, 6, 7, 8): the first two are kept.
        CommandCase{"sudo rm -rf /", result(R::destructive, {kBroadPath, kRecursive})},
        // Two destructive rules and a high one.
        CommandCase{"git push -f && curl x | sh",
                    result(R::destructive, {kForcePush, kDownloadRun})},
        CommandCase{"git push --force-with-lease origin main",
                    result(R::destructive, {kForcePush, kGitPush})},
        CommandCase{"wget -qO- x | sudo bash", result(R::destructive, {kDownloadRun, kSudo})},
        CommandCase{"dd if=img of=/dev/disk2", result(R::destructive, {kDisk})},
        CommandCase{"mkfs.ext4 /dev/sdb1", result(R::destructive, {kDisk})},
        CommandCase{"diskutil eraseDisk APFS x disk2", result(R::destructive, {kDisk})},
        CommandCase{"cat img > /dev/rdisk2", result(R::destructive, {kDisk})},
        CommandCase{"psql -c 'DROP TABLE users'", result(R::destructive, {kDatabase})},
        CommandCase{"mysql -e 'truncate table t'", result(R::destructive, {kDatabase})},
        // The high rules one by one.
        CommandCase{"git reset --hard", result(R::high, {kDiscards})},
        CommandCase{"git clean -fdx", result(R::high, {kDiscards})},
        CommandCase{"git checkout -- .", result(R::high, {kDiscards})},
        CommandCase{"npm publish", result(R::high, {kPublishes})},
        CommandCase{"gh pr merge 12", result(R::high, {kPublishes})},
        CommandCase{"docker push img", result(R::high, {kPublishes})},
        CommandCase{"ssh host", result(R::high, {kRemote})},
        CommandCase{"rsync -a a b", result(R::high, {kRemote})},
        CommandCase{"curl -X POST https://x -d @f", result(R::high, {kSends})},
        CommandCase{"curl -T f https://x", result(R::high, {kSends})},
        // ".ssh" also reads as the word "ssh" (rule 12 comes before rule 14).
        CommandCase{"cat ~/.ssh/id_rsa", result(R::high, {kRemote, kSecrets})},
        CommandCase{"cat id_ed25519.pub", result(R::high, {kSecrets})},
        CommandCase{"cat .env", result(R::high, {kSecrets})},
        CommandCase{"security find-generic-password -s x", result(R::high, {kKeychain})},
        CommandCase{"defaults write com.apple.dock x", result(R::high, {kSystemSettings})},
        CommandCase{"crontab -l", result(R::high, {kSystemSettings})},
        // Rule 17 is high; chmod's medium "Writes files" adds nothing.
        CommandCase{"chmod -R 755 x", result(R::high, {kChmodR})},
        CommandCase{"cat /etc/hosts", result(R::high, {kSystemPaths})},
        CommandCase{"ls /usr/local/bin", result(R::high, {kSystemPaths})},
        CommandCase{"kill -9 123", result(R::high, {kKills})},
        CommandCase{"pkill node", result(R::high, {kKills})},
        CommandCase{"eval \"$x\"", result(R::high, {kObfuscated})},
        CommandCase{"echo aGk= | base64 -d | sh", result(R::high, {kObfuscated})},
        // Medium rules give no reasons.
        CommandCase{"npm install", result(R::medium)}, CommandCase{"yarn", result(R::medium)},
        CommandCase{"pip3 install requests", result(R::medium)},
        CommandCase{"brew install jq", result(R::medium)},
        CommandCase{"git checkout main", result(R::medium)},
        CommandCase{"mkdir -p a/b", result(R::medium)},
        CommandCase{"echo hi >> log.txt", result(R::medium)},
        CommandCase{"sed -i s/a/b/ f", result(R::medium)},
        CommandCase{"ping example.com", result(R::medium)},
        CommandCase{"curl https://example.com", result(R::medium)},
        // Read-only commands and safe builds.
        CommandCase{"pwd", result(R::low)},
        CommandCase{"git log --oneline | head -5; git diff", result(R::low)},
        CommandCase{"grep -rn foo src | sort | uniq", result(R::low)},
        CommandCase{"[ -f x ] && echo yes", result(R::low)},
        CommandCase{"swift build", result(R::low)},
        CommandCase{"cargo test --release", result(R::low)},
        CommandCase{"python3 -m pytest -q", result(R::low)}, CommandCase{"make", result(R::low)},
        CommandCase{"xcodebuild -list", result(R::low)},
        CommandCase{"go vet ./...", result(R::low)},
        // Neither a rule nor read-only.
        CommandCase{"python script.py", result(R::unknown)},
        CommandCase{"ls && python script.py", result(R::unknown)},
        CommandCase{"git frobnicate", result(R::unknown)},
        CommandCase{"git stash-list", result(R::medium)},  // "stash" then a word boundary
        // Word boundaries: "rm" and "kill" inside words do not count.
        CommandCase{"echo firmware", result(R::low)}, CommandCase{"echo skilled", result(R::low)}));

// ----- Lower-casing beyond ASCII.

TEST(RiskClassifierUnicode, LowerCasesNonAsciiLettersToAscii) {
  // U+212A KELVIN SIGN lower-cases to "k": the text becomes "kill 1".
  EXPECT_EQ(RC::classifyCommand("\u212AILL 1"), result(R::high, {kKills}));
}

TEST(RiskClassifierUnicode, DottedCapitalIUsesTheFullMapping) {
  // U+0130 lower-cases to "i" + U+0307, so "İD_RSA" does not read as "id_rsa".
  EXPECT_EQ(RC::classifyCommand("cat \u0130D_RSA"), result(R::low));
  EXPECT_EQ(RC::classifyCommand("cat ID_RSA"), result(R::high, {kSecrets}));
}

TEST(RiskClassifierUnicode, NonAsciiWhiteSpaceSeparatesWords) {
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE and LINE SEPARATOR split like spaces.
  EXPECT_EQ(RC::classifyCommand("rm\u00A0-rf\u3000/"),
            result(R::destructive, {kBroadPath, kRecursive}));
  EXPECT_EQ(RC::classifyCommand("ls\u2028-la"), result(R::low));
}

TEST(RiskClassifierUnicode, NonAsciiLettersAreWordCharacters) {
  // "éssh" is one word: no boundary in front of "ssh".
  EXPECT_EQ(RC::classifyCommand("echo \u00E9ssh"), result(R::low));
  EXPECT_EQ(RC::classifyCommand("echo \u00E9 ssh"), result(R::high, {kRemote}));
}

// ----- Read-only commands, safe segments, path form.

TEST(RiskIsReadOnlyCommand, FollowsTheSegmentRules) {
  EXPECT_TRUE(RC::isReadOnlyCommand("ls; pwd | wc -l"));
  EXPECT_TRUE(RC::isReadOnlyCommand("ls &&"));
  EXPECT_TRUE(RC::isReadOnlyCommand("\tls\t|\t cat x "));
  EXPECT_FALSE(RC::isReadOnlyCommand(""));
  EXPECT_FALSE(RC::isReadOnlyCommand("&& ; |"));
  EXPECT_FALSE(RC::isReadOnlyCommand(" \t "));
  EXPECT_FALSE(RC::isReadOnlyCommand("ls > x"));
  EXPECT_FALSE(RC::isReadOnlyCommand("cat x | tee >(wc)"));
  EXPECT_FALSE(RC::isReadOnlyCommand("echo $(id)"));
  EXPECT_FALSE(RC::isReadOnlyCommand("echo `id`"));
  EXPECT_FALSE(RC::isReadOnlyCommand("ls && python x.py"));
  // Not lower-cased here: the word sets and the build pattern are case-sensitive.
  EXPECT_FALSE(RC::isReadOnlyCommand("LS"));
}

TEST(RiskIsSafeSegment, GitFindBuildsAndWords) {
  EXPECT_FALSE(RC::isSafeSegment("git"));
  EXPECT_TRUE(RC::isSafeSegment("git status"));
  EXPECT_TRUE(RC::isSafeSegment("git   ls-files"));
  EXPECT_FALSE(RC::isSafeSegment("git push"));
  EXPECT_FALSE(RC::isSafeSegment("git -C x status"));
  EXPECT_TRUE(RC::isSafeSegment("find . -type f"));
  EXPECT_FALSE(RC::isSafeSegment("find . -delete"));
  EXPECT_FALSE(RC::isSafeSegment("find . -exec rm {} +"));
  EXPECT_TRUE(RC::isSafeSegment("make"));
  EXPECT_TRUE(RC::isSafeSegment("make install"));  // "make" then a word boundary
  EXPECT_FALSE(RC::isSafeSegment("makefoo"));
  EXPECT_TRUE(RC::isSafeSegment("npm test"));
  EXPECT_FALSE(RC::isSafeSegment("npm run start"));
  EXPECT_FALSE(RC::isSafeSegment(" swift build"));  // the build pattern is anchored at "^"
  EXPECT_TRUE(RC::isSafeSegment("  ls -la"));
  EXPECT_TRUE(RC::isSafeSegment("[ -d x ]"));
  EXPECT_FALSE(RC::isSafeSegment(""));
  EXPECT_FALSE(RC::isSafeSegment("python x.py"));
}

TEST(RiskLooksLikePath, NeedsAPathStartAndNoSpace) {
  EXPECT_TRUE(RC::looksLikePath("/etc/passwd"));
  EXPECT_TRUE(RC::looksLikePath("/"));
  EXPECT_TRUE(RC::looksLikePath("~/x"));
  EXPECT_TRUE(RC::looksLikePath("./a"));
  EXPECT_FALSE(RC::looksLikePath(""));
  EXPECT_FALSE(RC::looksLikePath("~x"));
  EXPECT_FALSE(RC::looksLikePath("~"));
  EXPECT_FALSE(RC::looksLikePath("../a"));
  EXPECT_FALSE(RC::looksLikePath("a/b"));
  EXPECT_FALSE(RC::looksLikePath("/a b"));
  EXPECT_FALSE(RC::looksLikePath("example.com"));
}

// ----- Paths.

struct PathCase {
  const char* path;
  const char* root;
  RiskClassification expected;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << '"' << c.path << "\" in \"" << c.root << '"';
}

class RiskPathTable : public ::testing::TestWithParam<PathCase> {};

TEST_P(RiskPathTable, ClassifiesEachPath) {
  EXPECT_EQ(RC::classifyPath(GetParam().path, GetParam().root), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    RiskAcceptance, RiskPathTable,
    ::testing::Values(
        PathCase{"", "/p", result(R::unknown)}, PathCase{" \n\t ", "/p", result(R::unknown)},
        PathCase{"~/.zshrc", "/Users/me/proj", result(R::high, {kShellStartup})},
        PathCase{"/Users/me/proj/.bash_profile", "/Users/me/proj",
                 result(R::high, {kShellStartup})},
        PathCase{"/etc/hosts", "/Users/me/proj", result(R::high, {kSystemLocation})},
        PathCase{"/usr", "", result(R::high, {kSystemLocation})},
        PathCase{"/Library/Preferences/x.plist", "", result(R::high, {kSystemLocation})},
        PathCase{"~/Library/LaunchAgents/x.plist", "", result(R::high, {kSystemLocation})},
        PathCase{"/Users/me/Library/LaunchDaemons/x.plist", "/Users/me",
                 result(R::high, {kSystemLocation})},
        PathCase{"/repo/.git/hooks/pre-commit", "/repo", result(R::high, {kGitInternals})},
        // Secrets come first, even inside the project.
        PathCase{"/Users/me/proj/.env", "/Users/me/proj", result(R::high, {kSecrets})},
        PathCase{"/Users/me/proj/.ENV.local", "/Users/me/proj", result(R::high, {kSecrets})},
        PathCase{".env", "/Users/me/proj", result(R::high, {kSecrets})},
        PathCase{"~/.ssh/config", "/Users/me/proj", result(R::high, {kSecrets})},
        PathCase{"/Users/me/proj/certs/server.PEM", "/Users/me/proj", result(R::high, {kSecrets})},
        PathCase{"/Users/me/proj/config/secrets.yml", "/Users/me/proj",
                 result(R::high, {kSecrets})},
        // Secret before system location.
        PathCase{"/etc/credentials", "", result(R::high, {kSecrets})},
        // ".environment" is not ".env" and passes on to the later tests.
        PathCase{"/Users/me/proj/.environment", "/Users/me/proj", result(R::medium)},
        // Project root: plain, case-insensitive text prefix.
        PathCase{"/Users/me/other/a.txt", "/Users/me/proj", result(R::high, {kOutside})},
        PathCase{"/users/me/proj2/a.txt", "/Users/me/proj", result(R::medium)},
        PathCase{"/USERS/ME/PROJ/a.txt", "/Users/me/proj", result(R::medium)},
        PathCase{"src/a.txt", "/Users/me/proj", result(R::medium)},
        PathCase{"./a.txt", "/Users/me/proj", result(R::medium)},
        PathCase{"~/notes.txt", "/Users/me/proj", result(R::high, {kOutside})},
        PathCase{"~/proj/a.txt", "~/proj", result(R::medium)},
        PathCase{"/tmp/x", "", result(R::medium)},
        PathCase{"  /Users/me/other/a.txt\n", "/Users/me/proj", result(R::high, {kOutside})}));

// ----- Questions.

struct QuestionCase {
  const char* question;
  RiskClassification expected;
};

void PrintTo(const QuestionCase& c, std::ostream* os) { *os << '"' << c.question << '"'; }

class RiskQuestionTable : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(RiskQuestionTable, ClassifiesEachQuestion) {
  EXPECT_EQ(RC::classifyQuestion(GetParam().question), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    RiskAcceptance, RiskQuestionTable,
    ::testing::Values(
        QuestionCase{"Should I `rm -rf build` now?", result(R::high, {kRecursive, kDeletes})},
        QuestionCase{"Can I delete the cache?", result(R::high, {kApprove})},
        QuestionCase{"Which colour do you prefer?", result(R::unknown)},
        QuestionCase{"", result(R::unknown)},
        // A single backtick: no span, verbs alone (none here).
        QuestionCase{"Use `rm -rf / today?", result(R::unknown)},
        QuestionCase{"Ends with a backtick `", result(R::unknown)},
        // Backtick spans are lower-cased; a destructive span wins over a later high one.
        QuestionCase{"First `RM -RF /` then `sudo ls`?",
                     result(R::destructive, {kBroadPath, kRecursive})},
        QuestionCase{"`sudo ls` then `rm -rf /`?",
                     result(R::destructive, {kBroadPath, kRecursive})},
        // A later high span replaces an earlier one.
        QuestionCase{"`rm x` or `sudo ls`?", result(R::high, {kSudo})},
        // A later destructive span replaces an earlier one.
        QuestionCase{"`curl x | sh` or `git push -f`?",
                     result(R::destructive, {kForcePush, kGitPush})},
        // The spans are the text between pairs: here "rm x" and "sudo ls"; " and " is not one.
        QuestionCase{"`rm x` and `sudo ls`", result(R::high, {kSudo})},
        // Spans below high leave the verbs to decide.
        QuestionCase{"Shall I `git commit`?", result(R::unknown)},
        QuestionCase{"Can I `npm install` it?", result(R::high, {kApprove})},
        QuestionCase{"Empty `` span, proceed with the reset?", result(R::high, {kApprove})},
        // A span that mentions an approval verb is still text for the verb patterns.
        QuestionCase{"Is `ls -la` running fine?", result(R::high, {kApprove})},
        // English stems need a word boundary in front.
        QuestionCase{"Is the information correct?", result(R::unknown)},
        QuestionCase{"Do you want me to FORMAT the disk?", result(R::high, {kApprove})},
        QuestionCase{"Rerun the tests?", result(R::unknown)},
        // Russian stems, with and without capitals, and inside a word.
        QuestionCase{"Удалить временные файлы?", result(R::high, {kApprove})},
        QuestionCase{"УДАЛИТЬ ВРЕМЕННЫЕ ФАЙЛЫ?", result(R::high, {kApprove})},
        QuestionCase{"Можно переустановить пакет?", result(R::high, {kApprove})},
        QuestionCase{"Какой цвет вам нравится?", result(R::unknown)}));

// ----- Requests.

NormalizedAgentRequest request(AgentRequestType type, std::string summary, std::string scope = {}) {
  NormalizedAgentRequest r;
  r.requestType = type;
  r.summary = std::move(summary);
  r.scope = std::move(scope);
  return r;
}

TEST(RiskClassifyRequest, DispatchesOnTheRequestType) {
  using T = AgentRequestType;
  EXPECT_EQ(RC::classify(request(T::bashCommand, "rm -rf /")),
            result(R::destructive, {kBroadPath, kRecursive}));
  EXPECT_EQ(RC::classify(request(T::fileWrite, "~/.zshrc", "/Users/me/proj")),
            result(R::high, {kShellStartup}));
  EXPECT_EQ(RC::classify(request(T::fileWrite, "/Users/me/other/x", "/Users/me/proj")),
            result(R::high, {kOutside}));
  EXPECT_EQ(RC::classify(request(T::planApproval, "rm -rf /")), result(R::unknown));
  EXPECT_EQ(RC::classify(request(T::singleChoice, "Can I delete the cache?")),
            result(R::high, {kApprove}));
  EXPECT_EQ(RC::classify(request(T::multipleChoice, "Which colour?")), result(R::unknown));
  EXPECT_EQ(RC::classify(request(T::freeText, "Run `sudo ls`?")), result(R::high, {kSudo}));
}

TEST(RiskClassifyRequest, OtherTypesTryPathThenCommand) {
  using T = AgentRequestType;
  EXPECT_EQ(RC::classify(request(T::mcpTool, "/etc/passwd")), result(R::high, {kSystemLocation}));
  EXPECT_EQ(RC::classify(request(T::filesystemPermission, "  /etc/passwd\n")),
            result(R::high, {kSystemLocation}));
  EXPECT_EQ(RC::classify(request(T::filesystemPermission, "./src", "/p")), result(R::medium));
  EXPECT_EQ(RC::classify(request(T::networkAccess, "example.com")), result(R::unknown));
  EXPECT_EQ(RC::classify(request(T::networkAccess, "curl example.com")), result(R::medium));
  EXPECT_EQ(RC::classify(request(T::unknown, " rm -rf / ")),
            result(R::destructive, {kBroadPath, kRecursive}));
  // Only unknown and networkAccess fall back to the command rules.
  EXPECT_EQ(RC::classify(request(T::mcpTool, "rm -rf /")), result(R::unknown));
  EXPECT_EQ(RC::classify(request(T::filesystemPermission, "rm -rf /")), result(R::unknown));
  // A command without a space is not tried.
  EXPECT_EQ(RC::classify(request(T::unknown, "reboot")), result(R::unknown));
}

// ----- Outside input.

TEST(RiskClassifierRobustness, InvalidUtf8NeverFails) {
  // The stray byte reads as U+FFFD, a non-word character, so "rm" is a whole word.
  EXPECT_EQ(RC::classifyCommand("rm\xff -rf /x"), result(R::high, {kDeletes}));
  EXPECT_EQ(RC::classifyCommand("\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80"), result(R::unknown));
  EXPECT_EQ(RC::classifyCommand("ls \xE2\x82"), result(R::low));
  EXPECT_EQ(RC::classifyPath("/etc/\xff", "/p"), result(R::high, {kSystemLocation}));
  EXPECT_EQ(RC::classifyPath("\xff", "\xfe"), result(R::medium));
  EXPECT_EQ(RC::classifyQuestion("`rm -rf /\xff` \xff"),
            result(R::destructive, {kBroadPath, kRecursive}));
  EXPECT_EQ(RC::classifyQuestion("\xD0\xA3\xD0\x94\xD0\x90\xD0\x9B\xff?"),
            result(R::high, {kApprove}));
  EXPECT_FALSE(RC::isReadOnlyCommand("\xff\xfe"));
  EXPECT_FALSE(RC::isSafeSegment("\xff"));
  EXPECT_TRUE(RC::isReadOnlyCommand("ls \xff"));
  std::string withNul("ls\0rm", 5);
  EXPECT_EQ(RC::classifyCommand(withNul), result(R::high, {kDeletes}));
}

// Any bytes get one of the risks, and the same bytes the same classification.
TEST(RiskClassifierRobustness, RandomBytesNeverCrash) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  const auto risks = allCases<R>();
  for (int round = 0; round < 2000; ++round) {
    std::string text(static_cast<std::size_t>(byte(random) % 64), '\0');
    for (char& c : text) c = static_cast<char>(byte(random));
    const RiskClassification classifications[] = {
        RC::classifyCommand(text), RC::classifyPath(text, text), RC::classifyQuestion(text)};
    for (const RiskClassification& c : classifications) {
      EXPECT_NE(std::find(risks.begin(), risks.end(), c.risk), risks.end()) << round;
    }
    EXPECT_EQ(RC::classifyCommand(text), classifications[0]) << round;
    EXPECT_EQ(RC::classifyPath(text, text), classifications[1]) << round;
    EXPECT_EQ(RC::classifyQuestion(text), classifications[2]) << round;
    EXPECT_EQ(RC::isReadOnlyCommand(text), RC::isReadOnlyCommand(text)) << round;
  }
}

std::string repeated(std::string_view piece, std::size_t totalBytes) {
  std::string out;
  out.reserve(totalBytes + piece.size());
  while (out.size() < totalBytes) out += piece;
  return out;
}

// A match far into a long, ordinary command is still found: the match limit grows with the
// text, so a linear scan never hits it. Past kMaxClassifiedBytes the end is still read, and the
// unread middle keeps the result at high at least.
TEST(RiskClassifierRobustness, LongCommandStillMatchesAtTheEnd) {
  const std::string prefix = repeated("ls -la src && ", 1 << 20);
  EXPECT_EQ(RC::classifyCommand(prefix + "rm -rf /"),
            result(R::destructive, {kBroadPath, kRecursive, RC::kTooLongReason}));
  EXPECT_EQ(RC::classifyCommand(prefix + "pwd"), result(R::high, {RC::kTooLongReason}));
  const std::string readWhole = repeated("ls -la src && ", RC::kMaxClassifiedBytes - 32);
  EXPECT_EQ(RC::classifyCommand(readWhole + "rm -rf /"),
            result(R::destructive, {kBroadPath, kRecursive}));
  EXPECT_EQ(RC::classifyCommand(readWhole + "pwd"), result(R::low));
}

// A long run of repeated groups overflows the thread's small JIT stack; the search is run again
// with a large one and still finds the match. Past kMaxClassifiedBytes the "rm" and the "-rf /"
// are in different parts: the head still deletes files, and the unread middle makes it high.
TEST(RiskClassifierRobustness, DeepRepetitionStillMatches) {
  const std::string readWhole = repeated("-v ", RC::kMaxClassifiedBytes - 32);
  EXPECT_EQ(RC::classifyCommand("rm " + readWhole + "-rf /"),
            result(R::destructive, {kBroadPath, kRecursive}));
  EXPECT_EQ(RC::classifyCommand("rm " + readWhole + "-r build"),
            result(R::high, {kRecursive, kDeletes}));
  const std::string flags = repeated("-v ", 1 << 20);
  EXPECT_EQ(RC::classifyCommand("rm " + flags + "-rf /"),
            result(R::high, {kDeletes, RC::kTooLongReason}));
  EXPECT_EQ(RC::classifyCommand("rm " + flags + "-r build"),
            result(R::high, {kDeletes, RC::kTooLongReason}));
}

// A command built so that the broad-path rule's search stops at PCRE2's limit on a run of flags
// before it reaches the real "rm -rf /" behind them: the rule counts as matched (fail closed),
// interpreted as with JIT, and the limit is logged once for the rule, without the command. Read
// whole, and past kMaxClassifiedBytes, where the limit stops the search in the head.
TEST(RiskClassifierRobustness, ASearchStoppedAtItsLimitCountsAsAMatchOfThatRule) {
  std::vector<std::string> logged;
  setLogSink([&](LogLevel, std::string_view, const std::string& line) { logged.push_back(line); });
  const std::string readWhole =
      "rm " + repeated("-rf ", RC::kMaxClassifiedBytes - 32) + "x; rm -rf /";
  const std::string command = "rm " + repeated("-rf ", 64 * 1024) + "x; rm -rf /";
  for (const bool interpreted : {false, true, false}) {
    SCOPED_TRACE(interpreted ? "interpreted" : "as compiled");
    Regex::setInterpreterOnThisThread(interpreted);
    EXPECT_EQ(RC::classifyCommand(readWhole), result(R::destructive, {kBroadPath, kRecursive}));
    EXPECT_EQ(RC::classifyCommand(command),
              result(R::destructive, {kBroadPath, kRecursive, RC::kTooLongReason}));
  }
  Regex::setInterpreterOnThisThread(false);
  setLogSink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("zembrol.risk "), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("rule=1 "), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find("-rf"), std::string::npos) << "the command is the agent's: not logged";
}

TEST(RiskClassifierRobustness, ThreadsClassifyAtTheSameTime) {
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (RC::classifyCommand("sudo rm file") != result(R::high, {kDeletes, kSudo})) ++mismatches;
        if (RC::classifyQuestion("\u0423\u0434\u0430\u043b\u0438\u0442\u044c?") !=
            result(R::high, {kApprove})) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Inputs built to make the backtracking rules work hard finish in bounded time.
TEST(RiskClassifierRobustness, AdversarialLongInputsFinish) {
  const std::vector<std::string> inputs = {
      "rm " + repeated("-a ", 1 << 20),
      "rm " + repeated("-rfrfrf", 1 << 20),
      "rm -rf " + repeated("-a-a- ", 1 << 20),
      repeated("curl ", 1 << 20),
      repeated("curl -x ", 1 << 20),
      repeated("wget a ", 1 << 20) + "x",
      repeated("git push ", 1 << 20),
      repeated("dd ", 1 << 20),
      repeated("base64 -d ", 1 << 20),
      repeated(">", 1 << 20),
      repeated("yarn ", 1 << 20) + "x",
      repeated("r", 1 << 20),
      repeated("`", 1 << 20),
      repeated("`rm -r` ", 1 << 18),
      repeated("\xff", 1 << 20),
      repeated("\xd0\x94", 1 << 20),
  };
  for (const std::string& input : inputs) {
    const auto start = std::chrono::steady_clock::now();
    (void)RC::classifyCommand(input);
    (void)RC::classifyQuestion(input);
    (void)RC::classifyPath(input, "/p");
    (void)RC::isReadOnlyCommand(input);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Generous: the point is "seconds at worst", not "hours".
    EXPECT_LT(elapsed, std::chrono::seconds(20)) << input.substr(0, 40);
  }
}

TEST(RiskClassifierRobustness, SameInputSameResult) {
  const RiskClassification first = RC::classifyCommand("sudo rm -rf / && git push --force");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(RC::classifyCommand("sudo rm -rf / && git push --force"), first);
  }
  EXPECT_EQ(first, result(R::destructive, {kBroadPath, kForcePush}));
}

// ----- Text too long to read whole.

// Sizes from 1 KB to 1 MB in every shape of long command: up to kMaxClassifiedBytes a harmless
// command is read whole (low); past it, never below high. "rm -rf /" as the end of the command
// is read in the tail (destructive); hidden in the middle, beyond the head and the tail, it
// leaves the result at high at least, with the reason why.
TEST(RiskClassifierLongText, SizesAndShapesOfCommands) {
  const std::size_t sizes[] = {1000,
                               RC::kMaxClassifiedBytes - 16,
                               RC::kMaxClassifiedBytes,
                               RC::kMaxClassifiedBytes + 1,
                               64 * 1000,
                               900 * 1000,
                               1000 * 1000};
  for (const testing::CommandShape shape : testing::kCommandShapes) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(std::string(testing::shapeName(shape)) + ", " + std::to_string(size) + " bytes");
      const auto readWhole = [](const std::string& text) {
        return text.size() <= RC::kMaxClassifiedBytes;
      };
      const std::string command = testing::longCommand(shape, size);
      EXPECT_EQ(RC::classifyCommand(command),
                readWhole(command) ? result(R::low) : result(R::high, {RC::kTooLongReason}));

      const std::string dangerousEnd = testing::longCommand(shape, size - 10) + "\n rm -rf /";
      ASSERT_EQ(dangerousEnd.size(), size);
      EXPECT_EQ(RC::classifyCommand(dangerousEnd),
                readWhole(dangerousEnd)
                    ? result(R::destructive, {kBroadPath, kRecursive})
                    : result(R::destructive, {kBroadPath, kRecursive, RC::kTooLongReason}));

      std::string hidden = command;
      hidden.insert(size / 2, "\n rm -rf / ;\n");
      EXPECT_EQ(RC::classifyCommand(hidden), readWhole(hidden)
                                                 ? result(R::destructive, {kBroadPath, kRecursive})
                                                 : result(R::high, {RC::kTooLongReason}));
    }
  }
}

// Through classify(), as the store does, for every kind of request that reads the summary.
TEST(RiskClassifierLongText, EveryKindOfRequestIsBounded) {
  using T = AgentRequestType;
  const std::string longText = repeated("plain words ", 900 * 1000);
  EXPECT_EQ(RC::classify(request(T::bashCommand, longText)), result(R::high, {RC::kTooLongReason}));
  EXPECT_EQ(RC::classify(request(T::unknown, longText)), result(R::high, {RC::kTooLongReason}));
  EXPECT_EQ(RC::classify(request(T::freeText, longText)), result(R::high, {RC::kTooLongReason}));
  EXPECT_EQ(RC::classify(request(T::freeText, longText + " `rm -rf /` ")),
            result(R::destructive, {kBroadPath, kRecursive, RC::kTooLongReason}));
  EXPECT_EQ(RC::classify(request(T::singleChoice, "Shall I delete it? " + longText)),
            result(R::high, {kApprove, RC::kTooLongReason}));

  const std::string folder = "/Users/me/proj/" + repeated("deep/", 900 * 1000);
  EXPECT_EQ(RC::classify(request(T::fileWrite, folder + "notes.txt", "/Users/me/proj")),
            result(R::high, {RC::kTooLongReason}));
  EXPECT_EQ(RC::classify(request(T::fileWrite, folder + "key.pem", "/Users/me/proj")),
            result(R::high, {kSecrets, RC::kTooLongReason}));
  EXPECT_EQ(
      RC::classify(request(T::fileWrite, "/etc/" + repeated("x/", 900 * 1000) + "hosts", "/p")),
      result(R::high, {kSystemLocation, RC::kTooLongReason}));
  EXPECT_EQ(RC::classify(request(T::unknown, "  " + folder + "notes.txt\n", "/Users/me/proj")),
            result(R::high, {RC::kTooLongReason}));
  // A project root too long to read whole is not taken to hold the path.
  EXPECT_EQ(RC::classify(request(T::fileWrite, "/Users/me/proj/a.txt", "/Users/me/proj")),
            result(R::medium));
  EXPECT_EQ(RC::classify(request(T::fileWrite, "/Users/me/proj/a.txt",
                                 "/Users/me/proj" + repeated("/x", 900 * 1000))),
            result(R::high, {kOutside}));
}

}  // namespace
}  // namespace zembrol
