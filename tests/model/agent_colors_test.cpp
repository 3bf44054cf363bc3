/*
 * Checks how an agent's colour choice is read from text, written back and turned into a palette,
 * and how a store keeps such choices per provider in user defaults. The first half needs no
 * storage: text goes through fromRawValue, and id() has to give text that reads back as the same
 * choice. The second half puts an AgentColorStore on top of an in-memory defaults object whose
 * write log shows what reached storage. The last test works on a real JSON file and opens it
 * again, because a second store has no cache to answer from.
 */
#include "model/agent_colors.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/user_defaults.h"
#include "support/in_memory_user_defaults.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using Kind = AgentColorChoice::Kind;
using testing::InMemoryUserDefaults;

// The thread test indexes this list by thread number, so it needs at least as many entries as that
// test has threads.
constexpr AgentProvider kProviders[] = {AgentProvider::claudeCode, AgentProvider::codex,
                                        AgentProvider::openCode, AgentProvider::chatGPT};

// Derived channels are products with fractions such as 0.78, so they are compared with a tiny
// tolerance. Opacity is compared exactly, because deriving a colour must leave it fully opaque.
void expectColor(const RGBColor& actual, double r, double g, double b) {
  EXPECT_NEAR(actual.red, r, 1e-9);
  EXPECT_NEAR(actual.green, g, 1e-9);
  EXPECT_NEAR(actual.blue, b, 1e-9);
  EXPECT_EQ(actual.opacity, 1);
}

// --- AgentColorChoice
// ------------------------------------------------------------------------------

struct ParseCase {
  // No value stands for an absent entry, which has to parse just like unreadable text.
  std::optional<std::string_view> raw;
  AgentColorChoice expected;
};

TEST(AgentColorChoiceTest, ParsesStoredTextAndFallsBackToIcon) {
  // Matching is exact, so case and stray spaces count. What follows "custom:" has to be six
  // characters long: 000FF88 has seven and fails although its value would fit. A sign may take one
  // of the six places, so +0FF88 leaves the digits 0FF88 and -00000 is still zero, but -00001 is
  // negative and falls back to icon.
  const ParseCase cases[] = {
      {std::nullopt, Kind::icon},
      {"", Kind::icon},
      {"icon", Kind::icon},
      {"brightOrange", Kind::brightOrange},
      {"brightBlue", Kind::brightBlue},
      {"violet", Kind::violet},
      {"mint", Kind::mint},
      {"pink", Kind::pink},
      {"Violet", Kind::icon},
      {"MINT", Kind::icon},
      {"brightorange", Kind::icon},
      {" mint", Kind::icon},
      {"mint ", Kind::icon},
      {"custom", Kind::icon},
      {"custom:00FF88", AgentColorChoice::custom(0x00FF88)},
      {"custom:00ff88", AgentColorChoice::custom(0x00FF88)},
      {"custom:aBcDeF", AgentColorChoice::custom(0xABCDEF)},
      {"custom:000000", AgentColorChoice::custom(0)},
      {"custom:", Kind::icon},
      {"custom:0FF88", Kind::icon},
      {"custom:000FF88", Kind::icon},
      {"custom:00FG88", Kind::icon},
      {"custom:0xFF88", Kind::icon},
      {"custom: 0FF88", Kind::icon},
      {"custom:00FF8 ", Kind::icon},
      {"Custom:00FF88", Kind::icon},
      {"custom:+0FF88", AgentColorChoice::custom(0x0FF88)},
      {"custom:-00000", AgentColorChoice::custom(0)},
      {"custom:-00001", Kind::icon},
      {"custom:+-0001", Kind::icon},
      {"custom:1000000", Kind::icon},
      {"custom:FFFFFFFF", Kind::icon},
      {"custom:100000000", Kind::icon},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(AgentColorChoice::fromRawValue(c.raw), c.expected) << c.raw.value_or("<none>");
  }
}

