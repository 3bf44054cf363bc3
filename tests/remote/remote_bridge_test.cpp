#include "remote/remote_bridge.h"

#include <gtest/gtest.h>

#include "model/agent_action_wording.h"
#include "model/agent_request_store.h"
#include "platform/in_memory_cloud_database.h"
#include "model/base64.h"
#include "remote/crypto.h"
#include "remote/relay_remote_transport.h"
#include "support/event_loop_wait.h"
#include "support/test_relay.h"
#include "remote/remote_approval_model.h"
#include "remote/remote_approval_service.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/phone_simulator.h"
#include "support/sample_requests.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::PhoneSimulator;

// The loopback, counting what a dropped route must never do to it.
class CountingTransport final : public RemoteTransport {
 public:
  void publish(const std::string& id, RemoteBytes sealed, RemoteDate expiresAt,
               std::optional<std::string> provider, std::optional<RemoteBytes> card,
               PublishCompletion done) override {
    expiries[id] = expiresAt;
    loopback.publish(id, std::move(sealed), expiresAt, std::move(provider), std::move(card),
                     std::move(done));
  }
  void withdraw(const std::string& id, Completion done) override {
    ++withdrawals;
    loopback.withdraw(id, std::move(done));
  }
  std::unique_ptr<RemoteDecisionStream> decisions() override { return loopback.decisions(); }
  void acknowledge(const std::string& id, Completion done) override {
    loopback.acknowledge(id, std::move(done));
  }
  void publishHistory(const std::string& id, RemoteBytes sealed, RemoteDate decidedAt,
                      Completion done) override {
    history.emplace_back(id, sealed);
    loopback.publishHistory(id, std::move(sealed), decidedAt, std::move(done));
  }
  void publishLimits(RemoteBytes sealed, RemoteDate updatedAt, Completion done) override {
    loopback.publishLimits(std::move(sealed), updatedAt, std::move(done));
  }
  void closeChannel(Completion done) override {
    ++closes;
    if (done) done();
  }

  LoopbackRemoteTransport loopback;
  std::map<std::string, RemoteDate> expiries;
  std::vector<std::pair<std::string, RemoteBytes>> history;
  int withdrawals = 0;
  int closes = 0;
};

RemotePairing pairingNumbered(int n) {
  return RemotePairing{"00000000-0000-4000-8000-00000000000" + std::to_string(n),
                       RemoteBytes(32, std::uint8_t(n))};
}

RemoteDevice device(int n, RemoteTransportKind transport,
                    RemotePlatform platform = RemotePlatform::ios) {
  RemoteDevice d;
  d.pairing = pairingNumbered(n);
  d.platform = platform;
  d.transport = transport;
  d.name = "Phone " + std::to_string(n);
  return d;
}

class RemoteBridgeTest : public ::testing::Test {
 protected:
  RemoteBridgeTest() {
    AgentActionWording::setEnvironment({});
    RemoteBridge::Environment environment;
    environment.scheduler = &scheduler;
    environment.clock = &clock;
    environment.cloudDatabase = [this] {
      ++cloudDatabasesMade;
      return std::make_shared<InMemoryCloudDatabase>(scheduler);
    };
    bridge = std::make_unique<RemoteBridge>(
        store, [this] { return enabled; }, [this] { return delay; },
        [this](const std::string& id, const AgentDecision& decision) {
          events.push_back("decide " + id);
          decided.emplace_back(id, decision);
        },
        [this](std::shared_ptr<RemoteTransport> transport, const RemoteDevice& d) {
          auto publisher = std::make_unique<RemoteLimitsPublisher>(
              transport, [] { return true; },
              [pairing = d.pairing] { return std::optional(pairing); },
              [](std::function<void(std::optional<RemoteLimitsPayload::Item>)> answer) {
                answer(std::nullopt);
              },
              kLimitsPublishInterval, scheduler, clock);
          publisher->claudeUsage = [] { return std::vector<RemoteLimitsPayload::Usage>{}; };
          publisher->openCodeUsage = [] { return std::vector<RemoteLimitsPayload::Usage>{}; };
          publishers.push_back(publisher.get());
          return publisher;
        },
        environment);
    bridge->deviceLookup = [this](const std::string& id) -> std::optional<RemoteDevice> {
      for (const RemoteDevice& d : devices) {
        if (d.pairing.id == id) return d;
      }
      return std::nullopt;
    };
    bridge->recordContact = [this](const std::string& id) { events.push_back("contact " + id); };
    bridge->enrollDevice = [this](const std::string& id, const DeviceKeys&, const std::string& name) {
      events.push_back("enroll " + id + " " + name);
      return true;
    };
    bridge->unpairDevice = [this](const std::string& id) { events.push_back("unpair " + id); };
  }
  ~RemoteBridgeTest() override { AgentActionWording::setEnvironment({}); }

