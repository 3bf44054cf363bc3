/*
 * Tests how the bridge keeps a route for each phone, made of a transport, an approval service and
 * a limits publisher, and matches the routes to the devices, the relay URL and the on/off setting.
 * The fixtures build on each other: loopback transports with plain callbacks, then the real
 * pairing model, then relay transports talking to a test relay. Changes go in through
 * reconcileRoutes, and envelopes from a phone pass its route's service and end in the bridge's
 * callbacks. A dropped route disappears from routeIDs at once but is released later, after its
 * remaining calls. Tests therefore run the scheduler, and with a relay the event loop too, before
 * they check what is left.
 */
#include "remote/remote_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "model/agent_action_wording.h"
#include "model/agent_request_store.h"
#include "platform/in_memory_cloud_database.h"
#include "model/base64.h"
#include "remote/crypto.h"
#include "remote/relay_remote_transport.h"
#include "support/deferred_results.h"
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

// The loopback, counting what a dropped route must never do to it. Its calls complete at once,
// or, with `completions.autoResult` unset, when the test finishes them.
class CountingTransport final : public RemoteTransport {
 public:
  void publish(const std::string& id, RemoteBytes sealed, RemoteDate expiresAt,
               std::optional<std::string> provider, std::optional<RemoteBytes> card,
               PublishCompletion done) override {
    // Kept by id, so a later message under the same id replaces the earlier expiry.
    expiries[id] = expiresAt;
    loopback.publish(id, std::move(sealed), expiresAt, std::move(provider), std::move(card),
                     [this, done = std::move(done)](Result result) {
                       // The loopback already holds the message at this point; just the report
                       // back is delayed. The bool given when a test finishes the call is ignored,
                       // and the loopback's own result is passed on.
                       completions.add([done, result](bool) {
                         if (done) done(result);
                       });
                     });
  }
  void withdraw(const std::string& id, Completion done) override {
    ++withdrawals;
    loopback.withdraw(id, later(std::move(done)));
  }
  std::unique_ptr<RemoteDecisionStream> decisions() override { return loopback.decisions(); }
  void acknowledge(const std::string& id, Completion done) override {
    loopback.acknowledge(id, later(std::move(done)));
  }
  void publishHistory(const std::string& id, RemoteBytes sealed, RemoteDate decidedAt,
                      Completion done) override {
    history.emplace_back(id, sealed);
    loopback.publishHistory(id, std::move(sealed), decidedAt, later(std::move(done)));
  }
  void publishLimits(RemoteBytes sealed, RemoteDate updatedAt, Completion done) override {
    loopback.publishLimits(std::move(sealed), updatedAt, later(std::move(done)));
  }
  void closeChannel(Completion done) override {
    ++closes;
    // The channel stays as it is in the loopback; the call is counted. The wrapper is invoked at
    // once, so the completion runs now or waits in `completions` like the others.
    later(std::move(done))();
  }

  // Wraps a completion so that calling it queues the real one in `completions`. An empty `done` is
  // accepted and still counts as a call in flight.
  Completion later(Completion done) {
    return [this, done = std::move(done)] {
      completions.add([done](bool) {
        if (done) done();
      });
    };
  }

  testing::DeferredResults completions;
  LoopbackRemoteTransport loopback;
  std::map<std::string, RemoteDate> expiries;
  std::vector<std::pair<std::string, RemoteBytes>> history;
  int withdrawals = 0;
  int closes = 0;
};

// The id ends in the digit and the key is 32 bytes of that value, so a simulator built from
// pairingNumbered(1) shares its key with device(1). Use one digit, since 10 would make the id a
// character longer.
RemotePairing pairingNumbered(int n) {
  return RemotePairing{"00000000-0000-4000-8000-00000000000" + std::to_string(n),
                       RemoteBytes(32, std::uint8_t(n))};
}

// The device has no keys, like a phone that is not enrolled yet. Tests that need signed answers
// set them.
RemoteDevice device(int n, RemoteTransportKind transport,
                    RemotePlatform platform = RemotePlatform::ios) {
  RemoteDevice d;
  d.pairing = pairingNumbered(n);
  d.platform = platform;
  d.transport = transport;
  d.name = "Phone " + std::to_string(n);
  return d;
}