TEST(AgentColorChoiceTest, TextFormRoundTripsAndCustomIsWrittenInUpperCase) {
  for (const AgentColorChoice& preset : AgentColorChoice::presets()) {
    // The ids are not spelled out here: whatever text a preset gives, the parser has to map it
    // back to that preset.
    EXPECT_EQ(AgentColorChoice::fromRawValue(preset.id()), preset) << preset.id();
  }
  EXPECT_EQ(AgentColorChoice::custom(0x00FF88).id(), "custom:00FF88");
  EXPECT_EQ(AgentColorChoice::fromRawValue("custom:00ff88").id(), "custom:00FF88");
  // Six digits are the minimum width, filled with leading zeros. Without them 0x5 would be written
  // as one digit, which the parser refuses as too short.
  EXPECT_EQ(AgentColorChoice::custom(0x5).id(), "custom:000005");
  EXPECT_EQ(AgentColorChoice::fromRawValue(AgentColorChoice::custom(0xABCDEF).id()),
            AgentColorChoice::custom(0xABCDEF));
  // Values above 0xFFFFFF need more digits and so do not read back.
  EXPECT_EQ(AgentColorChoice::custom(0x1000000).id(), "custom:1000000");
  // Eight digits break the parser's six-character rule, so the text written for this value reads
  // back as the default choice, icon.
  EXPECT_EQ(AgentColorChoice::custom(0xFFFFFFFF).id(), "custom:FFFFFFFF");
  EXPECT_EQ(AgentColorChoice::fromRawValue(AgentColorChoice::custom(0xFFFFFFFF).id()),
            AgentColorChoice());
}

TEST(AgentColorChoiceTest, PresetsInParsingOrder) {
  // The comparison is by position, so a moved, added or missing preset fails here.
  const std::vector<Kind> expected{Kind::icon,   Kind::brightOrange, Kind::brightBlue,
                                   Kind::violet, Kind::mint,         Kind::pink};
  std::vector<Kind> kinds;
  for (const AgentColorChoice& preset : AgentColorChoice::presets()) kinds.push_back(preset.kind());
  EXPECT_EQ(kinds, expected);
}

TEST(AgentColorChoiceTest, EqualityAndHashFollowCaseAndCustomValue) {
  EXPECT_EQ(AgentColorChoice::custom(1), AgentColorChoice::custom(1));
  EXPECT_NE(AgentColorChoice::custom(1), AgentColorChoice::custom(2));
  // Zero is a real custom colour, black, and must not be taken for having no colour at all.
  EXPECT_NE(AgentColorChoice::custom(0), AgentColorChoice(Kind::icon));
  EXPECT_EQ(AgentColorChoice(Kind::mint, 42), AgentColorChoice(Kind::mint))
      << "only custom carries a value";
  // Five elements go in and three stay: custom 1, custom 2 and mint. This needs equality and hash
  // to agree, since two equal choices with different hashes could both end up in the set.
  const std::unordered_set<AgentColorChoice> set{
      AgentColorChoice::custom(1), AgentColorChoice::custom(1), AgentColorChoice::custom(2),
      Kind::mint, Kind::mint};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(std::hash<AgentColorChoice>()(AgentColorChoice::custom(7)),
            std::hash<AgentColorChoice>()(AgentColorChoice::custom(7)));
}

TEST(AgentColorChoiceTest, TitlesAndSwatches) {
  struct Row {
    AgentColorChoice choice;
    const char* title;
    RGBColor swatch;
  };
  const Row rows[] = {
      {Kind::icon, "Icon color", {140, 138, 133}},
      {Kind::brightOrange, "Bright orange", {255, 133, 51}},
      {Kind::brightBlue, "Bright blue", {97, 171, 245}},
      {Kind::violet, "Violet", {184, 138, 250}},
      {Kind::mint, "Mint", {94, 199, 138}},
      {Kind::pink, "Pink", {242, 123, 180}},
      {AgentColorChoice::custom(0x123456), "Custom", {0x12, 0x34, 0x56}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.choice.title(), row.title);
    // palette() gives a single colour, the swatch, while resolvedPalette() gives the whole set. A
    // custom swatch is the number split into bytes, so 0x123456 becomes 0x12, 0x34 and 0x56.
    EXPECT_EQ(row.choice.palette(), row.swatch) << row.title;
  }
}