  // Loopbacks for every phone; relay ones only with a relay URL.
  void useLoopbacks() {
    bridge->transportFactory = [this](const RemoteDevice& d, const std::optional<QUrl>& url)
        -> std::shared_ptr<RemoteTransport> {
      factoryURLs.push_back(url);
      if (d.transport == RemoteTransportKind::relay && !url) return nullptr;
      auto transport = std::make_shared<CountingTransport>();
      made[d.pairing.id].push_back(transport);
      return transport;
    };
  }
  std::shared_ptr<CountingTransport> counting(const std::string& id) {
    return std::dynamic_pointer_cast<CountingTransport>(bridge->routeTransport(id));
  }
  void reconcile(const std::optional<QUrl>& url = QUrl("https://relay.example")) {
    bridge->reconcileRoutes(devices, url, enabled);
  }

  NormalizedAgentRequest request(std::string id) {
    return testing::hookCommandRequest(std::move(id), clock.now());
  }

  testing::TempDir home;
  testing::ScopedEnvironmentVariable homeVariable{"HOME", home.str()};
  testing::ScopedEnvironmentVariable dataVariable{"XDG_DATA_HOME", home.str() + "/data"};
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  AgentRequestStore store{clock};
  bool enabled = true;
  double delay = 30;
  std::vector<RemoteDevice> devices;
  std::vector<std::string> events;
  std::vector<std::pair<std::string, AgentDecision>> decided;
  std::vector<RemoteLimitsPublisher*> publishers;
  std::vector<std::optional<QUrl>> factoryURLs;
  std::map<std::string, std::vector<std::shared_ptr<CountingTransport>>> made;
  int cloudDatabasesMade = 0;
  std::unique_ptr<RemoteBridge> bridge;
};

TEST_F(RemoteBridgeTest, SignaturesFollowTheTransportAndTheRelayURL) {
  const QUrl url("https://relay.example/base");
  EXPECT_EQ(RemoteBridge::routeSignature(device(1, RemoteTransportKind::relay), url),
            pairingNumbered(1).id + "|relay|https://relay.example/base");
  EXPECT_EQ(RemoteBridge::routeSignature(device(1, RemoteTransportKind::relay), std::nullopt),
            pairingNumbered(1).id + "|relay|");
  EXPECT_EQ(RemoteBridge::routeSignature(device(2, RemoteTransportKind::icloud), url),
            pairingNumbered(2).id + "|icloud|");
}