// `bridge` is declared last, so it is destroyed before the store, clock, scheduler and lists that
// its callbacks use. Those callbacks write to one shared `events` list, which lets tests check the
// order between them.
class RemoteBridgeTest : public ::testing::Test {
 protected:
  RemoteBridgeTest() {
    AgentActionWording::setEnvironment({});
    RemoteBridge::Environment environment;
    environment.scheduler = &scheduler;
    environment.clock = &clock;
    // Used when the bridge makes its own iCloud transport, which happens in tests that do not
    // install the loopback factory.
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
          // Not owned: the pointer is valid while the route holds the publisher, and for a dropped
          // route until the scheduler's next turn.
          publishers.push_back(publisher.get());
          return publisher;
        },
        environment);
    // Searches the list at the time of the call, so keys a test stores later are found without new
    // routes.
    bridge->deviceLookup = [this](const std::string& id) -> std::optional<RemoteDevice> {
      for (const RemoteDevice& d : devices) {
        if (d.pairing.id == id) return d;
      }
      return std::nullopt;
    };
    bridge->recordContact = [this](const std::string& id) { events.push_back("contact " + id); };
    // Accepts, but stores no keys. A test that wants the phone enrolled sets them in `devices`
    // itself.
    bridge->enrollDevice = [this](const std::string& id, const DeviceKeys&,
                                  const std::string& name) {
      events.push_back("enroll " + id + " " + name);
      return true;
    };
    bridge->unpairDevice = [this](const std::string& id) { events.push_back("unpair " + id); };
  }
  ~RemoteBridgeTest() override { AgentActionWording::setEnvironment({}); }

  // Loopbacks for every phone; relay ones only with a relay URL.
  void useLoopbacks() {
    bridge->transportFactory =
        [this](const RemoteDevice& d,
               const std::optional<QUrl>& url) -> std::shared_ptr<RemoteTransport> {
      // Noted before the check, so calls that return no transport are counted too.
      factoryURLs.push_back(url);
      if (d.transport == RemoteTransportKind::relay && !url) return nullptr;
      auto transport = std::make_shared<CountingTransport>();
      // This second reference keeps a transport readable after its route has gone, and it counts
      // in use_count.
      made[d.pairing.id].push_back(transport);
      return transport;
    };
  }
  std::shared_ptr<CountingTransport> counting(const std::string& id) {
    // Null when the route's transport is not one of the counting loopbacks.
    return std::dynamic_pointer_cast<CountingTransport>(bridge->routeTransport(id));
  }
  void reconcile(const std::optional<QUrl>& url = QUrl("https://relay.example")) {
    // Passes the fixture's own `enabled`, so tests that switch remote approval off have to call
    // this again for it to take effect.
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
  // As the shell wires it: the store's finished requests reach the bridge.
  AgentRequestStore store{
      clock, [this] {
        AgentRequestStore::Hooks hooks;
        hooks.finished.push_back([this](const auto& r, const auto& d, const auto& s) {
          // The store is built before the bridge, and one test destroys the bridge early, so the
          // hook has to allow for there being none.
          if (bridge) bridge->recordFinished(r, d, s);
        });
        return hooks;
      }()};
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

// The signature decides whether a route can stay. The relay URL is part of it for relay phones and
// left out for iCloud phones, so a new URL replaces the former and keeps the latter.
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
  // Held here so that the transport can still be examined after its route is replaced.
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
  // Two relay phones and one iCloud phone: the new URL changes the first two signatures, and their
  // routes are built afresh.
  EXPECT_NE(bridge->routeTransport(pairingNumbered(1).id), relay1);
  EXPECT_EQ(bridge->routeTransport(pairingNumbered(2).id), cloud);
  EXPECT_EQ(made[pairingNumbered(1).id].size(), 2u);
  EXPECT_EQ(made[pairingNumbered(2).id].size(), 1u);
  // Read before the scheduler runs, while the dropped publisher still exists.
  EXPECT_FALSE(publishers[0]->running()) << "the dropped route's publisher is stopped";
  // A dropped route withdraws nothing and closes nothing.
  EXPECT_EQ(relay1->withdrawals, 0);
  // A replaced route must leave the phone's requests and its channel alone, because the new route
  // of the same phone carries on with them.
  EXPECT_EQ(relay1->closes, 0);

  // No relay URL: relay routes go, the iCloud one stays, the last URL is kept.
  reconcile(std::nullopt);
  EXPECT_EQ(bridge->routeIDs(), std::vector<std::string>{pairingNumbered(2).id});
  // Kept so that a phone without a route can still be told something later.
  EXPECT_EQ(bridge->lastRelayURL(), std::optional(QUrl("https://two.example")));
}

