// The remote approval wiring on its own, over a request store: the relay a
// phone pairs through, a phone's enrollment confirmed and kept with its keys, an earlier pairing
// taken over as the first phone, the bridge made once and reconciled on every call, Codex's limits
// fetched off the main thread, and the limits sources once the wiring is gone.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/phone_enrollment.h"
#include "app/remote_approval_wiring.h"
#include "quiet_desktop.h"
#include "model/agent_colors.h"
#include "platform/main_thread.h"
#include "model/agent_request_store.h"
#include "model/secret_store.h"
#include "remote/remote_bridge.h"
#include "remote/remote_devices.h"
#include "shell/zembrol_settings.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/fake_codex_program.h"
#include "support/qt_application.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

// Each test builds one wiring through make(), on a quiet desktop whose scheduler, clock and Codex
// path the fixture controls. It then changes a setting or calls the model, the bridge or a limits
// source, and reads the outcome from the model, the secret store or a callback. Work posted to the
// scheduler waits until the test runs it, so a test can check the state both before and after such
// a step. Only the Codex fetch needs real waiting, because it starts a process.
class RemoteApprovalWiringTest : public ::testing::Test {
 protected:
  RemoteApprovalWiringTest() { testing::qtApplication(); }
  // The wiring goes first, while the store, settings and scheduler it was given still exist. The
  // run after it clears tasks the wiring had queued, before the members they may refer to are
  // destroyed.
  ~RemoteApprovalWiringTest() override {
    wiring.reset();
    scheduler.runPending();
  }

  // Replaces any earlier wiring, so a reference from a previous call is dead afterwards. `adjust`
  // runs after the defaults below are set and can therefore override each of them.
  RemoteApprovalWiring& make(std::function<void(RemoteApprovalWiring::Environment&)> adjust = {}) {
    RemoteApprovalWiring::Environment env = desktop.remote();
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.adjustBridge = [this](RemoteBridge&) { ++bridgesMade; };
    // The path is read when the wiring asks, not when it is made: a test can set or clear
    // codexPath later and the next fetch sees it.
    env.findCodexExecutable = [this] { return codexPath; };
    if (adjust) adjust(env);
    // Claude Code's limits are known while the wiring lives.
    RemoteApprovalWiring::Agents agents{
        store, [](const AgentDecision&, const std::string&) {},
        [] { return std::make_pair(std::optional(ClaudeLimitsSnapshot{}), true); }};
    wiring = std::make_unique<RemoteApprovalWiring>(std::move(agents), settings, std::move(env));
    return *wiring;
  }

  // For results that come from outside the manual scheduler, such as a child process: running the
  // scheduler alone would not bring them in.
  template <class Predicate>
  bool runUntil(Predicate done) {
    return testing::runQtAndSchedulerUntil(scheduler, done);
  }

  testing::QuietDesktop desktop;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  AgentRequestStore store{clock};
  testing::TempDir home;
  // Needs `home` declared above it, since its path is read here. HOME then points at the temporary
  // folder for the whole test.
  testing::ScopedEnvironmentVariable homeVariable{"HOME", home.str()};
  std::optional<std::string> codexPath;  // none: no Codex
  std::unique_ptr<RemoteApprovalWiring> wiring;
  int bridgesMade = 0;
};

TEST_F(RemoteApprovalWiringTest, PhonesPairThroughTheRelayOfTheSettingsOnlyOnceOneIsSet) {
  RemoteApprovalWiring& w = make();
  // relayURL is a callable the wiring puts into the model; an empty one could not be called in the
  // loop below.
  ASSERT_TRUE(w.model().relayURL);
  struct Case {
    std::string setting;
    std::optional<std::string> expected;
  };
  // The third row has its host in capitals: the reserved .invalid ending is refused whatever its
  // case.
  const Case cases[] = {
      {std::string(ZembrolSettings::kDefaultRelayURL), std::nullopt},  // the stand-in
      {"https://relay.example.org/zembrol", "https://relay.example.org/zembrol"},
      {"https://RELAY.INVALID/x", std::nullopt},
      {"wss://relay.example.org/zembrol", std::nullopt},  // not an address the settings take
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // One wiring serves all rows, so the answer has to follow the settings as they change. A value
    // copied at construction would fail the second row.
    settings.setRelayURLString(c.setting);
    EXPECT_EQ(w.model().relayURL(), c.expected);
  }
}