TEST_F(RemoteBridgeTest, RelayRoutesFollowTheRelayURLAndICloudRoutesStay) {
  useLoopbacks();
  devices = {device(1, RemoteTransportKind::relay), device(2, RemoteTransportKind::icloud),
             device(3, RemoteTransportKind::relay)};
  reconcile(QUrl("https://one.example"));
  EXPECT_EQ(bridge->routeIDs().size(), 3u);
  const auto relay1 = counting(pairingNumbered(1).id);
  const auto cloud = counting(pairingNumbered(2).id);
  ASSERT_TRUE(relay1 && cloud);
  EXPECT_EQ(publishers.size(), 3u);
  EXPECT_TRUE(publishers[0]->running());

  // The same settings again change nothing.
  reconcile(QUrl("https://one.example"));
  EXPECT_EQ(bridge->routeTransport(pairingNumbered(1).id), relay1);
  EXPECT_EQ(publishers.size(), 3u);

  // Another valid URL: new relay transports, the iCloud route as it was.
  reconcile(QUrl("https://two.example"));
  EXPECT_NE(bridge->routeTransport(pairingNumbered(1).id), relay1);
  EXPECT_EQ(bridge->routeTransport(pairingNumbered(2).id), cloud);
  EXPECT_EQ(made[pairingNumbered(1).id].size(), 2u);
  EXPECT_EQ(made[pairingNumbered(2).id].size(), 1u);
  EXPECT_FALSE(publishers[0]->running()) << "the dropped route's publisher is stopped";
  // A dropped route withdraws nothing and closes nothing.
  EXPECT_EQ(relay1->withdrawals, 0);
  EXPECT_EQ(relay1->closes, 0);

  // No relay URL: relay routes go, the iCloud one stays, the last URL is kept.
  reconcile(std::nullopt);
  EXPECT_EQ(bridge->routeIDs(), std::vector<std::string>{pairingNumbered(2).id});
  EXPECT_EQ(bridge->lastRelayURL(), std::optional(QUrl("https://two.example")));
}

TEST_F(RemoteBridgeTest, TurningRemoteApprovalOffDropsEveryRoute) {
  useLoopbacks();
  devices = {device(1, RemoteTransportKind::relay), device(2, RemoteTransportKind::icloud)};
  store.upsert(request("r1"));
  reconcile();
  ASSERT_TRUE(bridge->escalation("r1").has_value());
  RemoteApprovalService* service = bridge->routeService(pairingNumbered(1).id);
  EXPECT_TRUE(service->listening());
  store.upsert(request("r0"));  // finished requests reach every phone's history
  store.withdraw("r0");
  EXPECT_EQ(counting(pairingNumbered(1).id)->history.size(), 1u);
  EXPECT_EQ(counting(pairingNumbered(2).id)->history.size(), 1u);

  enabled = false;
  reconcile();
  EXPECT_TRUE(bridge->routeIDs().empty());
  EXPECT_FALSE(service->listening()) << "stopped (released on the next turn)";
  EXPECT_FALSE(publishers[0]->running());
  EXPECT_FALSE(publishers[1]->running());
  EXPECT_FALSE(bridge->escalation("r1").has_value());
  scheduler.runPending();
  // The store's finished callback is cleared: nothing fails when a request ends now.
  store.withdraw("r1");
}

TEST_F(RemoteBridgeTest, ICloudPhonesShareOneTransport) {
  devices = {device(1, RemoteTransportKind::icloud), device(2, RemoteTransportKind::icloud),
             device(3, RemoteTransportKind::relay)};
  reconcile(std::nullopt);
  ASSERT_EQ(bridge->routeIDs().size(), 2u) << "a relay phone without a relay URL has no route";
  EXPECT_EQ(bridge->routeTransport(pairingNumbered(1).id),
            bridge->routeTransport(pairingNumbered(2).id));
  // Dropped and added again, still the same instance.
  devices = {};
  reconcile(std::nullopt);
  const auto shared = bridge->makeTransport(device(1, RemoteTransportKind::icloud), std::nullopt);
  devices = {device(1, RemoteTransportKind::icloud)};
  reconcile(std::nullopt);
  EXPECT_EQ(bridge->routeTransport(pairingNumbered(1).id), shared);
  EXPECT_EQ(cloudDatabasesMade, 1);
}

TEST_F(RemoteBridgeTest, EscalationGivesTheEarliestDeadlineStillToCome) {
  useLoopbacks();
  store.upsert(request("r1"));
  devices = {device(1, RemoteTransportKind::icloud)};
  delay = 60;
  reconcile();
  // The second phone's route is made after the setting changed.
  delay = 20;
  devices.push_back(device(2, RemoteTransportKind::icloud));
  reconcile();
  const Date start = clock.now();
  EXPECT_EQ(bridge->escalation("r1"), (EscalationInfo{start + 20s, 20s}));
  scheduler.advance(20s);
  EXPECT_EQ(bridge->escalation("r1"), (EscalationInfo{start + 60s, 60s}));
  scheduler.advance(40s);
  EXPECT_FALSE(bridge->escalation("r1").has_value());
  EXPECT_FALSE(bridge->escalation("unknown").has_value());
}

