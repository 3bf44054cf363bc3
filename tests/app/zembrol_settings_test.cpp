/*
 * Checks how settings are read from a defaults store, written back to it and announced to
 * observers, and how agent colours and alert sounds resolve. The fixture's tests build a
 * ZembrolSettings over an in-memory store that it shares with an AgentColorStore, then compare its
 * getters with the store's raw values and its record of writes. Stored values are planted before
 * the settings object is built, and a second object built on the same store plays the next start
 * of the program. The sound tests need no settings: they map names and risks directly and point a
 * SoundLibrary at a folder.
 */
#include "shell/zembrol_settings.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "support/in_memory_user_defaults.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using Setting = ZembrolSettings::Setting;
using testing::InMemoryUserDefaults;

// GoogleTest makes a new fixture for each test, so no stored value leaks from one test to the
// next. The settings object is left to the test body, which can then plant values or pass a change
// handler first.
class ZembrolSettingsTest : public ::testing::Test {
 protected:
  InMemoryUserDefaults defaults;
  // Built from defaults, so it must stay declared after it: members are initialised in declaration
  // order and destroyed in reverse.
  AgentColorStore colors{defaults};
};

TEST_F(ZembrolSettingsTest, EmptyDefaultsGiveTheDefaultValuesAndWriteNothing) {
  ZembrolSettings settings(defaults, colors);
  EXPECT_FALSE(settings.pairIPhoneViaICloud());
  EXPECT_TRUE(settings.showExternalDisplayPill());
  EXPECT_EQ(settings.externalDisplayPillScale(), 1.0);
  EXPECT_EQ(settings.glowIntensity(), 0.72);
  EXPECT_EQ(settings.glowThickness(), 1.0);
  EXPECT_FALSE(settings.setupCompleted());
  EXPECT_TRUE(settings.observeCodexSessions());
  EXPECT_FALSE(settings.glowForPlainChats());
  EXPECT_TRUE(settings.glowEnabled());
  EXPECT_EQ(settings.animationIntensity(), 0.75);
  EXPECT_FALSE(settings.compactMode());
  EXPECT_TRUE(settings.statusAnimations());
  EXPECT_TRUE(settings.completionNotifications());
  EXPECT_EQ(settings.completionMinimumSeconds(), 30.0);
  EXPECT_FALSE(settings.remoteApprovalEnabled());
  EXPECT_EQ(settings.remoteEscalationSeconds(), 30.0);
  EXPECT_EQ(settings.relayURLString(), ZembrolSettings::kDefaultRelayURL);
  EXPECT_TRUE(settings.completionSound());
  EXPECT_TRUE(settings.errorNotifications());
  EXPECT_TRUE(settings.soundsEnabled());
  EXPECT_EQ(settings.requestSound(), AgentSound::morse);
  EXPECT_EQ(settings.criticalSound(), AgentSound::basso);
  EXPECT_EQ(settings.finishedSound(), AgentSound::blow);
  EXPECT_EQ(settings.approvalPopupMode(), ApprovalPopupMode::automaticallyShow);
  EXPECT_EQ(settings.queueLayoutMode(), QueueLayoutMode::columns);
  EXPECT_TRUE(settings.builtInDisplayOnly());
  EXPECT_TRUE(settings.compactSessionIndicators());
  EXPECT_TRUE(settings.showRequestPreview());
  EXPECT_EQ(settings.contourInsetCalibration(), 0.0);
  EXPECT_EQ(settings.cornerRadiusCalibration(), 0.0);
  EXPECT_EQ(settings.agentColorRevision(), 0);
  // Reading must not store the defaults: once written, a default could no longer be told from a
  // value the user chose.
  EXPECT_TRUE(defaults.writes().empty());
  // The default relay is itself a usable address.
  ASSERT_TRUE(settings.relayURL());
  EXPECT_EQ(settings.relayURL()->host().toStdString(), "relay.zembrol.invalid");
}