TEST_F(RemoteBridgeTest, TurningRemoteApprovalOffDropsEveryRoute) {
  useLoopbacks();
  devices = {device(1, RemoteTransportKind::relay), device(2, RemoteTransportKind::icloud)};
  store.upsert(request("r1"));
  reconcile();
  // r1 was waiting before the routes existed: building a route schedules what is already in the
  // store.
  ASSERT_TRUE(bridge->escalation("r1").has_value());
  // A plain pointer into the route. The check after switching off has to come before runPending,
  // which releases the service.
  RemoteApprovalService* service = bridge->routeService(pairingNumbered(1).id);
  EXPECT_TRUE(service->listening());
  store.upsert(request("r0"));  // finished requests reach every phone's history
  // Withdrawing finishes the request, and the store's hook hands it to the bridge, which records
  // it with both routes.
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
  // Without routes nothing fails when a request ends now.
  store.withdraw("r1");
}

TEST_F(RemoteBridgeTest, ICloudPhonesShareOneTransport) {
  devices = {device(1, RemoteTransportKind::icloud), device(2, RemoteTransportKind::icloud),
             device(3, RemoteTransportKind::relay)};
  // No loopback factory here, so the bridge makes the transports itself.
  reconcile(std::nullopt);
  ASSERT_EQ(bridge->routeIDs().size(), 2u) << "a relay phone without a relay URL has no route";
  EXPECT_EQ(bridge->routeTransport(pairingNumbered(1).id),
            bridge->routeTransport(pairingNumbered(2).id));
  // Dropped and added again, still the same instance.
  devices = {};
  reconcile(std::nullopt);
  // Asked for while no route exists, and compared below with the one the new route gets.
  const auto shared = bridge->makeTransport(device(1, RemoteTransportKind::icloud), std::nullopt);
  devices = {device(1, RemoteTransportKind::icloud)};
  reconcile(std::nullopt);
  EXPECT_EQ(bridge->routeTransport(pairingNumbered(1).id), shared);
  // One database for all of it: two phones, a period without routes, and a route made anew.
  EXPECT_EQ(cloudDatabasesMade, 1);
}

TEST_F(RemoteBridgeTest, EscalationGivesTheEarliestDeadlineStillToCome) {
  useLoopbacks();
  store.upsert(request("r1"));
  devices = {device(1, RemoteTransportKind::icloud)};
  // Read when the first route schedules r1. The change to 20 further down does not move that
  // deadline, so the two routes count down differently.
  delay = 60;
  reconcile();
  // The second phone's route is made after the setting changed.
  delay = 20;
  devices.push_back(device(2, RemoteTransportKind::icloud));
  reconcile();
  const Date start = clock.now();
  // Deadline and total both come from the second phone's route; a mix of the two would give a
  // wrong progress.
  EXPECT_EQ(bridge->escalation("r1"), (EscalationInfo{start + 20s, 20s}));
  scheduler.advance(20s);
  // At 20 s the second route has published and has no countdown left, so the first route's 60 s
  // shows. At 60 s that one ends too.
  EXPECT_EQ(bridge->escalation("r1"), (EscalationInfo{start + 60s, 60s}));
  scheduler.advance(40s);
  EXPECT_FALSE(bridge->escalation("r1").has_value());
  EXPECT_FALSE(bridge->escalation("unknown").has_value());
}

TEST_F(RemoteBridgeTest, APhonesAnswerIsAppliedWithItsSourceAfterItsContact) {
  useLoopbacks();
  PhoneSimulator phone(pairingNumbered(1));
  devices = {device(1, RemoteTransportKind::relay, RemotePlatform::android)};
  // Set before the answer is sent, so that its signature can be checked.
  devices[0].keys = phone.keys();
  store.upsert(request("r1"));
  delay = 0;
  reconcile();
  scheduler.runPending();
  auto transport = counting(pairingNumbered(1).id);
  ASSERT_TRUE(transport->loopback.published().contains("r1"));

  const auto answer = phone.answer("r1", "0:allowOnce", false, clock.now(), "nonce-1");
  ASSERT_TRUE(transport->loopback.yield({"r1", phone.sealAnswer(answer)}));
  // The contact is recorded before the decision, within the same delivery.
  EXPECT_EQ(events, (std::vector<std::string>{"contact " + pairingNumbered(1).id, "decide r1"}));
  // The source follows from the device's platform; the iOS phone in a later test gives "iphone".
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
  // Contact is recorded although the phone has no keys yet: opening the seal is enough to know it
  // is this phone.
  EXPECT_EQ(events, (std::vector<std::string>{"contact " + pairingNumbered(1).id,
                                              "enroll " + pairingNumbered(1).id + " Pixel"}));

  // Keys stored after the route was built are the ones its answers are checked with.
  devices[0].keys = phone.keys();
  store.upsert(request("r1"));
  delay = 0;
  // Reconciles the requests alone. The route stays the one that was built when the device had no
  // keys.
  bridge->reconcileRequests();
  scheduler.runPending();
  auto unsignedAnswer = phone.answer("r1", "0:allowOnce", false, clock.now(), "n1");
  // Removed after signing and before sealing, so the payload opens and fails at the signature.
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
  // The unpair is the sole event: no contact is recorded for a phone that is about to be
  // forgotten.
  EXPECT_EQ(events, std::vector<std::string>{"unpair " + pairingNumbered(1).id});
  EXPECT_TRUE(bridge->routeIDs().empty());
  scheduler.runPending();
  EXPECT_EQ(transport->closes, 1);
  EXPECT_FALSE(transport->loopback.published().contains("control:unpair"))
      << "the phone that asked is not told back";
}