TEST_F(RemoteBridgeTest, APhonesAnswerIsAppliedWithItsSourceAfterItsContact) {
  useLoopbacks();
  PhoneSimulator phone(pairingNumbered(1));
  devices = {device(1, RemoteTransportKind::relay, RemotePlatform::android)};
  devices[0].keys = phone.keys();
  store.upsert(request("r1"));
  delay = 0;
  reconcile();
  scheduler.runPending();
  auto transport = counting(pairingNumbered(1).id);
  ASSERT_TRUE(transport->loopback.published().contains("r1"));

  const auto answer = phone.answer("r1", "0:allowOnce", false, clock.now(), "nonce-1");
  ASSERT_TRUE(transport->loopback.yield({"r1", phone.sealAnswer(answer)}));
  EXPECT_EQ(events, (std::vector<std::string>{"contact " + pairingNumbered(1).id, "decide r1"}));
  EXPECT_EQ(store.decisionSources().at("r1"), "android");
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].second, AgentDecision::allowOnce());
}

TEST_F(RemoteBridgeTest, EnrollmentRecordsContactFirstAndKeysAreReadLive) {
  useLoopbacks();
  PhoneSimulator phone(pairingNumbered(1));
  devices = {device(1, RemoteTransportKind::icloud)};
  reconcile();
  auto transport = counting(pairingNumbered(1).id);
  const std::string enrollID = "enroll:1";
  ASSERT_TRUE(transport->loopback.yield(
      {enrollID, phone.seal(phone.enrollment("Pixel", clock.now()), enrollID)}));
  EXPECT_EQ(events, (std::vector<std::string>{"contact " + pairingNumbered(1).id,
                                              "enroll " + pairingNumbered(1).id + " Pixel"}));

  // Keys stored after the route was built are the ones its answers are checked with.
  devices[0].keys = phone.keys();
  store.upsert(request("r1"));
  delay = 0;
  bridge->reconcileRequests();
  scheduler.runPending();
  auto unsignedAnswer = phone.answer("r1", "0:allowOnce", false, clock.now(), "n1");
  unsignedAnswer.deviceSignature = std::nullopt;
  ASSERT_TRUE(transport->loopback.yield({"r1", phone.sealAnswer(unsignedAnswer)}));
  EXPECT_TRUE(decided.empty()) << "an unsigned answer fails the live keys";
  EXPECT_EQ(bridge->routeService(pairingNumbered(1).id)->lastRejection(),
            std::optional(RemoteRejection::badSignature));
}

TEST_F(RemoteBridgeTest, AnUnpairRequestForgetsThePhoneAndClosesItsChannel) {
  useLoopbacks();
  PhoneSimulator phone(pairingNumbered(1));
  devices = {device(1, RemoteTransportKind::relay)};
  devices[0].keys = phone.keys();
  reconcile();
  auto transport = counting(pairingNumbered(1).id);
  // The model forgets the phone at once, which drops its route from inside its own handler.
  bridge->unpairDevice = [this](const std::string& id) {
    events.push_back("unpair " + id);
    devices.clear();
    reconcile();
  };
  ASSERT_TRUE(transport->loopback.yield(
      {"unpair:" + pairingNumbered(1).id, phone.sealUnpair(phone.unpair(clock.now()))}));
  EXPECT_EQ(events, std::vector<std::string>{"unpair " + pairingNumbered(1).id});
  EXPECT_TRUE(bridge->routeIDs().empty());
  scheduler.runPending();
  EXPECT_EQ(transport->closes, 1);
  EXPECT_FALSE(transport->loopback.published().contains("control:unpair"))
      << "the phone that asked is not told back";
}