TEST_F(ZembrolSettingsTest, StoredValuesAreReadThroughTheDefaultsConversions) {
  // Planted values do not count as writes, which is why writes() can still be expected empty at
  // the end of this part.
  defaults.setBehindTheStoresBack("appearance.externalDisplayPillScale", 2.0);
  defaults.setBehindTheStoresBack("notifications.sound.request", std::string("Morse"));
  defaults.setBehindTheStoresBack("notifications.sound.finished", std::string("tink"));
  defaults.setBehindTheStoresBack("notifications.approvalPopupMode", std::string("manualOnly"));
  defaults.setBehindTheStoresBack("appearance.queueLayoutMode", std::string("singleCard"));
  // A text under a Boolean key reads as the defaults read it, not as the default.
  defaults.setBehindTheStoresBack("appearance.glowEnabled", std::string("NO"));
  defaults.setBehindTheStoresBack("setup.completed", std::string("YES"));
  // An integer under a key that is read as a double is converted, so 1 comes back as 1.0 instead
  // of falling back to 0.72.
  defaults.setBehindTheStoresBack("appearance.glowIntensity", std::int64_t{1});
  ZembrolSettings settings(defaults, colors);
  // The scale is limited to 0.75 up to 1.5 when it is read: the stored 2.0 gives 1.5 here, and 0.5
  // gives 0.75 in the second store below.
  EXPECT_EQ(settings.externalDisplayPillScale(), 1.5);
  EXPECT_EQ(settings.requestSound(), AgentSound::morse);  // "Morse" names no sound
  EXPECT_EQ(settings.finishedSound(), AgentSound::tink);
  EXPECT_EQ(settings.approvalPopupMode(), ApprovalPopupMode::manualOnly);
  EXPECT_EQ(settings.queueLayoutMode(), QueueLayoutMode::singleCard);
  EXPECT_FALSE(settings.glowEnabled());
  EXPECT_TRUE(settings.setupCompleted());
  EXPECT_EQ(settings.glowIntensity(), 1.0);
  EXPECT_TRUE(defaults.writes().empty());

  // A separate store with its own colour store, so the values planted above cannot hide a
  // fallback. Texts that name no mode give the default mode, not an error.
  InMemoryUserDefaults other;
  other.setBehindTheStoresBack("appearance.externalDisplayPillScale", 0.5);
  other.setBehindTheStoresBack("notifications.approvalPopupMode", std::string("sometimes"));
  other.setBehindTheStoresBack("appearance.queueLayoutMode", std::string("columns?"));
  AgentColorStore otherColors(other);
  ZembrolSettings second(other, otherColors);
  EXPECT_EQ(second.externalDisplayPillScale(), 0.75);
  EXPECT_EQ(second.approvalPopupMode(), ApprovalPopupMode::automaticallyShow);
  EXPECT_EQ(second.queueLayoutMode(), QueueLayoutMode::columns);
}

TEST_F(ZembrolSettingsTest, EveryAssignmentWritesItsKeyButOnlyChangesNotifyObservers) {
  int handled = 0;
  // The handler runs on each assignment, changed or not, while the two signals are emitted only
  // when the value differs. The counts below keep these two paths apart.
  ZembrolSettings settings(defaults, colors, [&] { ++handled; });
  QSignalSpy before(&settings, &ZembrolSettings::aboutToChange);
  QSignalSpy after(&settings, &ZembrolSettings::changed);

  settings.setGlowIntensity(0.72);  // unchanged
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(after.count(), 0);
  // std::get also checks the stored type: it throws if the key holds anything other than a double.
  EXPECT_EQ(std::get<double>(defaults.value("appearance.glowIntensity")), 0.72);

  settings.setExternalDisplayPillScale(2.0);  // kept as written until the next start
  EXPECT_EQ(settings.externalDisplayPillScale(), 2.0);
  EXPECT_EQ(std::get<double>(defaults.value("appearance.externalDisplayPillScale")), 2.0);
  EXPECT_EQ(handled, 2);
  // Still one after two assignments, as the unchanged glow intensity emitted nothing. These are
  // ASSERTs because at(0) below needs a recorded emission.
  ASSERT_EQ(before.count(), 1);
  ASSERT_EQ(after.count(), 1);
  EXPECT_EQ(after.at(0).at(0).value<Setting>(), Setting::externalDisplayPillScale);

  // Stored forms: sounds and modes as their raw texts, the relay text untouched.
  settings.setCriticalSound(AgentSound::codex);
  settings.setApprovalPopupMode(ApprovalPopupMode::notifyOnly);
  settings.setRelayURLString("  https://relay.example.test\n");
  settings.setSetupCompleted(true);
  EXPECT_EQ(std::get<std::string>(defaults.value("notifications.sound.critical")), "codex");
  EXPECT_EQ(std::get<std::string>(defaults.value("notifications.approvalPopupMode")), "notifyOnly");
  EXPECT_EQ(std::get<std::string>(defaults.value("remote.relayURL")),
            "  https://relay.example.test\n");
  EXPECT_EQ(std::get<bool>(defaults.value("setup.completed")), true);
  EXPECT_EQ(settings.sound(AgentSoundEvent::critical), AgentSound::codex);
  EXPECT_EQ(settings.sound(AgentSoundEvent::request), AgentSound::morse);
  // One for the unchanged intensity, one for the scale and four for the sound, the mode, the relay
  // text and the setup flag: 1 + 1 + 4 = 6.
  EXPECT_EQ(handled, 6);

  // What was written is what the next start reads.
  ZembrolSettings reread(defaults, colors);
  EXPECT_EQ(reread.criticalSound(), AgentSound::codex);
  EXPECT_EQ(reread.approvalPopupMode(), ApprovalPopupMode::notifyOnly);
  // The setter stored 2.0 unlimited; the limit applies on reading, so the new object sees 1.5
  // while the old one still returns 2.0.
  EXPECT_EQ(reread.externalDisplayPillScale(), 1.5);
  EXPECT_TRUE(reread.setupCompleted());
}