// Deleting the channel is the dropped route's last call: a call still in flight could make the
// channel again. The route goes once that one has ended too.
TEST_F(RemoteBridgeTest, AnUnpairRequestClosesTheChannelAfterTheRoutesOtherCalls) {
  useLoopbacks();
  PhoneSimulator phone(pairingNumbered(1));
  devices = {device(1, RemoteTransportKind::relay)};
  devices[0].keys = phone.keys();
  reconcile();
  auto transport = counting(pairingNumbered(1).id);
  // Waits for the limits published at the start, so that this call is over and does not count
  // among those in flight below.
  ASSERT_TRUE(
      scheduler.runPendingUntil([&] { return !transport->loopback.limitsPublished().empty(); }));
  // From here on completions pile up until the test finishes them one by one.
  transport->completions.autoResult.reset();
  store.upsert(request("r0"));
  store.withdraw("r0");  // its history entry is under way
  bridge->unpairDevice = [this](const std::string&) {
    devices.clear();
    reconcile();
  };
  ASSERT_TRUE(transport->loopback.yield(
      {"unpair:" + pairingNumbered(1).id, phone.sealUnpair(phone.unpair(clock.now()))}));
  scheduler.runPending();
  ASSERT_TRUE(bridge->routeIDs().empty());
  EXPECT_EQ(transport->completions.waiting(), 2u) << "the history entry and the acknowledgement";
  EXPECT_EQ(transport->closes, 0) << "not while other calls are in flight";

  // One of two calls has ended. The channel must still stand, since the other could create it
  // again.
  ASSERT_TRUE(transport->completions.finishNext(true));
  scheduler.runPending();
  EXPECT_EQ(transport->closes, 0);
  ASSERT_TRUE(transport->completions.finishNext(true));
  // The last completion triggers the deletion directly, without a turn of the scheduler in
  // between.
  EXPECT_EQ(transport->closes, 1);
  scheduler.runPending();
  // Held by this test and the factory's list, and while the route stands, by the route too.
  const long outsideTheRoute = 2;
  EXPECT_GT(transport.use_count(), outsideTheRoute) << "the route waits for the deletion";
  // Ends the deletion itself, the last thing the route was waiting for.
  ASSERT_TRUE(transport->completions.finishNext(true));
  scheduler.runPending();
  EXPECT_EQ(transport.use_count(), outsideTheRoute) << "the route is gone";
  EXPECT_EQ(scheduler.scheduledTimers(), 0u) << "nothing of the route is left";
  EXPECT_EQ(transport->closes, 1);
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
  // Half an hour for "enrolled"; the "unpair" below is kept for a day, or 86400 s.
  EXPECT_EQ(routed->expiries.at("control:enrolled"), RemoteDate(clock.now()) + 1800s);
  const auto enrolled = RemoteCrypto::open<RemoteControlPayload>(
      routed->loopback.published().at("control:enrolled"), phone1.pairing.key, "control:enrolled");
  EXPECT_EQ(enrolled.kind, "enrolled");
  // Control messages from the computer carry no device signature; the shared key of the seal is
  // what the phone can check.
  EXPECT_FALSE(enrolled.deviceSignature.has_value());

  // Its route gone (relay URL unset), the phone is still told through the last URL.
  reconcile(std::nullopt);
  ASSERT_TRUE(bridge->routeIDs().empty());
  // Cleared so that the one entry found below belongs to sendControl.
  factoryURLs.clear();
  bridge->sendControl("unpair", phone1);
  // Moves the clock between asking and sending. An expiry computed in sendControl would come out
  // five seconds too early.
  clock.advance(5s);  // the expiry counts from when the message goes out
  scheduler.runPending();
  ASSERT_EQ(factoryURLs, std::vector<std::optional<QUrl>>{QUrl("https://relay.example")});
  // The transport made for this message. The phone's earlier one is also in the list, ahead of it.
  const auto fresh = made[pairingNumbered(1).id].back();
  ASSERT_TRUE(fresh->loopback.published().contains("control:unpair"));
  EXPECT_EQ(fresh->expiries.at("control:unpair"), RemoteDate(clock.now()) + 86400s);
  EXPECT_EQ(
      RemoteCrypto::open<RemoteControlPayload>(fresh->loopback.published().at("control:unpair"),
                                               phone1.pairing.key, "control:unpair")
          .kind,
      "unpair");
}