TEST_F(RemoteBridgeTest, ControlMessagesGoThroughTheRouteOrTheLastRelayURL) {
  useLoopbacks();
  const RemoteDevice phone1 = device(1, RemoteTransportKind::relay);
  devices = {phone1};
  reconcile(QUrl("https://relay.example"));
  auto routed = counting(pairingNumbered(1).id);

  bridge->sendControl("enrolled", phone1);
  scheduler.runPending();
  ASSERT_TRUE(routed->loopback.published().contains("control:enrolled"));
  EXPECT_EQ(routed->expiries.at("control:enrolled"), RemoteDate(clock.now()) + 1800s);
  const auto enrolled = RemoteCrypto::open<RemoteControlPayload>(
      routed->loopback.published().at("control:enrolled"), phone1.pairing.key, "control:enrolled");
  EXPECT_EQ(enrolled.kind, "enrolled");
  EXPECT_FALSE(enrolled.deviceSignature.has_value());

  // Its route gone (relay URL unset), the phone is still told through the last URL.
  reconcile(std::nullopt);
  ASSERT_TRUE(bridge->routeIDs().empty());
  factoryURLs.clear();
  bridge->sendControl("unpair", phone1);
  clock.advance(5s);  // the expiry counts from when the message goes out
  scheduler.runPending();
  ASSERT_EQ(factoryURLs, std::vector<std::optional<QUrl>>{QUrl("https://relay.example")});
  const auto fresh = made[pairingNumbered(1).id].back();
  ASSERT_TRUE(fresh->loopback.published().contains("control:unpair"));
  EXPECT_EQ(fresh->expiries.at("control:unpair"), RemoteDate(clock.now()) + 86400s);
  EXPECT_EQ(RemoteCrypto::open<RemoteControlPayload>(fresh->loopback.published().at("control:unpair"),
                                                     phone1.pairing.key, "control:unpair")
                .kind,
            "unpair");
}

TEST_F(RemoteBridgeTest, ClosuresOutliveTheBridgeHarmlessly) {
  useLoopbacks();
  PhoneSimulator phone(pairingNumbered(1));
  devices = {device(1, RemoteTransportKind::icloud)};
  reconcile();
  auto transport = counting(pairingNumbered(1).id);
  bridge.reset();
  // The store's callback and the stream end with the bridge; nothing runs into it.
  store.upsert(request("r1"));
  store.withdraw("r1");
  transport->loopback.yield(
      {"enroll:1", phone.seal(phone.enrollment("P", clock.now()), "enroll:1")});
  scheduler.runPending();
  EXPECT_TRUE(events.empty());
}

// A relay phone's whole round through the relay of our own: escalated, answered, applied.
TEST_F(RemoteBridgeTest, ARelayPhonesAnswerComesBackThroughTheRelay) {
  testing::TestRelay relay;
  bridge->transportFactory = [this](const RemoteDevice& d, const std::optional<QUrl>& url)
      -> std::shared_ptr<RemoteTransport> {
    if (!url) return nullptr;
    return std::make_shared<RelayRemoteTransport>(*url, d.pairing, scheduler);
  };
  PhoneSimulator phone(pairingNumbered(1));
  devices = {device(1, RemoteTransportKind::relay)};
  devices[0].keys = phone.keys();
  store.upsert(request("r1"));
  delay = 0;
  reconcile(QUrl(QString::fromStdString(relay.url())));
  scheduler.runPending();
  const std::string channel = RemoteCrypto::relayChannel(pairingNumbered(1).key);
  ASSERT_TRUE(testing::processEventsUntil([&] {
    const auto stored = relay.channel(channel);
    return stored.is_object() && stored["requests"].contains("r1");
  }));
  const auto sealed = phone.sealAnswer(phone.answer("r1", "0:allowOnce", false, clock.now(), "n1"));
  relay.addDecision(channel, {"d1", "r1", base64::encode(sealed.data(), sealed.size())});
  ASSERT_TRUE(testing::processEventsUntil([&] {
    scheduler.runPending();
    return !decided.empty();
  }));
  EXPECT_EQ(decided[0].first, "r1");
  EXPECT_EQ(store.decisionSources().at("r1"), "iphone");
}

