// OpenCode's two ask rules on parsed configurations: what enabling adds, what disabling takes
// away, what the check reads, and that the user's own rules and key order are kept.

#include "integration/opencode_permission_rules.h"

#include <gtest/gtest.h>

namespace zembrol {
namespace {

using opencoderules::Config;

Config parse(const std::string& text) { return Config::parse(text); }
std::string compact(const Config& config) { return config.dump(); }

constexpr const char* kSchema = R"("$schema":"https://opencode.ai/config.json")";

TEST(OpenCodePermissionRulesTest, EnableDisableAndCheckAgree) {
  struct Case {
    std::string name;
    std::string before;
    bool enabledBefore;
    std::string afterEnable;   // compact, key order as written
    std::string afterDisable;  // disable() applied to `before`
  };
  const std::string s = kSchema;
  const std::vector<Case> cases = {
      {"empty", "{}", false, "{" + s + R"(,"permission":{"bash":"ask","edit":"ask"}})", "{}"},
      {"schema kept", R"({"$schema":"mine","model":"m"})", false,
       R"({"$schema":"mine","model":"m","permission":{"bash":"ask","edit":"ask"}})",
       R"({"$schema":"mine","model":"m"})"},
      {"already enabled", R"({"permission":{"bash":"ask","edit":"ask"}})", true,
       "{" + s + R"(,"permission":{"bash":"ask","edit":"ask"}})", "{}"},
      {"only edit", R"({"permission":{"edit":"ask","read":"allow"}})", false,
       "{" + s + R"(,"permission":{"bash":"ask","edit":"ask","read":"allow"}})",
       R"({"permission":{"read":"allow"}})"},
      {"user rules keep the last word", R"({"permission":{"webfetch":"deny","*":"allow"}})", false,
       "{" + s + R"(,"permission":{"bash":"ask","edit":"ask","webfetch":"deny","*":"allow"}})",
       R"({"permission":{"webfetch":"deny","*":"allow"}})"},
      {"patterns kept, catch-all in front",
       R"({"permission":{"bash":{"git *":"allow","rm *":"deny"},"edit":"allow"}})", false,
       "{" + s +
           R"(,"permission":{"bash":{"*":"ask","git *":"allow","rm *":"deny"},"edit":"ask"}})",
       R"({"permission":{"bash":{"git *":"allow","rm *":"deny"},"edit":"allow"}})"},
      {"catch-all pattern changed in place", R"({"permission":{"bash":{"ls":"allow","*":"deny"}}})",
       false, "{" + s + R"(,"permission":{"edit":"ask","bash":{"ls":"allow","*":"ask"}}})",
       R"({"permission":{"bash":{"ls":"allow","*":"deny"}}})"},
      {"catch-all pattern counts",
       R"({"permission":{"bash":{"*":"ask","ls":"allow"},"edit":"ask"}})", true,
       "{" + s + R"(,"permission":{"bash":{"*":"ask","ls":"allow"},"edit":"ask"}})",
       R"({"permission":{"bash":{"ls":"allow"}}})"},
      {"one action for all tools", R"({"permission":"allow"})", false,
       "{" + s + R"(,"permission":{"bash":"ask","edit":"ask","*":"allow"}})",
       R"({"permission":"allow"})"},
      {"not a permission value", R"({"permission":[1,2]})", false,
       "{" + s + R"(,"permission":{"bash":"ask","edit":"ask"}})", "{}"},
      {"other members untouched",
       R"({"provider":{"x":{"options":{"apiKey":"sk-secret"}}},"permissions":[{"a":1}],"z":1})",
       false,
       "{" + s +
           R"(,"provider":{"x":{"options":{"apiKey":"sk-secret"}}},"permissions":[{"a":1}],"z":1,"permission":{"bash":"ask","edit":"ask"}})",
       R"({"provider":{"x":{"options":{"apiKey":"sk-secret"}}},"permissions":[{"a":1}],"z":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config before = parse(c.before);
    EXPECT_EQ(opencoderules::enabled(before), c.enabledBefore);
    const Config enabled = opencoderules::enable(before);
    EXPECT_EQ(compact(enabled), c.afterEnable);
    EXPECT_TRUE(opencoderules::enabled(enabled));
    EXPECT_EQ(compact(opencoderules::enable(enabled)), c.afterEnable) << "enabling is idempotent";
    EXPECT_EQ(compact(opencoderules::disable(before)), c.afterDisable);
    EXPECT_FALSE(opencoderules::enabled(opencoderules::disable(enabled)));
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