// The icon choice depends on the provider: Codex and ChatGPT share one icon palette, and
// openCode's equals the violet preset. The mint, violet and custom choices in the loop give the
// same palette for all four providers.
TEST(AgentColorChoiceTest, ResolvedPaletteUsesTheProvidersIconForIcon) {
  EXPECT_EQ(AgentColorChoice().resolvedPalette(AgentProvider::claudeCode),
            colors::claudeIconPalette);
  EXPECT_EQ(AgentColorChoice().resolvedPalette(AgentProvider::codex), colors::openAIIconPalette);
  EXPECT_EQ(AgentColorChoice().resolvedPalette(AgentProvider::chatGPT), colors::openAIIconPalette);
  EXPECT_EQ(AgentColorChoice().resolvedPalette(AgentProvider::openCode), colors::violetPalette);
  for (AgentProvider provider : kProviders) {
    EXPECT_EQ(AgentColorChoice(Kind::mint).resolvedPalette(provider), colors::mintPalette);
    EXPECT_EQ(AgentColorChoice(Kind::violet).resolvedPalette(provider), colors::violetPalette);
    EXPECT_EQ(AgentColorChoice::custom(0x00FF00).resolvedPalette(provider),
              AgentColorChoice::customPalette(0x00FF00));
    // palette() is not told the provider, so for icon it cannot look up that provider's colours
    // and gives the first neutral one instead.
    EXPECT_EQ(AgentColorChoice().palette(), colors::neutralPalette[0]) << "swatch of icon";
  }
  // The fourth number is the opacity, so this red is slightly see-through.
  EXPECT_EQ(colors::vividRed, (RGBColor{235, 40, 32, 0.94}));
  EXPECT_EQ(colors::nearBlack, (RGBColor{11, 10, 9, 1}));
}

struct CustomPaletteCase {
  const char* name;
  std::uint32_t rgb;
  RGBColor deep;
  RGBColor light;
};

// Deep multiplies each channel by 1 - t, where t starts at 0.22 and grows by 0.04 per try until
// the contrast is enough. White stops at t = 0.38, giving 255 * 0.62 = 158.1. Light moves each
// channel 40 percent of the way to 255: 0x88 is 136, so it becomes 136 + 0.4 * 119 = 183.6.
TEST(AgentColorChoiceTest, CustomPaletteFindsTheDeepColourByContrast) {
  const CustomPaletteCase cases[] = {
      // Stops at the first try, t = 0.22.
      {"black", 0x000000, {0, 0, 0}, {102, 102, 102}},
      // Fifth try, t = 0.38.
      {"white", 0xFFFFFF, {158.1, 158.1, 158.1}, {255, 255, 255}},
      // Third try, t = 0.30.
      {"green", 0x00FF00, {0, 178.5, 0}, {102, 255, 102}},
      {"mint green", 0x00FF88, {0, 178.5, 95.2}, {102, 255, 183.6}},
      // Dark enough already: the first try, t = 0.22.
      {"navy", 0x000080, {0, 0, 128 * 0.78}, {102, 102, 178.8}},
  };
  for (const CustomPaletteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ColorPalette palette = AgentColorChoice::customPalette(c.rgb);
    // Red is shifted down but not masked, so the colours in the table have to stay within
    // 0xFFFFFF.
    const RGBColor base{static_cast<double>(c.rgb >> 16), static_cast<double>((c.rgb >> 8) & 0xFF),
                        static_cast<double>(c.rgb & 0xFF)};
    // The first three entries are the base colour itself. They are not scaled, so an exact
    // comparison works.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(palette[i], base) << i;
    expectColor(palette[kPaletteDeepIndex], c.deep.red, c.deep.green, c.deep.blue);
    expectColor(palette[kPaletteLightIndex], c.light.red, c.light.green, c.light.blue);
  }
}

// The top byte of 0xFF00FF00 has to be dropped, leaving 0x00FF00. If it leaked into red, the two
// palettes would differ.
TEST(AgentColorChoiceTest, CustomPaletteIgnoresBitsAboveTheColour) {
  EXPECT_EQ(AgentColorChoice::customPalette(0xFF00FF00), AgentColorChoice::customPalette(0x00FF00));
}

// --- AgentColorStore
// -------------------------------------------------------------------------------

TEST(AgentColorStoreTest, NothingStoredMeansIconAndTheIconPalette) {
  InMemoryUserDefaults defaults;
  AgentColorStore store(defaults);
  for (AgentProvider provider : kProviders) {
    EXPECT_EQ(store.choice(provider), AgentColorChoice()) << rawValue(provider);
    EXPECT_EQ(store.choice(provider).resolvedPalette(provider), iconPalette(provider));
  }
  // An absent entry already means icon, so a read has no default to store.
  EXPECT_TRUE(defaults.writes().empty()) << "reading writes nothing";
  EXPECT_EQ(store.revision(), 0);
}

// These texts name entries in saved settings: changing one would leave the choices stored under
// the old key unread.
TEST(AgentColorStoreTest, KeysAreThreeAndChatGptUsesCodex) {
  EXPECT_EQ(agentColorDefaultsKey(AgentProvider::claudeCode), "appearance.agentColor.claudeCode");
  EXPECT_EQ(agentColorDefaultsKey(AgentProvider::codex), "appearance.agentColor.codex");
  EXPECT_EQ(agentColorDefaultsKey(AgentProvider::openCode), "appearance.agentColor.openCode");
  EXPECT_EQ(agentColorDefaultsKey(AgentProvider::chatGPT), "appearance.agentColor.codex");
}

