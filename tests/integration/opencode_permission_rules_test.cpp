// OpenCode's two ask rules on parsed configurations: enabling only tightens the user's own rules
// (in the order OpenCode reads them: the last matching rule decides), and disabling with the
// record of what they were gives back the very same JSON.

#include "integration/opencode_permission_rules.h"

#include <gtest/gtest.h>

namespace zembrol {
namespace {

using opencoderules::Config;
using opencoderules::Original;

Config parse(const std::string& text) { return Config::parse(text); }
std::string compact(const Config& config) { return config.dump(); }

constexpr const char* kSchema = R"("$schema":"https://opencode.ai/config.json")";

int strictness(const std::string& action) { return action == "deny" ? 2 : action == "ask" ? 1 : 0; }

// Commands and files that the table's patterns decide, and some that none does.
const std::vector<std::string> kProbes = {"ls",   "ls -la",   "git",       "git push", "rm -rf /",
                                          "rm x", "npm test", "src/a.txt", ".env",     "anything"};

// Nothing OpenCode decides for a probe is weaker after than before; both permissions ask (or
// deny) where no specific pattern decides.
void expectTightenedOnly(const Config& before, const Config& after) {
  for (const auto permission : opencoderules::kAskedPermissions) {
    for (const auto& probe : kProbes) {
      EXPECT_GE(strictness(opencoderules::decision(after, permission, probe)),
                strictness(opencoderules::decision(before, permission, probe)))
          << permission << " " << probe;
    }
    EXPECT_GE(strictness(opencoderules::catchAllAction(after, permission)), 1) << permission;
  }
}

// The user's starting rules; each is tried without "$schema" and with it.
TEST(OpenCodePermissionRulesTest, EnableOnlyTightensAndDisableGivesBackTheSameJson) {
  struct Case {
    std::string name;
    std::string permission;  // "" = no "permission" member
    std::string enabled;     // "permission" after enabling
  };
  const std::vector<Case> cases = {
      {"none", "", R"({"bash":"ask","edit":"ask"})"},
      {"allow", R"({"bash":"allow","edit":"allow"})", R"({"bash":"ask","edit":"ask"})"},
      {"deny", R"({"bash":"deny","edit":"deny"})", R"({"bash":"deny","edit":"deny"})"},
      {"ask", R"({"bash":"ask","edit":"ask"})", R"({"bash":"ask","edit":"ask"})"},
      {"bash denied, edit missing", R"({"bash":"deny","read":"allow"})",
       R"({"edit":"ask","bash":"deny","read":"allow"})"},
      {"edit denied, bash allowed", R"({"edit":"deny","bash":"allow"})",
       R"({"edit":"deny","bash":"ask"})"},
      {"patterns, catch-all allows",
       R"({"bash":{"*":"allow","git *":"allow","rm *":"deny"},"edit":"ask"})",
       R"({"bash":{"*":"ask","git *":"allow","rm *":"deny"},"edit":"ask"})"},
      {"patterns, catch-all asks", R"({"bash":{"*":"ask","ls":"allow"},"edit":"ask"})",
       R"({"bash":{"*":"ask","ls":"allow"},"edit":"ask"})"},
      {"patterns, catch-all denies last", R"({"bash":{"ls":"allow","*":"deny"}})",
       R"({"edit":"ask","bash":{"ls":"allow","*":"deny"}})"},
      {"patterns without catch-all", R"({"bash":{"git *":"allow","rm *":"deny"},"edit":"allow"})",
       R"({"bash":{"*":"ask","git *":"allow","rm *":"deny"},"edit":"ask"})"},
      {"edit patterns", R"({"edit":{"*.md":"allow","*":"deny"},"bash":"allow"})",
       R"({"edit":{"*.md":"allow","*":"deny"},"bash":"ask"})"},
      {"one action for all tools: deny", R"("deny")", R"("deny")"},
      {"one action for all tools: ask", R"("ask")", R"("ask")"},
      // The user's catch-all decides last: the asks go behind it, not in front.
      {"one action for all tools: allow", R"("allow")",
       R"({"*":"allow","bash":"ask","edit":"ask"})"},
      {"wildcard allows last", R"({"webfetch":"deny","*":"allow"})",
       R"({"webfetch":"deny","*":"allow","bash":"ask","edit":"ask"})"},
      {"wildcard denies", R"({"*":"deny","read":"allow"})", R"({"*":"deny","read":"allow"})"},
      // A deny that a later "*": "allow" overrides keeps its word, and now has the last one.
      {"own deny under a later wildcard", R"({"bash":"deny","*":"allow"})",
       R"({"*":"allow","bash":"deny","edit":"ask"})"},
      {"wildcard patterns before own patterns", R"({"*":{"rm *":"deny"},"bash":{"ls":"allow"}})",
       R"({"edit":"ask","*":{"rm *":"deny"},"bash":{"*":"ask","rm *":"deny","ls":"allow"}})"},
      // A wildcard key's own patterns keep their word behind the new rule (found by fuzzing).
      {"wildcard key with patterns",
       R"({"ba*h":{"*":"allow","git *":"allow","rm ]*":"deny"},"edit":{"*.md":"allow","*":"deny"}})",
       R"({"ba*h":{"*":"allow","git *":"allow","rm ]*":"deny"},"bash":{"*":"ask","git *":"allow","rm ]*":"deny"},"edit":{"*.md":"allow","*":"deny"}})"},
      {"not a permission value", "[1,2]", R"({"bash":"ask","edit":"ask"})"},
  };
  for (const auto& c : cases) {
    for (const bool schema : {false, true}) {
      SCOPED_TRACE(c.name + (schema ? " with $schema" : ""));
      const std::string head = schema ? std::string("{") + kSchema + "," : "{";
      const std::string permission =
          c.permission.empty() ? "" : R"("permission":)" + c.permission + ",";
      const Config before = parse(head + R"("model":"m",)" + permission + R"("autoupdate":false})");
      const std::string expectedPermission =
          c.permission.empty() ? "" : R"("permission":)" + c.enabled + ",";
      const std::string expected = std::string("{") + kSchema + R"(,"model":"m",)" +
                                   expectedPermission + R"("autoupdate":false)" +
                                   (c.permission.empty() ? R"(,"permission":)" + c.enabled : "") +
                                   "}";

      const Config after = opencoderules::enable(before);
      EXPECT_EQ(compact(after), expected);
      EXPECT_TRUE(opencoderules::enabled(after));
      expectTightenedOnly(before, after);
      EXPECT_EQ(compact(opencoderules::enable(after)), expected)
          << "enabling again changes nothing";

      const Original original = opencoderules::originalOf(before, after, std::nullopt);
      EXPECT_EQ(opencoderules::originalFromJson(toJson(original)), original);
      EXPECT_EQ(compact(opencoderules::disable(after, original)), compact(before));
      // Enabled twice: the second record still gives back the user's rules.
      const Original again = opencoderules::originalOf(after, after, original);
      EXPECT_EQ(compact(opencoderules::disable(after, again)), compact(before));
    }
  }
}