TEST_F(RemoteApprovalWiringTest, PhonesPairThroughTheSettingsRelayAndTheirKeysAreConfirmed) {
  InMemorySecretStore secrets;
  std::vector<std::string> asked;
  RemoteApprovalWiring& w = make([&](RemoteApprovalWiring::Environment& env) {
    env.secrets = &secrets;
    // Plays the user at the prompt. It agrees only if there is still a code to compare, and hands
    // back the keys behind that very code; with no code it refuses and returns no keys.
    env.confirmPhone = [&](const std::string& name, double,
                           const EnrollmentPrompt::ExpectedCodeSource& expected) {
      asked.push_back(name);
      const auto code = expected();
      return EnrollmentPrompt::Answer{code.has_value(),
                                      code ? std::optional(code->keys) : std::nullopt};
    };
  });
  RemoteApprovalModel& model = w.model();
  // The built-in address is a stand-in that never resolves: no relay until the user sets one,
  // and pairing a relay phone says so.
  EXPECT_FALSE(model.relayURL());
  // The refusal leaves its reason in pairingProblem() and adds no half-made phone to the list.
  EXPECT_FALSE(model.addDevice(RemotePlatform::android, RemoteTransportKind::relay));
  EXPECT_EQ(model.pairingProblem(), std::string(RemoteApprovalModel::kNoRelayProblem));
  EXPECT_TRUE(model.devices().empty());
  settings.setRelayURLString("https://relay.example.test");
  ASSERT_TRUE(model.relayURL());
  EXPECT_EQ(*model.relayURL(), settings.relayURL()->toString().toStdString());
  settings.setRelayURLString("http://relay.example.test");
  EXPECT_FALSE(model.relayURL());  // not https: no relay

  // With the transport left open an iOS phone can be added although the relay has just become
  // unusable, unlike the relay phone above.
  const auto phone = model.addDevice(RemotePlatform::ios, std::nullopt);
  ASSERT_TRUE(phone);
  // Different fill bytes for the two keys, so that swapping them on the way would fail the
  // comparison below.
  const DeviceKeys keys{RemoteBytes(91, 1), RemoteBytes(91, 2)};
  ASSERT_TRUE(model.requestEnrollment(phone->pairing.id, keys, "Pixel", RemoteDate(clock.now())));
  EXPECT_TRUE(asked.empty());  // asked on the next turn, not inside the model's call
  // This one run asks the question, keeps the keys of the confirmed phone, hides its code and
  // saves the list.
  scheduler.runPending();
  EXPECT_EQ(asked, std::vector<std::string>{"Pixel"});
  EXPECT_EQ(model.devices()[0].keys, keys);
  EXPECT_FALSE(model.shownDeviceID());  // its code is no longer needed
  EXPECT_TRUE(secrets.read(kDeviceListService, kDeviceListAccount, /*dataProtection=*/true));
}

