// The remote approval wiring on its own, over a request store: the relay a
// phone pairs through, the bridge made once and reconciled on every call, and the limits
// sources once the wiring is gone.

#include <gtest/gtest.h>

#include "app/phone_enrollment.h"
#include "app/remote_approval_wiring.h"
#include "quiet_desktop.h"
#include "model/agent_colors.h"
#include "model/agent_request_store.h"
#include "remote/remote_bridge.h"
#include "shell/zembrol_settings.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"

namespace zembrol {
namespace {

class RemoteApprovalWiringTest : public ::testing::Test {
 protected:
  RemoteApprovalWiringTest() { testing::qtApplication(); }
  ~RemoteApprovalWiringTest() override {
    wiring.reset();
    scheduler.runPending();
  }

  RemoteApprovalWiring& make() {
    RemoteApprovalWiring::Environment env = desktop.remote();
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.adjustBridge = [this](RemoteBridge&) { ++bridgesMade; };
    env.findCodexExecutable = [] { return std::nullopt; };
    // Claude Code's limits are known while the wiring lives.
    RemoteApprovalWiring::Agents agents{
        store, [](const AgentDecision&, const std::string&) {},
        [] { return std::make_pair(std::optional(ClaudeLimitsSnapshot{}), true); }};
    wiring = std::make_unique<RemoteApprovalWiring>(std::move(agents), settings, std::move(env));
    return *wiring;
  }

  testing::QuietDesktop desktop;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  AgentRequestStore store{clock};
  std::unique_ptr<RemoteApprovalWiring> wiring;
  int bridgesMade = 0;
};

TEST_F(RemoteApprovalWiringTest, PhonesPairThroughTheRelayOfTheSettingsOnlyOnceOneIsSet) {
  RemoteApprovalWiring& w = make();
  ASSERT_TRUE(w.model().relayURL);
  struct Case {
    std::string setting;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::string(ZembrolSettings::kDefaultRelayURL), std::nullopt},  // the stand-in
      {"https://relay.example.org/zembrol", "https://relay.example.org/zembrol"},
      {"https://RELAY.INVALID/x", std::nullopt},
      {"wss://relay.example.org/zembrol", std::nullopt},  // not an address the settings take
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    settings.setRelayURLString(c.setting);
    EXPECT_EQ(w.model().relayURL(), c.expected);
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
  EXPECT_EQ(bridgesMade, 1);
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

  const auto claude = w.claudeLimitsSource();
  EXPECT_TRUE(claude().second);
  const auto fetch = w.codexLimitsFetcher();
  wiring.reset();
  EXPECT_EQ(claude(), std::make_pair(std::optional<ClaudeLimitsSnapshot>(), false));
  answers = 0;
  fetch([&](std::optional<RemoteLimitsPayload::Item> answer) {
    ++answers;
    EXPECT_FALSE(answer.has_value());
  });
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace zembrol