TEST(AgentColorStoreTest, ReadsStoredEntriesAndAnythingElseAsIcon) {
  struct Row {
    DefaultsValue stored;
    AgentColorChoice expected;
  };
  // A number, a boolean and raw bytes are not text, so they give icon, even where the bytes spell
  // mint.
  const Row rows[] = {
      {std::string("violet"), Kind::violet},
      {std::string("Violet"), Kind::icon},
      {std::string("custom:00ff88"), AgentColorChoice::custom(0x00FF88)},
      {std::string("custom:0FF88"), Kind::icon},
      {std::int64_t{5}, Kind::icon},
      {true, Kind::icon},
      {DefaultsData{'m', 'i', 'n', 't'}, Kind::icon},
  };
  for (const Row& row : rows) {
    // Each row needs a store of its own, because a store keeps what it has read and would hide the
    // next row's value.
    InMemoryUserDefaults defaults({{"appearance.agentColor.openCode", row.stored}});
    AgentColorStore store(defaults);
    EXPECT_EQ(store.choice(AgentProvider::openCode), row.expected) << row.expected.id();
  }
}

TEST(AgentColorStoreTest, SettingIconRemovesTheEntryAndOthersWriteTheirTextForm) {
  InMemoryUserDefaults defaults({{"appearance.agentColor.claudeCode", std::string("pink")}});
  AgentColorStore store(defaults);
  store.set(Kind::mint, AgentProvider::claudeCode);
  EXPECT_EQ(defaults.value("appearance.agentColor.claudeCode"), DefaultsValue(std::string("mint")));
  // Icon is kept as the absence of an entry, so choosing it has to delete the old text and not
  // write the word icon.
  store.set(Kind::icon, AgentProvider::claudeCode);
  EXPECT_EQ(defaults.value("appearance.agentColor.claudeCode"), DefaultsValue());
  EXPECT_EQ(store.choice(AgentProvider::claudeCode), AgentColorChoice());

  // The log shows the removal as an empty value. The pink entry is missing because it was there
  // from the start and not written by the store.
  const std::vector<std::pair<std::string, DefaultsValue>> expected{
      {"appearance.agentColor.claudeCode", std::string("mint")},
      {"appearance.agentColor.claudeCode", std::monostate{}},
  };
  EXPECT_EQ(defaults.writes(), expected);
}

TEST(AgentColorStoreTest, LowerCaseCustomIsWrittenBackInUpperCase) {
  InMemoryUserDefaults defaults({{"appearance.agentColor.codex", std::string("custom:00ff88")}});
  AgentColorStore store(defaults);
  const AgentColorChoice read = store.choice(AgentProvider::codex);
  EXPECT_EQ(read, AgentColorChoice::custom(0x00FF88));
  // Setting the choice just read replaces the stored text with the form id() gives, so the
  // spelling changes while the colour stays the same.
  store.set(read, AgentProvider::codex);
  EXPECT_EQ(defaults.value("appearance.agentColor.codex"),
            DefaultsValue(std::string("custom:00FF88")));
}

TEST(AgentColorStoreTest, ChatGptAndCodexShareOneChoice) {
  InMemoryUserDefaults defaults;
  AgentColorStore store(defaults);
  store.set(Kind::pink, AgentProvider::chatGPT);
  EXPECT_EQ(store.choice(AgentProvider::codex), AgentColorChoice(Kind::pink));
  store.set(AgentColorChoice::custom(0x112233), AgentProvider::codex);
  EXPECT_EQ(store.choice(AgentProvider::chatGPT), AgentColorChoice::custom(0x112233));
  EXPECT_EQ(store.choice(AgentProvider::claudeCode), AgentColorChoice());
  // One entry serves both providers, so the later set through codex replaced the pink chosen
  // through ChatGPT.
  EXPECT_EQ(defaults.values(), (std::map<std::string, DefaultsValue>{
                                   {"appearance.agentColor.codex", std::string("custom:112233")}}));

  // A fresh store (the next launch) finds the shared entry for both.
  AgentColorStore next(defaults);
  EXPECT_EQ(next.choice(AgentProvider::chatGPT), AgentColorChoice::custom(0x112233));
}