TEST_F(RemoteApprovalWiringTest, AnEarlierPairingBecomesTheFirstPairedPhone) {
  InMemorySecretStore secrets;
  // Has to be in place before make(): the phone is expected in the list as soon as the wiring
  // exists.
  secrets.write(
      kLegacyPairingService, kLegacyPairingAccount, /*dataProtection=*/false,
      R"({"id":"0C4F4B1A-9A6E-4C4B-8F67-0E1D2C3B4A59","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  RemoteApprovalWiring& w =
      make([&](RemoteApprovalWiring::Environment& env) { env.secrets = &secrets; });
  ASSERT_EQ(w.model().devices().size(), 1u);
  // The old record holds just an id and a key, so this name is supplied by the takeover.
  EXPECT_EQ(w.model().devices()[0].name, "iPhone");
  // The record was written without data protection; neither variant may remain, so a later start
  // finds no old pairing to take over again.
  for (const bool dataProtection : {true, false}) {
    EXPECT_FALSE(secrets.read(kLegacyPairingService, kLegacyPairingAccount, dataProtection));
  }
}

TEST_F(RemoteApprovalWiringTest, TheBridgeIsMadeByTheFirstConfigurationAndKept) {
  RemoteApprovalWiring& w = make();
  EXPECT_EQ(w.bridge(), nullptr) << "made by the first configuration";
  w.configureBridge();
  ASSERT_NE(w.bridge(), nullptr);
  RemoteBridge* first = w.bridge();
  w.configureBridge();
  EXPECT_EQ(w.bridge(), first);
  // The count adds what the pointer can't show: a second bridge might have been allocated at the
  // address of a deleted first one.
  EXPECT_EQ(bridgesMade, 1);
}

TEST_F(RemoteApprovalWiringTest, CodexLimitsAreFetchedOffTheMainThread) {
  // The fake program takes one message and answers it as id 0, then takes two more and sends a
  // single answer, id 1, with the limits. The fetcher has to get through the whole exchange before
  // it has a plan to report.
  testing::FakeCodexProgram codex(
      home.path() / "bin",
      "take\nemit '{\"id\":0,\"result\":{}}'\ntake\ntake\n"
      "emit '{\"id\":1,\"result\":{\"rateLimits\":{\"primary\":{\"usedPercent\":25,"
      "\"windowDurationMins\":300},\"planType\":\"pro\"}}}'\ndrain");
  codexPath = codex.path();
  RemoteApprovalWiring& w = make();
  std::optional<RemoteLimitsPayload::Item> fetched;
  bool answered = false;
  // The fetcher takes a callback and returns before the answer is there. Because the callback runs
  // on the main thread, `fetched` and `answered` need no lock.
  w.codexLimitsFetcher()([&](std::optional<RemoteLimitsPayload::Item> item) {
    EXPECT_TRUE(isMainThread());
    fetched = std::move(item);
    answered = true;
  });
  EXPECT_FALSE(answered) << "answered later, on the main thread";
  ASSERT_TRUE(runUntil([&] { return answered; }));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->plan, std::optional<std::string>("pro"));

  // Without a codex executable nothing is fetched at all.
  codexPath.reset();
  answered = false;
  // Filled beforehand, so that the empty value checked below can only have come from the callback.
  fetched = RemoteLimitsPayload::Item{};
  w.codexLimitsFetcher()([&](std::optional<RemoteLimitsPayload::Item> item) {
    fetched = std::move(item);
    answered = true;
  });
  // No runUntil here: without an executable the callback has already run inside the call.
  EXPECT_TRUE(answered);
  EXPECT_FALSE(fetched.has_value());
  // One process in total, the one from the first fetch; the second started none.
  EXPECT_EQ(codex.pids().size(), 1u);
}

TEST_F(RemoteApprovalWiringTest, TheLimitsSourcesAnswerNothingWithoutCodexOrOnceTheWiringIsGone) {
  RemoteApprovalWiring& w = make();
  int answers = 0;
  std::optional<RemoteLimitsPayload::Item> item{RemoteLimitsPayload::Item{}};
  w.codexLimitsFetcher()([&](std::optional<RemoteLimitsPayload::Item> answer) {
    ++answers;
    item = std::move(answer);
  });
  EXPECT_EQ(answers, 1) << "at once, without a worker";
  EXPECT_FALSE(item.has_value());

  // Both sources are taken while the wiring lives and called after it is gone, so they have to
  // notice its end themselves.
  const auto claude = w.claudeLimitsSource();
  // The true comes from the Claude source that make() passes in, handed on unchanged.
  EXPECT_TRUE(claude().second);
  const auto fetch = w.codexLimitsFetcher();
  // `w` dangles from here on; only the two sources taken above may still be used.
  wiring.reset();
  EXPECT_EQ(claude(), std::make_pair(std::optional<ClaudeLimitsSnapshot>(), false));
  answers = 0;
  fetch([&](std::optional<RemoteLimitsPayload::Item> answer) {
    ++answers;
    EXPECT_FALSE(answer.has_value());
  });
  // The callback still runs, exactly once, so a caller waiting for the limits is not left hanging.
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace zembrol
