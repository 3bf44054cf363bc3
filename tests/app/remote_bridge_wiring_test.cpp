// The shell's remote approval wiring with real parts: the bridge, its services and publishers
// over loopback transports, the limits without Codex, and a phone answering through a relay.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fstream>

#include "app/app_lifecycle.h"
#include "app_lifecycle_test_api.h"
#include "app/auxiliary_windows.h"
#include "shell/zembrol_settings.h"
#include "approval/agent_approval_card.h"
#include "approval/approval_popup_coordinator.h"
#include "shell_fixture.h"
#include "model/agent_colors.h"
#include "platform/main_thread.h"
#include "remote/crypto.h"
#include "remote/remote_approval_service.h"
#include "remote/remote_bridge.h"
#include "integration/broker_envelope.h"
#include "model/json_value.h"
#include "support/fake_chat_app_watcher.h"
#include "model/base64.h"
#include "remote/relay_remote_transport.h"
#include "support/child_process.h"
#include "support/phone_simulator.h"
#include "support/test_relay.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/qt_application.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using Item = RemoteLimitsPayload::Item;

// The child has exited (a zombie until it is reaped).
bool exited(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

RemoteDevice phone(int n, RemoteTransportKind transport) {
  RemoteDevice d;
  d.pairing = {"00000000-0000-4000-8000-00000000000" + std::to_string(n),
               RemoteBytes(32, std::uint8_t(n))};
  d.transport = transport;
  d.platform =
      transport == RemoteTransportKind::relay ? RemotePlatform::android : RemotePlatform::ios;
  d.name = "Phone " + std::to_string(n);
  // Heard from just now (the fixture's clock starts where a fresh one does): the glow loop
  // forgets phones silent for too long.
  d.createdAt = d.lastContactAt = RemoteDate(testing::ManualClock().now());
  return d;
}

class RemoteBridgeWiringTest : public testing::ShellFixture {
 protected:
  RemoteBridgeWiringTest() {
    AppLifecycle::Options options = confinedOptions();
    options.tray.showStatusItem = false;
    options.remote.findCodexExecutable = [] { return std::nullopt; };  // no Codex
    options.remote.adjustBridge = [this](RemoteBridge& bridge) {
      ++bridgesMade;
      bridge.transportFactory =
          [this](const RemoteDevice& d,
                 const std::optional<QUrl>& url) -> std::shared_ptr<RemoteTransport> {
        if (customFactory) return customFactory(d, url);
        factoryURLs.push_back(url);
        if (d.transport == RemoteTransportKind::relay && !url) return nullptr;
        auto transport = std::make_shared<LoopbackRemoteTransport>();
        transports[d.pairing.id] = transport;
        return transport;
      };
    };
    lifecycle = std::make_unique<AppLifecycle>(std::move(options));
  }
  ~RemoteBridgeWiringTest() override {
    if (!lifecycle) return;
    lifecycle->terminate();
    scheduler.runPending();
  }

  // What the phone with `pairing` was last sent as its limits.
  RemoteLimitsPayload lastLimits(const RemoteDevice& device) {
    const auto sent = transports.at(device.pairing.id)->limitsPublished();
    EXPECT_FALSE(sent.empty());
    return RemoteCrypto::open<RemoteLimitsPayload>(sent.back(), device.pairing.key, "limits");
  }
  template <class Predicate>
  bool runUntil(Predicate done) {
    return testing::runQtAndSchedulerUntil(scheduler, done);
  }

  testing::ScopedEnvironmentVariable homeVariable{"HOME", home.str()};
  testing::ScopedEnvironmentVariable dataVariable{"XDG_DATA_HOME", home.str() + "/data"};
  int bridgesMade = 0;
  RemoteBridge::TransportFactory customFactory;
  std::vector<std::optional<QUrl>> factoryURLs;
  std::map<std::string, std::shared_ptr<LoopbackRemoteTransport>> transports;
  std::unique_ptr<AppLifecycle> lifecycle;
};

TEST_F(RemoteBridgeWiringTest, TheBridgeIsMadeOnceAndFollowsTheSettingsAndThePhones) {
  inside(*lifecycle).settings().setRemoteApprovalEnabled(true);  // before launch: not yet applied
  EXPECT_EQ(inside(*lifecycle).remote().bridge(), nullptr);
  lifecycle->launch();
  RemoteBridge* bridge = inside(*lifecycle).remote().bridge();
  ASSERT_NE(bridge, nullptr);
  EXPECT_TRUE(bridge->routeIDs().empty());

  const RemoteDevice iphone = phone(1, RemoteTransportKind::icloud);
  const RemoteDevice android = phone(2, RemoteTransportKind::relay);
  inside(*lifecycle).settings().setRelayURLString("https://relay.example");
  inside(*lifecycle).remote().model().setDevices({iphone, android});
  inside(*lifecycle).remote().model().onChange();  // as the model reports its own changes
  EXPECT_EQ(bridge->routeIDs(), (std::vector<std::string>{iphone.pairing.id, android.pairing.id}));

  // An http relay address reaches the bridge as none: the relay phone loses its route.
  factoryURLs.clear();
  inside(*lifecycle).settings().setRelayURLString("http://relay.example");
  EXPECT_EQ(bridge->routeIDs(), std::vector<std::string>{iphone.pairing.id});
  ASSERT_FALSE(factoryURLs.empty());
  EXPECT_EQ(factoryURLs.back(), std::nullopt);

  // Switched off: every route goes at once.
  inside(*lifecycle).settings().setRemoteApprovalEnabled(false);
  EXPECT_TRUE(bridge->routeIDs().empty());
  inside(*lifecycle).settings().setRemoteApprovalEnabled(true);
  EXPECT_EQ(inside(*lifecycle).remote().bridge(), bridge);
  EXPECT_EQ(bridgesMade, 1);
}

TEST_F(RemoteBridgeWiringTest, EachPhoneGetsItsOwnPublisherEveryFiveMinutes) {
  inside(*lifecycle).settings().setRemoteApprovalEnabled(true);
  inside(*lifecycle).settings().setRelayURLString("https://relay.example");
  const RemoteDevice a = phone(1, RemoteTransportKind::icloud);
  const RemoteDevice b = phone(2, RemoteTransportKind::relay);
  inside(*lifecycle).remote().model().setDevices({a, b});
  lifecycle->launch();
  RemoteBridge* bridge = inside(*lifecycle).remote().bridge();
  ASSERT_NE(bridge->routeLimits(a.pairing.id), nullptr);
  EXPECT_NE(bridge->routeLimits(a.pairing.id), bridge->routeLimits(b.pairing.id));
  EXPECT_EQ(bridge->routeLimits(a.pairing.id)->interval, 300);
  ASSERT_TRUE(runUntil([&] {
    return !transports[a.pairing.id]->limitsPublished().empty() &&
           !transports[b.pairing.id]->limitsPublished().empty();
  }));
  // Each sealed with its own phone's pairing; no codex: the Codex item is the note.
  EXPECT_EQ(
      lastLimits(a).items.at(1).note,
      std::optional<std::string>("Couldn’t read Codex limits. Is Codex installed and signed in?"));
  EXPECT_EQ(lastLimits(b).items.size(), 3u);

  // The next pass comes 300 s later.
  scheduler.advance(299s);
  EXPECT_EQ(transports[a.pairing.id]->limitsPublished().size(), 1u);
  scheduler.advance(1s);
  ASSERT_TRUE(runUntil([&] { return transports[a.pairing.id]->limitsPublished().size() == 2; }));
}

TEST_F(RemoteBridgeWiringTest, TheClaudeSourceAnswersNothingOnceTheShellIsGone) {
  const auto source = inside(*lifecycle).remote().claudeLimitsSource();
  EXPECT_EQ(source().first, std::nullopt);
  lifecycle->terminate();
  scheduler.runPending();
  lifecycle.reset();
  const auto [snapshot, installed] = source();
  EXPECT_FALSE(snapshot.has_value());
  EXPECT_FALSE(installed);
}

TEST_F(RemoteBridgeWiringTest, RequestsReachThePhoneAndTheCardShowsTheCountdown) {
  inside(*lifecycle).settings().setRemoteApprovalEnabled(true);
  inside(*lifecycle).settings().setRemoteEscalationSeconds(45);
  const RemoteDevice a = phone(1, RemoteTransportKind::icloud);
  inside(*lifecycle).remote().model().setDevices({a});
  lifecycle->launch();

  // A permission request as Claude Code's hook sends it, parked until it is answered.
  testing::claudeAsksToRunLs(inside(*lifecycle).integrations(), scheduler);
  ASSERT_EQ(inside(*lifecycle).integrations().store().requests().size(), 1u);
  const std::string id = inside(*lifecycle).integrations().store().requests()[0].id;
  const Date start = clock.now();
  // The card on the screen that shows the request.
  const auto card = [&]() -> AgentApprovalCard* {
    for (const testing::RecordingPanel* panel : desktop.cardPanels.shown()) {
      auto* shown = testing::carried<AgentApprovalCard>(*panel);
      if (shown && shown->inputs().request.id == id) return shown;
    }
    return nullptr;
  };
  ASSERT_NE(card(), nullptr);
  const auto countdown = card()->inputs().escalation();
  ASSERT_TRUE(countdown.has_value());
  EXPECT_EQ(countdown->deadline, start + 45s);
  scheduler.advance(45s);
  EXPECT_TRUE(transports[a.pairing.id]->published().contains(id));
  // The card may have gone by now: the countdown is asked of the cards' owner.
  EXPECT_FALSE(inside(*lifecycle).cards().popup().escalation(id).has_value());
}

// The whole road: a hook request through the real helper and broker, escalated after the delay
// to the relay of our own, answered by the simulated phone, and the helper released with it.
TEST_F(RemoteBridgeWiringTest, APhoneAnswersAHookRequestThroughTheRelay) {
  testing::TestRelay relay;
  testing::PhoneSimulator phoneApp(phone(1, RemoteTransportKind::relay).pairing);
  RemoteDevice device = phone(1, RemoteTransportKind::relay);
  device.platform = RemotePlatform::ios;
  device.keys = phoneApp.keys();
  device.createdAt = device.lastContactAt = clock.now();
  inside(*lifecycle).remote().model().setDevices({device});
  inside(*lifecycle).settings().setRemoteApprovalEnabled(true);
  inside(*lifecycle).settings().setRemoteEscalationSeconds(10);
  inside(*lifecycle).settings().setRelayURLString("https://relay.example");
  const QUrl relayURL(QString::fromStdString(relay.url()));
  // The relay phone's transport goes to the test relay (plain HTTP on 127.0.0.1).
  customFactory = [this, relayURL](
                      const RemoteDevice& d,
                      const std::optional<QUrl>& url) -> std::shared_ptr<RemoteTransport> {
    if (!url) return nullptr;
    return std::make_shared<RelayRemoteTransport>(relayURL, d.pairing, scheduler);
  };
  lifecycle->launch();
  ASSERT_EQ(inside(*lifecycle).remote().bridge()->routeIDs().size(), 1u);

  testing::ChildProcess helper(
      ZEMBROL_HOOK_HELPER, {"--provider", "claude"},
      {{"HOME", home.str()}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  helper.setInput(R"({"hook_event_name":"PermissionRequest","session_id":"s1","cwd":"/tmp",)"
                  R"("tool_name":"Bash","tool_input":{"command":"ls -la"}})");
  helper.flushInput();
  auto& store = inside(*lifecycle).integrations().store();
  ASSERT_TRUE(runUntil([&] { return !store.actionableRequests().empty(); }));
  const std::string id = store.actionableRequests().front().id;

  // Unanswered for the delay, it goes to the relay sealed.
  const std::string channel = RemoteCrypto::relayChannel(device.pairing.key);
  scheduler.advance(9s);
  EXPECT_FALSE(relay.channel(channel).is_object() &&
               relay.channel(channel)["requests"].contains(id));
  scheduler.advance(1s);
  ASSERT_TRUE(runUntil([&] {
    const auto stored = relay.channel(channel);
    return stored.is_object() && stored["requests"].contains(id);
  }));
  const auto sealed =
      base64::decode(relay.channel(channel)["requests"][id]["payload"].get<std::string>());
  ASSERT_TRUE(sealed);
  const auto request = phoneApp.open<RemoteRequestPayload>(*sealed, id);
  std::string allow;
  for (const RemoteOption& option : request.options) {
    if (option.kind == "allowOnce") allow = option.id;
  }
  ASSERT_FALSE(allow.empty());

  // The phone's signed allow releases the helper with the allow output.
  const auto answer = phoneApp.sealAnswer(phoneApp.answer(id, allow, false, clock.now(), "n-1"));
  relay.addDecision(channel, {"d1", id, base64::encode(answer)});
  ASSERT_TRUE(runUntil([&] { return exited(helper.pid()); }));
  const auto result = helper.wait();
  EXPECT_NE(result.out.find(R"("behavior":"allow")"), std::string::npos) << result.out;

  // The phone's history entry says it was answered from an iPhone.
  ASSERT_TRUE(runUntil([&] {
    const auto stored = relay.channel(channel);
    return stored.is_object() && stored["history"].contains(id);
  }));
  const auto entry =
      base64::decode(relay.channel(channel)["history"][id]["payload"].get<std::string>());
  ASSERT_TRUE(entry);
  EXPECT_EQ(phoneApp.open<RemoteHistoryPayload>(*entry, "hist-" + id).source, "iphone");
}

}  // namespace
// Zembrol was not running when the phone's silence passed the limit: the first glow pass of the
// launch forgets it, and the phone is still told through the relay.
TEST_F(RemoteBridgeWiringTest, APhoneForgottenAtLaunchIsToldToUnpair) {
  testing::TestRelay relay;
  RemoteDevice silent = phone(1, RemoteTransportKind::relay);
  silent.lastContactAt = RemoteDate(clock.now() - RemoteApprovalModel::kInactivityLimit - 1s);
  inside(*lifecycle).remote().model().setDevices({silent});
  inside(*lifecycle).settings().setRemoteApprovalEnabled(true);
  inside(*lifecycle).settings().setRelayURLString("https://relay.example");
  const QUrl relayURL(QString::fromStdString(relay.url()));
  customFactory = [this, relayURL](
                      const RemoteDevice& d,
                      const std::optional<QUrl>& url) -> std::shared_ptr<RemoteTransport> {
    if (!url) return nullptr;
    return std::make_shared<RelayRemoteTransport>(relayURL, d.pairing, scheduler);
  };
  lifecycle->launch();
  EXPECT_TRUE(inside(*lifecycle).remote().model().devices().empty());

  const std::string channel = RemoteCrypto::relayChannel(silent.pairing.key);
  ASSERT_TRUE(runUntil([&] {
    const auto stored = relay.channel(channel);
    return stored.is_object() && stored["requests"].contains("control:unpair");
  }));
  testing::PhoneSimulator phoneApp(silent.pairing);
  const auto sealed = base64::decode(
      relay.channel(channel)["requests"]["control:unpair"]["payload"].get<std::string>());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(phoneApp.open<RemoteControlPayload>(*sealed, "control:unpair").kind, "unpair");
}

TEST_F(RemoteBridgeWiringTest, TheGlowLoopForgetsPhonesSilentForTooLong) {
  lifecycle->launch();
  const RemoteDevice recent = phone(1, RemoteTransportKind::icloud);
  RemoteDevice silent = phone(2, RemoteTransportKind::relay);
  silent.lastContactAt = RemoteDate(clock.now() - RemoteApprovalModel::kInactivityLimit - 1s);
  inside(*lifecycle).remote().model().setDevices({recent, silent});
  scheduler.advance(GlowController::kGlowRefreshInterval);
  ASSERT_EQ(inside(*lifecycle).remote().model().devices().size(), 1u);
  EXPECT_EQ(inside(*lifecycle).remote().model().devices()[0].pairing.id, recent.pairing.id);
}

}  // namespace zembrol