TEST(OpenCodePermissionRulesTest, WithoutARecordDisablingLeavesTheUsersRulesAlone) {
  const Config asks = parse(R"({"permission":{"bash":"ask","edit":{"*":"ask"}}})");
  EXPECT_TRUE(opencoderules::enabled(asks));
  EXPECT_EQ(compact(opencoderules::disable(asks, std::nullopt)), compact(asks));
}

TEST(OpenCodePermissionRulesTest, RulesChangedSinceEnablingGiveBackOnlyWhatIsStillAsWritten) {
  const Config before = parse(R"({"permission":{"bash":"allow"}})");
  const Config after = opencoderules::enable(before);
  const Original original = opencoderules::originalOf(before, after, std::nullopt);

  Config edited = after;
  edited["permission"]["webfetch"] = "deny";
  EXPECT_EQ(compact(opencoderules::disable(edited, original)),
            R"({"permission":{"bash":"allow","webfetch":"deny"}})");

  // The user made "bash" stricter themselves: that stays.
  edited["permission"]["bash"] = "deny";
  EXPECT_EQ(compact(opencoderules::disable(edited, original)),
            R"({"permission":{"bash":"deny","webfetch":"deny"}})");

  // The user's own "$schema" is never taken away.
  Config ownSchema = after;
  ownSchema["$schema"] = "https://example.com/mine.json";
  EXPECT_EQ(compact(opencoderules::disable(ownSchema, original)),
            R"({"$schema":"https://example.com/mine.json","permission":{"bash":"allow"}})");
}

// An earlier record that no longer describes the file is not used: what the file holds now is
// what the user has.
TEST(OpenCodePermissionRulesTest, AStaleRecordIsReplacedOnEnabling) {
  const Config first = parse(R"({"permission":{"bash":"allow"}})");
  const Original stale =
      opencoderules::originalOf(first, opencoderules::enable(first), std::nullopt);
  const Config now = parse(R"({"permission":{"edit":"allow"}})");
  const Config after = opencoderules::enable(now);
  const Original fresh = opencoderules::originalOf(now, after, stale);
  EXPECT_EQ(compact(opencoderules::disable(after, fresh)), compact(now));
}

TEST(OpenCodePermissionRulesTest, RecordsOfAnotherShapeAreRefused) {
  for (const auto* text : {"null", "[]", "{}", R"({"schemaAdded":"yes"})"}) {
    EXPECT_FALSE(opencoderules::originalFromJson(parse(text))) << text;
  }
  EXPECT_EQ(opencoderules::originalFromJson(parse(R"({"schemaAdded":false})")), Original{});
}

TEST(OpenCodePermissionRulesTest, WildcardsMatchAsOpenCodeMatchesThem) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{{"bash", "*", true},
                                         {"bash", "bash", true},
                                         {"bash", "ba?h", true},
                                         {"bash", "b*", true},
                                         {"bash", "edit", false},
                                         {"git", "git *", true},
                                         {"git push", "git *", true},
                                         {"gitk", "git *", false},
                                         {"", "*", true},
                                         {"", "?", false},
                                         {"a*b", "a*b", true},
                                         {"aXXbYYb", "a*b", true},
                                         {"aXXbYYc", "a*b", false}}) {
    EXPECT_EQ(opencoderules::wildcardMatch(c.text, c.pattern), c.matches)
        << c.text << " ~ " << c.pattern;
  }
}

TEST(OpenCodePermissionRulesTest, BackupSuffix) {
  const std::string suffix = opencoderules::backupSuffix(1767225600);
  ASSERT_EQ(suffix.size(), std::string("zembrol-backup-1767225600-").size() + 6);
  EXPECT_TRUE(suffix.starts_with("zembrol-backup-1767225600-")) << suffix;
  EXPECT_EQ(suffix.find_first_not_of("0123456789ABCDEF", suffix.size() - 6), std::string::npos);
}

}  // namespace
}  // namespace zembrol