TEST_F(RemoteBridgeTest, ClosuresOutliveTheBridgeHarmlessly) {
  useLoopbacks();
  PhoneSimulator phone(pairingNumbered(1));
  devices = {device(1, RemoteTransportKind::icloud)};
  reconcile();
  // Keeps the transport alive past the bridge, so an envelope can still be sent into it.
  auto transport = counting(pairingNumbered(1).id);
  bridge.reset();
  // The store's callback and the stream end with the bridge; nothing runs into it.
  store.upsert(request("r1"));
  store.withdraw("r1");
  // The result is ignored, because with the service gone there may be nobody listening; what
  // counts is that no callback runs.
  transport->loopback.yield(
      {"enroll:1", phone.seal(phone.enrollment("P", clock.now()), "enroll:1")});
  scheduler.runPending();
  EXPECT_TRUE(events.empty());
}

// A relay phone's whole round through the relay of our own: escalated, answered, applied.
TEST_F(RemoteBridgeTest, ARelayPhonesAnswerComesBackThroughTheRelay) {
  testing::TestRelay relay;
  bridge->transportFactory =
      [this](const RemoteDevice& d,
             const std::optional<QUrl>& url) -> std::shared_ptr<RemoteTransport> {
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
  // Derived from the pairing key, which is how both ends arrive at the same channel without
  // exchanging its name.
  const std::string channel = RemoteCrypto::relayChannel(pairingNumbered(1).key);
  ASSERT_TRUE(testing::processEventsUntil([&] {
    const auto stored = relay.channel(channel);
    // The channel does not exist until the transport has created it, so its type is checked before
    // looking inside.
    return stored.is_object() && stored["requests"].contains("r1");
  }));
  const auto sealed = phone.sealAnswer(phone.answer("r1", "0:allowOnce", false, clock.now(), "n1"));
  relay.addDecision(channel, {"d1", "r1", base64::encode(sealed.data(), sealed.size())});
  ASSERT_TRUE(testing::processEventsUntil([&] {
    // Both loops are needed: the relay's replies arrive through the event loop, while work put on
    // the manual scheduler waits for this call.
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
    // Passes true for the setting, so routes here come and go with the phones and the relay URL
    // alone.
    model.onChange = [this] { bridge->reconcileRoutes(model.devices(), relayURL, true); };
  }
  void pair(std::vector<RemoteDevice> phones) {
    // Both dates are now, so the phones start out as just paired and just heard from.
    for (RemoteDevice& d : phones) d.createdAt = d.lastContactAt = clock.now();
    model.setDevices(std::move(phones));
    // Called directly, so the routes stand when pair returns.
    model.onChange();
  }
  // What went to the phone as a control message of `kind`, opened; none when nothing did.
  std::optional<RemoteControlPayload> control(const std::shared_ptr<CountingTransport>& t,
                                              const RemoteDevice& d, const std::string& kind) {
    // Held in a local so that the iterator below points into a map that is still there.
    const auto published = t->loopback.published();
    const auto it = published.find("control:" + kind);
    if (it == published.end()) return std::nullopt;
    return RemoteCrypto::open<RemoteControlPayload>(it->second, d.pairing.key, "control:" + kind);
  }

  // Declared before the model, whose storage works on it. Both belong to the derived fixture and
  // are gone before the base's bridge, so the bridge's destruction must not reach into the model.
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
  // The phone is forgotten during the delivery. The deletion of the channel follows once the
  // scheduler runs.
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
  // Fetched before the phone is forgotten, as afterwards the bridge has no route to ask.
  auto routedA = counting(a.pairing.id);
  model.forget(model.devices().at(0), /*notifyPhone=*/true);
  scheduler.runPending();
  const auto told = control(routedA, a, "unpair");
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->kind, "unpair");
  EXPECT_EQ(routedA->expiries.at("control:unpair"), RemoteDate(clock.now()) + 86400s);

  // Its route already gone (no relay URL now): told through the last relay URL.
  relayURL.reset();
  // Drops the route of the phone that remains. Its message then needs a transport of its own, made
  // with the URL the bridge has kept.
  model.onChange();
  ASSERT_TRUE(bridge->routeIDs().empty());
  factoryURLs.clear();
  // Phone a is gone, so index 0 is now b.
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
  ASSERT_TRUE(
      transport->loopback.yield({id, phone.seal(phone.enrollment("Pixel", clock.now()), id)}));
  // The enrollment waits for a person to confirm it; until then the phone is told nothing.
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

// The bridge and the pairing model as the application wires them, over relay transports
// against the relay of our own.
class RelayBridgeTest : public AttachedBridgeTest {
 protected:
  RelayBridgeTest() {
    bridge->transportFactory =
        [this](const RemoteDevice& d,
               const std::optional<QUrl>& url) -> std::shared_ptr<RemoteTransport> {
      if (!url) return nullptr;
      // Reads relayOptions when the transport is made; tests that change a timeout do so before
      // pairing.
      auto transport =
          std::make_shared<RelayRemoteTransport>(*url, d.pairing, scheduler, relayOptions);
      // Stored as a weak pointer, because allReleased watches for the moment the last owner lets
      // go.
      relays.push_back(transport);
      return transport;
    };
  }
  // Pairs the phone through `relay` and waits until its route has settled: polling the relay,
  // its first limits published.
  void pairThrough(const testing::TestRelay& relay, const RemoteDevice& d) {
    relayURL = QUrl(QString::fromStdString(relay.url()));
    pair({d});
    const std::string channel = RemoteCrypto::relayChannel(d.pairing.key);
    ASSERT_TRUE(testing::processEventsUntil([&] {
      scheduler.runPending();
      const auto stored = relay.channel(channel);
      // Both signs together mean the opening calls are over: one poll is held open and the first
      // limits have arrived. What a test sends next is then not mixed up with them.
      return relay.heldPolls(channel) == 1 && stored.is_object() && !stored["limits"].is_null();
    }));
  }
  // Runs the event loop (not the clock) until the bridge has let go of every relay transport.
  bool allReleased() {
    // Covers every transport made so far, those of earlier runs included. The limit of 10 s is
    // real time.
    return testing::processEventsUntil(
        [&] {
          scheduler.runPending();
          return std::all_of(relays.begin(), relays.end(),
                             [](const auto& relay) { return relay.expired(); });
        },
        10s);
  }

  // Whether the relay was sent `method` on the channel's path followed by `rest` (":" may be
  // sent escaped).
  static bool sent(const testing::TestRelay& relay, const std::string& method,
                   const std::string& channel, std::string rest = {}) {
    const auto log = relay.log();
    const std::string path = "/v1/channels/" + channel + rest;
    std::string escaped = path;
    // The last colon is the one in an id such as control:unpair, which becomes control%3Aunpair. A
    // path without a colon leaves both spellings equal.
    if (const auto colon = escaped.rfind(':'); colon != std::string::npos) {
      escaped.replace(colon, 1, "%3A");
    }
    return std::any_of(log.begin(), log.end(), [&](const auto& request) {
      return request.method == method && (request.path() == path || request.path() == escaped);
    });
  }

  std::vector<std::weak_ptr<RelayRemoteTransport>> relays;
  RelayRemoteTransport::Options relayOptions;
};

// "Forget" in the Phones tab (and a refused enrollment, and the five-day rule) tells the phone
// through the relay, whether its route still stands or is gone already.
TEST_F(RelayBridgeTest, ForgettingAPhoneTellsItThroughTheRelayEveryTime) {
  const RemoteDevice d = device(1, RemoteTransportKind::relay);
  const std::string channel = RemoteCrypto::relayChannel(d.pairing.key);
  for (const bool routed : {true, false}) {
    SCOPED_TRACE(routed ? "through its route" : "through a transport of its own");
    int told = 0;
    // Repeated because the order of network events differs from run to run, and a message lost now
    // and then would pass a single try.
    for (int run = 0; run < 10; ++run) {
      // A new relay for each run, so nothing stored by the run before can be taken for this run's
      // message.
      testing::TestRelay relay;
      pairThrough(relay, d);
      if (!routed) {
        relayURL.reset();  // the route goes; the last relay URL is kept
        model.onChange();
        ASSERT_TRUE(bridge->routeIDs().empty());
        // Waits until the old route has fully gone, so that the message can travel only by a
        // transport made for it.
        ASSERT_TRUE(allReleased());
      }
      model.forget(model.devices().at(0), /*notifyPhone=*/true);
      ASSERT_TRUE(allReleased()) << "a dropped route outlives its last call";
      EXPECT_EQ(scheduler.scheduledTimers(), 0u) << "its grace timer goes with it";
      const auto stored = relay.channel(channel);
      // Skips the count instead of stopping, so that the check at the end can say how many of the
      // ten runs arrived.
      if (!stored.is_object() || !stored["requests"].contains("control:unpair")) continue;
      const auto sealed =
          base64::decode(stored["requests"]["control:unpair"]["payload"].get<std::string>());
      ASSERT_TRUE(sealed.has_value());
      EXPECT_EQ(
          RemoteCrypto::open<RemoteControlPayload>(*sealed, d.pairing.key, "control:unpair").kind,
          "unpair");
      ++told;
    }
    EXPECT_EQ(told, 10) << "\"control:unpair\" reached the relay in " << told << " of 10 runs";
  }
}

TEST_F(RelayBridgeTest, APhonesOwnUnpairDeletesItsRelayChannelEveryTime) {
  PhoneSimulator phone(pairingNumbered(1));
  RemoteDevice d = device(1, RemoteTransportKind::relay);
  d.keys = phone.keys();
  const std::string channel = RemoteCrypto::relayChannel(d.pairing.key);
  int deleted = 0;
  for (int run = 0; run < 10; ++run) {
    testing::TestRelay relay;
    pairThrough(relay, d);
    // Made anew each run, as is the decision id below, so that no run sends an envelope the relay
    // or the service has met before.
    const auto sealed = phone.sealUnpair(phone.unpair(clock.now()));
    relay.addDecision(channel, {"u" + std::to_string(run), "unpair:" + d.pairing.id,
                                base64::encode(sealed.data(), sealed.size())});
    ASSERT_TRUE(testing::processEventsUntil([&] {
      scheduler.runPending();
      return model.devices().empty();
    }));
    // The deletion is the route's last call, so the relay's state is final once the transports are
    // released.
    ASSERT_TRUE(allReleased());
    // A deleted channel reads as null, the same as one that does not exist.
    if (relay.channel(channel).is_null()) ++deleted;
    EXPECT_FALSE(sent(relay, "PUT", channel, "/requests/control:unpair"))
        << "the phone that asked is not told back";
  }
  EXPECT_EQ(deleted, 10) << "the channel was deleted in " << deleted << " of 10 runs";
}

// A relay that never answers holds a dropped route until the call's own deadline, however far
// the clock moves meanwhile, and no longer.
TEST_F(RelayBridgeTest, ADroppedRouteWaitsForItsCallUntilItsOwnDeadline) {
  // Counted by the network call in real time, not by the manual clock. It is shorter than the 10 s
  // allReleased waits for.
  relayOptions.requestTimeout = 3s;
  PhoneSimulator phone(pairingNumbered(1));
  RemoteDevice d = device(1, RemoteTransportKind::relay);
  d.keys = phone.keys();
  const std::string channel = RemoteCrypto::relayChannel(d.pairing.key);
  // Pairs a way of losing the phone with the call that ends its route: the message when it is
  // forgotten here, the deletion when it asked itself.
  struct Case {
    const char* name;
    testing::TestRelay::Route stalled;
    std::string method, rest;  // the call the relay holds
    bool phoneAsks;
  };
  const Case cases[] = {
      {"forgotten here", testing::TestRelay::Route::requests, "PUT", "/requests/control:unpair",
       false},
      {"its own unpair", testing::TestRelay::Route::channel, "DELETE", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRelay relay;
    pairThrough(relay, d);
    // Set after pairing, whose own calls to the relay need answers.
    relay.fail(c.stalled, testing::TestRelay::Fault::stall);
    if (c.phoneAsks) {
      const auto sealed = phone.sealUnpair(phone.unpair(clock.now()));
      relay.addDecision(
          channel, {"u1", "unpair:" + d.pairing.id, base64::encode(sealed.data(), sealed.size())});
    } else {
      model.forget(model.devices().at(0), /*notifyPhone=*/true);
    }
    // Waits until the relay has logged the call, so the route is known to be held by it and not
    // just about to start.
    ASSERT_TRUE(testing::processEventsUntil([&] {
      scheduler.runPending();
      return sent(relay, c.method, channel, c.rest);
    }));
    EXPECT_TRUE(model.devices().empty());
    EXPECT_TRUE(bridge->routeIDs().empty());
    ASSERT_FALSE(relays.back().expired()) << "the dropped route waits for its call";

    // Moves the manual clock far past the 3 s in an instant. A timer of the bridge would fire here
    // and release the transport too early.
    scheduler.advance(60s);
    EXPECT_FALSE(relays.back().expired()) << "no grace of the route's own cuts its call";
    EXPECT_TRUE(allReleased()) << "released once the call's deadline has passed";
    EXPECT_EQ(scheduler.scheduledTimers(), 0u) << "nothing of the route is left";
  }
}

// Over a slow link (a second before each answer) a phone forgotten without a route still gets
// its "control:unpair": the channel's creation and the message together take longer than any
// short grace would allow.
TEST_F(RelayBridgeTest, AControlMessageOverASlowLinkIsNotCut) {
  const RemoteDevice d = device(1, RemoteTransportKind::relay);
  const std::string channel = RemoteCrypto::relayChannel(d.pairing.key);
  testing::TestRelay relay;
  pairThrough(relay, d);
  relayURL.reset();  // the route goes; the last relay URL is kept
  model.onChange();
  ASSERT_TRUE(bridge->routeIDs().empty());
  ASSERT_TRUE(allReleased());

  // Slowed only now, so that pairing and the release of the old route run at full speed.
  relay.setDelay(1s);
  model.forget(model.devices().at(0), /*notifyPhone=*/true);
  scheduler.runPending();  // the message's route starts its calls
  scheduler.advance(30s);  // the computer's clock runs on while they are on their way
  // Waits up to 20 s instead of using allReleased with its 10 s, since at least two calls of a
  // second or more follow one another.
  ASSERT_TRUE(testing::processEventsUntil(
      [&] {
        scheduler.runPending();
        return std::all_of(relays.begin(), relays.end(),
                           [](const auto& relay) { return relay.expired(); });
      },
      20s));
  const auto stored = relay.channel(channel);
  ASSERT_TRUE(stored.is_object());
  EXPECT_TRUE(stored["requests"].contains("control:unpair"));
}

// A publish that fails once its phone is forgotten (while "control:unpair" is still on its way)
// is not tried again: after that message the phone receives nothing.
TEST_F(RelayBridgeTest, AForgottenPhoneReceivesNothingAfterItsUnpairMessage) {
  relayOptions.requestTimeout = 1s;  // the held "control:unpair" ends there
  const RemoteDevice d = device(1, RemoteTransportKind::relay);
  const std::string channel = RemoteCrypto::relayChannel(d.pairing.key);
  testing::TestRelay relay;
  pairThrough(relay, d);
  delay = 0;
  // Fails a single call to the requests route with status 500, and r1's publish is the next one to
  // arrive there.
  relay.fail(testing::TestRelay::Route::requests, testing::TestRelay::Fault::status, 1, 500);
  store.upsert(request("r1"));
  bridge->reconcileRequests();
  scheduler.runPending();  // r1's publish starts
  // Forgotten while r1's publish is still on its way, so its failure comes back to a route that
  // has already been dropped.
  model.forget(model.devices().at(0), /*notifyPhone=*/true);
  // Runs the event loop but not the scheduler here and in the next wait, which keeps the unpair
  // message from going out before r1 has failed.
  ASSERT_TRUE(testing::processEventsUntil([&] { return bridge->routeIDs().empty(); }));
  ASSERT_TRUE(testing::processEventsUntil([&] {
    // The weak pointer is locked for the length of this check, so the test does not keep the
    // transport alive.
    const auto transport = relays.back().lock();
    return transport && transport->lastError() == std::optional<std::string>("server(500)");
  }));

  // Set before the scheduler runs, so the unpair message is held and the route stays alive while
  // the clock passes the retry times.
  relay.fail(testing::TestRelay::Route::requests, testing::TestRelay::Fault::stall);
  scheduler.runPending();  // "control:unpair" goes out, and the relay holds it
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return sent(relay, "PUT", channel, "/requests/control:unpair"); }));
  scheduler.advance(5 * kPublishRetryLongest);  // past any retry of r1
  ASSERT_TRUE(allReleased());

  const auto log = relay.log();
  const auto unpair = std::find_if(log.begin(), log.end(), [](const auto& request) {
    // Accepts both spellings, since the colon may be sent escaped.
    return request.path().ends_with("control:unpair") ||
           request.path().ends_with("control%3Aunpair");
  });
  ASSERT_NE(unpair, log.end());
  // Whatever the relay logged after the unpair message is reported with its method and path, so a
  // failure names the call that came too late.
  for (auto it = unpair + 1; it != log.end(); ++it) {
    ADD_FAILURE() << "after \"control:unpair\": " << it->method << " " << it->path();
  }
  // r1 did not reach the phone before the message either: its one attempt was the one that failed.
  EXPECT_FALSE(relay.channel(channel)["requests"].contains("r1"));
}

}  // namespace
}  // namespace zembrol