TEST_F(ZembrolSettingsTest, RelayURLIsOnlyAnHttpsAddressWithAHost) {
  struct Case {
    std::string text;
    // No value means that relayURL() must refuse the text.
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"https://relay.example.test", "https://relay.example.test"},
      {"  https://h\n", "https://h"},
      {"http://relay.example.test", std::nullopt},
      {"HTTPS://h", "https://h"},
      {"https://", std::nullopt},
      {"https:relay", std::nullopt},
      {"not a url at all", std::nullopt},
      {"", std::nullopt},
  };
  ZembrolSettings settings(defaults, colors);
  for (const Case& c : cases) {
    // One settings object takes all the texts in turn, so relayURL() has to follow the current
    // text and not one remembered from construction.
    settings.setRelayURLString(c.text);
    const auto url = settings.relayURL();
    EXPECT_EQ(url ? std::optional(url->toString().toStdString()) : std::nullopt, c.url)
        << "'" << c.text << "'";
    EXPECT_EQ(settings.relayURLString(), c.text);
  }
}

TEST(ZembrolSettingsRelayAddress, ARefusedAddressSaysWhy) {
  struct Case {
    std::string text;
    std::optional<std::string> mentions;  // a piece of the reason; none: accepted
  };
  const Case cases[] = {
      {"https://relay.example.com", std::nullopt},
      {"HTTPS://Relay.Example.com/r", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"relay.example.com", "https://relay.example.com"},
      {"http://relay.example.com", "only over https"},
      {"HTTP://relay.example.com", "only over https"},
      {"ftp://relay.example.com", "only over https"},
      {"https://", "names no server"},
      {"https:relay", "not a full address"},
      {"not a url at all", "not a full address"},
  };
  for (const Case& c : cases) {
    const auto problem = ZembrolSettings::relayAddressProblem(c.text);
    if (!c.mentions) {
      EXPECT_EQ(problem, std::nullopt) << "'" << c.text << "'";
    } else {
      ASSERT_TRUE(problem) << "'" << c.text << "'";
      EXPECT_NE(problem->find(*c.mentions), std::string::npos) << *problem;
    }
  }
}

TEST_F(ZembrolSettingsTest, ColourChangesRaiseTheRevisionOncePerOperation) {
  int handled = 0;
  ZembrolSettings settings(defaults, colors, [&] { ++handled; });
  QSignalSpy changed(&settings, &ZembrolSettings::agentColorsChanged);

  EXPECT_EQ(settings.palette(AgentProvider::claudeCode), colors::claudeIconPalette);
  settings.setColorChoice(AgentColorChoice(AgentColorChoice::Kind::mint), AgentProvider::chatGPT);
  // The revision started at 0, and reading a palette leaves it alone; only the colour operations
  // below raise it.
  EXPECT_EQ(settings.agentColorRevision(), 1);
  // ChatGPT and Codex share one stored choice.
  EXPECT_EQ(settings.palette(AgentProvider::codex), colors::mintPalette);
  EXPECT_EQ(settings.primaryColor(AgentProvider::codex), colors::mintPalette[0]);

  settings.setColorChoice(AgentColorChoice::custom(0x336699), AgentProvider::openCode);
  EXPECT_EQ(settings.palette(AgentProvider::openCode), AgentColorChoice::customPalette(0x336699));
  EXPECT_EQ(settings.agentColorRevision(), 2);

  settings.resetColorsToIcons();
  // The reset undoes two stored choices, the one shared by ChatGPT and Codex and the one for
  // openCode, yet it counts as one operation: 2 becomes 3, with one signal and one handler call.
  EXPECT_EQ(settings.agentColorRevision(), 3);
  EXPECT_EQ(settings.palette(AgentProvider::codex), colors::openAIIconPalette);
  EXPECT_EQ(settings.palette(AgentProvider::openCode), colors::violetPalette);
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(handled, 3);
}