TEST(AgentColorStoreTest, RevisionRisesByOnePerSetAndOnlyTheDefaultsAreWritten) {
  InMemoryUserDefaults defaults;
  AgentColorStore store(defaults);

  store.set(Kind::mint, AgentProvider::openCode);
  EXPECT_EQ(store.revision(), 1);
  store.set(Kind::mint, AgentProvider::openCode);
  EXPECT_EQ(store.revision(), 2) << "the same choice again still counts";
  // Nothing is stored under this key, yet setting icon still raises the revision and still reaches
  // the defaults as a write.
  store.set(Kind::icon, AgentProvider::chatGPT);
  EXPECT_EQ(store.revision(), 3);
  store.choice(AgentProvider::openCode);
  EXPECT_EQ(store.revision(), 3) << "reading does not count";

  std::vector<std::string> written;
  for (const auto& [key, value] : defaults.writes()) written.push_back(key);
  // The repeated mint appears twice: an unchanged value is written again and not skipped.
  EXPECT_EQ(written, (std::vector<std::string>{"appearance.agentColor.openCode",
                                               "appearance.agentColor.openCode",
                                               "appearance.agentColor.codex"}));
}

TEST(AgentColorStoreTest, EachKeyIsReadOnceAndThenServedFromTheCache) {
  InMemoryUserDefaults defaults({{"appearance.agentColor.codex", std::string("mint")}});
  AgentColorStore store(defaults);
  // This change comes after the store was built, so seeing pink below shows that the constructor
  // does not read ahead.
  defaults.setBehindTheStoresBack("appearance.agentColor.openCode", std::string("pink"));
  EXPECT_EQ(store.choice(AgentProvider::openCode), AgentColorChoice(Kind::pink))
      << "not yet read: the outside change is seen";
  EXPECT_EQ(store.choice(AgentProvider::codex), AgentColorChoice(Kind::mint));
  // ChatGPT has not been asked for yet, but its key was read for codex. Getting mint and not
  // violet shows that the cache goes by key, not by provider.
  defaults.setBehindTheStoresBack("appearance.agentColor.codex", std::string("violet"));
  EXPECT_EQ(store.choice(AgentProvider::chatGPT), AgentColorChoice(Kind::mint))
      << "already read: the cache answers";
}

TEST(AgentColorStoreTest, RevisionCountsSetsFromManyThreads) {
  InMemoryUserDefaults defaults;
  AgentColorStore store(defaults);
  constexpr int kThreads = 4;
  constexpr int kSetsEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop variable moves on while the threads
    // run.
    threads.emplace_back([&, t] {
      // The list holds both codex and ChatGPT, so two of the four threads compete for one entry
      // while the others use their own.
      const AgentProvider provider = kProviders[t];
      for (int i = 0; i < kSetsEach; ++i) {
        store.set(AgentColorChoice::custom(static_cast<std::uint32_t>(i)), provider);
        store.choice(provider);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A lost increment would leave fewer than 4 * 200 = 800. The threads are joined first, so the
  // count is final.
  EXPECT_EQ(store.revision(), kThreads * kSetsEach);
  EXPECT_EQ(defaults.writes().size(), static_cast<std::size_t>(kThreads * kSetsEach));
}

TEST(AgentColorStoreTest, ChoicesPersistInTheDefaultsFile) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "defaults.json").string();
  {
    // The inner scope ends this store and its defaults before the file is read, with the store
    // going first because it was declared last.
    JsonFileUserDefaults defaults(path);
    AgentColorStore store(defaults);
    store.set(AgentColorChoice::custom(0x00FF88), AgentProvider::chatGPT);
    store.set(Kind::brightBlue, AgentProvider::claudeCode);
    store.set(Kind::icon, AgentProvider::openCode);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // openCode has no entry because icon is stored by absence, and the colour set through ChatGPT
  // sits under the codex key.
  EXPECT_EQ(nlohmann::json::parse(text.str()),
            (nlohmann::json{{"appearance.agentColor.codex", "custom:00FF88"},
                            {"appearance.agentColor.claudeCode", "brightBlue"}}));

  JsonFileUserDefaults reopened(path);
  AgentColorStore store(reopened);
  EXPECT_EQ(store.choice(AgentProvider::codex), AgentColorChoice::custom(0x00FF88));
  EXPECT_EQ(store.choice(AgentProvider::claudeCode), AgentColorChoice(Kind::brightBlue));
  EXPECT_EQ(store.choice(AgentProvider::openCode), AgentColorChoice());
}

}  // namespace
}  // namespace zembrol