// The bridge wired to the real pairing model, as the application does it.
class AttachedBridgeTest : public RemoteBridgeTest {
 protected:
  AttachedBridgeTest() {
    useLoopbacks();
    bridge->attach(model);
    model.onChange = [this] { bridge->reconcileRoutes(model.devices(), relayURL, true); };
  }
  void pair(std::vector<RemoteDevice> phones) {
    for (RemoteDevice& d : phones) d.createdAt = d.lastContactAt = clock.now();
    model.setDevices(std::move(phones));
    model.onChange();
  }
  // What went to the phone as a control message of `kind`, opened; none when nothing did.
  std::optional<RemoteControlPayload> control(const std::shared_ptr<CountingTransport>& t,
                                              const RemoteDevice& d, const std::string& kind) {
    const auto published = t->loopback.published();
    const auto it = published.find("control:" + kind);
    if (it == published.end()) return std::nullopt;
    return RemoteCrypto::open<RemoteControlPayload>(it->second, d.pairing.key, "control:" + kind);
  }

  InMemorySecretStore secrets;
  RemoteApprovalModel model{RemoteDeviceStorage::over(secrets), scheduler, clock};
  std::optional<QUrl> relayURL = QUrl("https://relay.example");
};

TEST_F(AttachedBridgeTest, APhonesSignedUnpairForgetsItWithoutTellingItBack) {
  PhoneSimulator phone(pairingNumbered(1));
  RemoteDevice d = device(1, RemoteTransportKind::relay);
  d.keys = phone.keys();
  pair({d});
  auto transport = counting(d.pairing.id);
  ASSERT_TRUE(transport);
  ASSERT_TRUE(transport->loopback.yield(
      {"unpair:" + d.pairing.id, phone.sealUnpair(phone.unpair(clock.now()))}));
  EXPECT_TRUE(model.devices().empty());
  EXPECT_TRUE(bridge->routeIDs().empty());
  scheduler.runPending();
  EXPECT_EQ(transport->closes, 1) << "the relay channel is deleted";
  EXPECT_FALSE(control(transport, d, "unpair").has_value());
}

TEST_F(AttachedBridgeTest, ForgettingAPhoneHereTellsIt) {
  const RemoteDevice a = device(1, RemoteTransportKind::relay);
  const RemoteDevice b = device(2, RemoteTransportKind::relay);
  pair({a, b});
  auto routedA = counting(a.pairing.id);
  model.forget(model.devices().at(0), /*notifyPhone=*/true);
  scheduler.runPending();
  const auto told = control(routedA, a, "unpair");
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->kind, "unpair");
  EXPECT_EQ(routedA->expiries.at("control:unpair"), RemoteDate(clock.now()) + 86400s);

  // Its route already gone (no relay URL now): told through the last relay URL.
  relayURL.reset();
  model.onChange();
  ASSERT_TRUE(bridge->routeIDs().empty());
  factoryURLs.clear();
  model.forget(model.devices().at(0), /*notifyPhone=*/true);
  scheduler.runPending();
  EXPECT_EQ(factoryURLs, std::vector<std::optional<QUrl>>{QUrl("https://relay.example")});
  EXPECT_TRUE(control(made[b.pairing.id].back(), b, "unpair").has_value());
}

TEST_F(AttachedBridgeTest, AConfirmedEnrollmentIsToldToThePhone) {
  PhoneSimulator phone(pairingNumbered(1));
  const RemoteDevice d = device(1, RemoteTransportKind::icloud);
  pair({d});
  auto transport = counting(d.pairing.id);
  const std::string id = "enroll:1";
  ASSERT_TRUE(transport->loopback.yield({id, phone.seal(phone.enrollment("Pixel", clock.now()), id)}));
  ASSERT_TRUE(model.pendingEnrollment().has_value());
  EXPECT_EQ(model.pendingEnrollment()->keys, phone.keys());
  EXPECT_FALSE(control(transport, d, "enrolled").has_value());

  model.finishEnrollment(true, clock.now());
  scheduler.runPending();
  const auto told = control(transport, d, "enrolled");
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(transport->expiries.at("control:enrolled"), RemoteDate(clock.now()) + 1800s);
  // The keys now stored check the phone's answers on the same route.
  EXPECT_EQ(bridge->deviceLookup(d.pairing.id)->keys, phone.keys());
}

}  // namespace
}  // namespace zembrol