TEST(AgentSoundTest, NamesTitlesAndTheOccasionOfARequest) {
  EXPECT_EQ(fromRawValue<AgentSound>("Morse"), std::nullopt);
  EXPECT_EQ(fromRawValue<AgentSound>("morse"), AgentSound::morse);
  EXPECT_EQ(soundTitle(AgentSound::submarine), "Submarine");
  EXPECT_EQ(soundTitle(AgentSound::codex), "Codex");
  // soundName() is the base of the file name, to which ".wav" is added, while soundTitle() is a
  // separate text. For codex the two differ in more than case.
  EXPECT_EQ(soundName(AgentSound::tink), "Tink");
  EXPECT_EQ(soundName(AgentSound::codex), "codex-alert-codex-notification");

  NormalizedAgentRequest request;
  // An unknown risk sounds like an ordinary request; only high and destructive are critical.
  const std::pair<RequestRisk, AgentSoundEvent> cases[] = {
      {RequestRisk::low, AgentSoundEvent::request},
      {RequestRisk::medium, AgentSoundEvent::request},
      {RequestRisk::unknown, AgentSoundEvent::request},
      {RequestRisk::high, AgentSoundEvent::critical},
      {RequestRisk::destructive, AgentSoundEvent::critical},
  };
  for (const auto& [risk, event] : cases) {
    request.risk = risk;
    EXPECT_EQ(soundEvent(request), event) << rawValue(risk);
  }
}

TEST(AgentSoundTest, OnlySoundsWithAFileAreOfferedAndAMissingOnePlaysMorse) {
  testing::TempDir folder;
  for (AgentSound sound : allCases<AgentSound>()) {
    if (sound == AgentSound::codex) continue;
    // Four bytes are no playable sound, so being offered depends on the file being there and not
    // on its content. The temporary stream closes at the end of the statement, before the library
    // looks at the folder.
    std::ofstream(folder.path() / (soundName(sound) + ".wav")) << "RIFF";
  }
  SoundLibrary library(folder.path());
  const auto available = library.availableSounds();
  // Fifteen sounds less codex, which was given no file.
  EXPECT_EQ(available.size(), 14u);
  EXPECT_EQ(std::count(available.begin(), available.end(), AgentSound::codex), 0);
  EXPECT_EQ(library.fileToPlay(AgentSound::codex), folder.path() / "Morse.wav");
  EXPECT_EQ(library.fileToPlay(AgentSound::glass), folder.path() / "Glass.wav");
  EXPECT_EQ(SoundLibrary("").fileToPlay(AgentSound::glass), std::nullopt);
}

TEST(AgentSoundTest, EverySoundShipsAsItsOwnPlayableWaveFile) {
  SoundLibrary library{std::filesystem::path(ZEMBROL_SOUND_DIR)};
  EXPECT_EQ(library.availableSounds().size(), 15u);
  std::set<std::string> distinct;
  for (AgentSound sound : allCases<AgentSound>()) {
    std::ifstream in(*library.fileToPlay(sound), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Stops the test on a short file, as the reads below reach up to byte 43 and the header alone
    // takes 44.
    ASSERT_GT(bytes.size(), 44u) << soundName(sound);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    std::uint32_t dataBytes = 0;
    // In a plain PCM wave file the length of the sample data stands at byte 40 and the samples
    // start at 44. A file of 1044 bytes must therefore say 1000, which rules out cut-off files and
    // extra chunks. memcpy reads the number without needing an aligned address.
    std::memcpy(&dataBytes, bytes.data() + 40, 4);
    EXPECT_EQ(dataBytes + 44, bytes.size()) << soundName(sound);
    distinct.insert(bytes);
  }
  // The set keeps equal contents once, so a sound copied from another, or a missing one replaced
  // by Morse, would leave fewer than 15.
  EXPECT_EQ(distinct.size(), 15u);
}

}  // namespace
}  // namespace zembrol
