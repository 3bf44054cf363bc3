/*
 * Tests how requests waiting in the store reach a paired phone and how the phone's answers come
 * back. The fixture joins a real store and service to a recording loopback transport, a clock and
 * scheduler moved by hand, and a simulated phone that shares the pairing. A test adds requests,
 * calls reconcile and moves the scheduler, then reads what the transport recorded. Envelopes from
 * the phone enter through the loopback and are handled within that same call, ending in `decided`,
 * a callback or lastRejection. The service reads its settings through closures over fixture
 * fields, so a test changes them between two calls without rebuilding anything.
 */
#include "remote/remote_approval_service.h"

#include <stdlib.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "model/agent_action_wording.h"
#include "model/agent_request_store.h"
#include "model/base64.h"
#include "remote/crypto.h"
#include "remote/replay_nonce_store.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/phone_simulator.h"
#include "support/sample_requests.h"
#include "support/scoped_environment.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::PhoneSimulator;

// The loopback, with a record of every call and a publish that can be held or made to fail.
class RecordingTransport final : public RemoteTransport {
 public:
  // The arguments of one publish call, kept whatever its outcome, so failed, refused and held
  // attempts count as well.
  struct Publish {
    std::string id;
    RemoteBytes sealed;
    RemoteDate expiresAt;
    std::optional<std::string> provider;
    std::optional<RemoteBytes> card;
  };
  struct History {
    std::string id;
    RemoteBytes sealed;
    RemoteDate decidedAt;
  };

  void publish(const std::string& id, RemoteBytes sealed, RemoteDate expiresAt,
               std::optional<std::string> provider, std::optional<RemoteBytes> card,
               PublishCompletion done) override {
    publishes.push_back({id, sealed, expiresAt, provider, card});
    // Captures copies, because a held delivery runs long after publish has returned and its
    // arguments are gone.
    auto deliver = [this, id, sealed, expiresAt, provider, card, done](bool ok) {
      // Checked at delivery and before `ok`, so a refusal wins even over release(true). The second
      // field of the Result marks the failure as final, where the network failure below may be
      // tried again.
      if (refusePublishes) return done(Result{"server(400)", true});
      if (!ok) return done(Result{"the network is down"});
      loopback.publish(id, sealed, expiresAt, provider, card, done);
    };
    // Holding takes precedence over failPublishes: the outcome of a held publish is the argument
    // later given to release.
    if (holdPublishes) {
      held.push_back(deliver);
    } else {
      deliver(!failPublishes);
    }
  }
  void withdraw(const std::string& id, Completion done) override {
    withdrawals.push_back(id);
    loopback.withdraw(id, std::move(done));
  }
  std::unique_ptr<RemoteDecisionStream> decisions() override { return loopback.decisions(); }
  void acknowledge(const std::string& requestID, Completion done) override {
    acknowledgements.push_back(requestID);
    loopback.acknowledge(requestID, std::move(done));
  }
  void publishHistory(const std::string& id, RemoteBytes sealed, RemoteDate decidedAt,
                      Completion done) override {
    // Copies the sealed bytes before the next line moves them into the loopback.
    histories.push_back({id, sealed, decidedAt});
    loopback.publishHistory(id, std::move(sealed), decidedAt, std::move(done));
  }
  void publishLimits(RemoteBytes sealed, RemoteDate updatedAt, Completion done) override {
    loopback.publishLimits(std::move(sealed), updatedAt, std::move(done));
  }

  // Completes the oldest held publish.
  void release(bool ok) {
    // Taken out of the list before it runs, because a completion may publish again and so append
    // to `held` while it is running. The list must not be empty here.
    auto next = std::move(held.front());
    held.erase(held.begin());
    next(ok);
  }

  // Public, so that tests can feed envelopes in and see what the phone would currently find.
  LoopbackRemoteTransport loopback;
  bool holdPublishes = false;
  bool failPublishes = false;
  bool refusePublishes = false;  // refused for good
  // Oldest first, the order in which release completes them.
  std::vector<std::function<void(bool)>> held;
  std::vector<Publish> publishes;
  std::vector<std::string> withdrawals;
  std::vector<std::string> acknowledgements;
  std::vector<History> histories;
};

// The members are declared in the order they depend on each other. `service` comes last because
// its initializer already uses the store, transport, scheduler, clock and settings, and it is
// therefore destroyed before them.
class RemoteApprovalServiceTest : public ::testing::Test {
 protected:
  // The wording's environment is static, so it is set to the same empty value before and after
  // each test and no test sees what another one left.
  RemoteApprovalServiceTest() { AgentActionWording::setEnvironment({}); }
  ~RemoteApprovalServiceTest() override { AgentActionWording::setEnvironment({}); }

  // The closures capture the fixture and read its fields at the time of the call. Setting
  // `enabled`, `delay`, `pairing` or `keys` therefore takes effect at the service's next question.
  RemoteApprovalService::Configuration configuration() {
    RemoteApprovalService::Configuration c;
    c.isEnabled = [this] { return enabled; };
    c.escalationDelay = [this] { return delay; };
    c.pairing = [this] { return pairing; };
    c.keys = [this] { return keys; };
    // Records the keys without storing them in `keys`, so a second enrollment in the same test is
    // again one with unknown keys.
    c.enroll = [this](const DeviceKeys& k, const std::string& name) {
      enrollments.emplace_back(k, name);
      return enrollAnswer;
    };
    c.unpair = [this] { ++unpairs; };
    // Filed under the simulator's pairing rather than the `pairing` field, so loading and saving
    // work even after a test has reset that field.
    c.loadNonces = [this] { return loadReplayNonces(phone.pairing().id); };
    c.saveNonces = [this](const ReplayNonces& n) { saveReplayNonces(n, phone.pairing().id); };
    return c;
  }

  // Also serves as a restart: on assignment to `service`, the new one is built and started before
  // the old one is destroyed. The decision callback only records, so a decided request stays
  // pending in the store until the test changes that.
  std::unique_ptr<RemoteApprovalService> makeService() {
    auto made = std::make_unique<RemoteApprovalService>(
        store, transport, configuration(),
        [this](const std::string& id, const AgentDecision& d) { decided.emplace_back(id, d); },
        scheduler, clock);
    made->start();
    return made;
  }

  NormalizedAgentRequest request(std::string id, RequestRisk risk = RequestRisk::low) {
    NormalizedAgentRequest r = testing::hookCommandRequest(std::move(id), clock.now(), risk);
    // The order matters, since an answer names its option by position and kind. "0:allowOnce" and
    // "2:deny" fit this list, while "0:deny" does not.
    r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::allowForSession(),
                            AgentDecision::deny()};
    return r;
  }
  void add(NormalizedAgentRequest r) { store.upsert(std::move(r)); }
  // Changes the store and nothing else. Timers and published requests follow at the next
  // reconcile, but an answer from the phone already finds the request gone.
  void answerAtComputer(const std::string& id) { store.beginAnswering(id, AgentDecision::deny()); }

  // The phone's signed answer, sealed.
  RemoteDecisionEnvelope answer(const std::string& id, const std::string& option,
                                const std::string& nonce, bool confirmed = false) {
    const auto payload = phone.answer(id, option, confirmed, clock.now(), nonce);
    return {id, phone.sealAnswer(payload)};
  }
  // The envelope's id is also the additional data of the seal. The two must be equal, or the
  // service cannot open the payload.
  RemoteDecisionEnvelope enrollment(std::string name = "Pixel") {
    const std::string id = "enroll:1";
    return {id, phone.seal(phone.enrollment(std::move(name), clock.now()), id)};
  }
  RemoteDecisionEnvelope signedUnpair() {
    return {"unpair:" + phone.pairing().id, phone.sealUnpair(phone.unpair(clock.now()))};
  }
  // Takes the pairing id as a parameter so that a test can name a pairing other than the phone's
  // own. The payload is sealed with the right key either way.
  RemoteDecisionEnvelope unsignedUnpair(const std::string& pairingID) {
    const std::string id = "unpair:" + pairingID;
    return {id, phone.seal(RemoteControlPayload{"unpair", clock.now(), std::nullopt}, id)};
  }
  void send(const RemoteDecisionEnvelope& envelope) {
    ASSERT_TRUE(transport->loopback.yield(envelope));
  }
  // Escalates `id` with delay 0 and checks it went out.
  void publishNow(const std::string& id) {
    // The setting stays at 0 afterwards, and the reconciliation covers the whole store, so other
    // waiting requests go out too. published() includes a publish still in flight, which is why
    // the check below also holds while the transport is holding publishes.
    delay = 0;
    service->reconcile();
    scheduler.runPending();
    ASSERT_TRUE(service->published().contains(id));
  }
  // Asks what the loopback holds at this moment, as opposed to published(), which is the service's
  // own record.
  bool sentToPhone(const std::string& id) { return transport->loopback.published().contains(id); }

  // Declared ahead of the variables that point into it, so the directory outlasts them and the
  // service that may write there.
  testing::TempDir home;
  testing::ScopedEnvironmentVariable homeVariable{"HOME", home.str()};
  testing::ScopedEnvironmentVariable dataVariable{"XDG_DATA_HOME", home.str() + "/data"};
  testing::ScopedEnvironmentVariable configVariable{"XDG_CONFIG_HOME", home.str() + "/config"};
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  AgentRequestStore store{clock};
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  PhoneSimulator phone{testing::goldenPairing()};

  bool enabled = true;
  // In seconds, as a double, which lets tests pass negative, infinite and NaN values.
  double delay = 30;
  // The same pairing the simulator was given; with another key neither side could open what the
  // other sealed.
  std::optional<RemotePairing> pairing = testing::goldenPairing();
  // The phone counts as enrolled from the start. Tests about a phone that is not enrolled yet
  // reset this.
  std::optional<DeviceKeys> keys = phone.keys();
  bool enrollAnswer = true;
  std::vector<std::pair<DeviceKeys, std::string>> enrollments;
  int unpairs = 0;
  std::vector<std::pair<std::string, AgentDecision>> decided;
  std::unique_ptr<RemoteApprovalService> service = makeService();
};

// --- Escalation -------------------------------------------------------------------------------

TEST_F(RemoteApprovalServiceTest, PublishesAfterTheDelayWithACountdownUntilThen) {
  // The boundary is tested from both sides: nothing at 29.9 s, one publish at 30 s. The request
  // has no project name, yet payload and card must still carry one.
  NormalizedAgentRequest r = request("r1");
  r.projectName = "";
  add(r);
  const Date start = clock.now();
  service->reconcile();
  ASSERT_EQ(service->escalation("r1"), (EscalationInfo{start + 30s, 30s}));

  scheduler.advance(29900ms);
  EXPECT_TRUE(transport->publishes.empty());
  EXPECT_TRUE(service->scheduled().contains("r1"));
  scheduler.advance(100ms);
  ASSERT_EQ(transport->publishes.size(), 1u);
  // The countdown ends with the publish: the request moves from scheduled() to published() and has
  // no escalation any more.
  EXPECT_FALSE(service->escalation("r1"));
  EXPECT_TRUE(service->scheduled().empty());
  EXPECT_TRUE(service->published().contains("r1"));

  // What the phone gets: the request sealed under its id, the card under the display key.
  const auto& sent = transport->publishes[0];
  EXPECT_EQ(sent.provider, "claudeCode");
  // The request itself gets no real expiry, so it leaves the phone by being answered or withdrawn.
  EXPECT_EQ(sent.expiresAt, kRemoteFarFuture);
  // Opening needs the request id the payload was sealed under; the card further down is opened by
  // another method.
  const auto payload = phone.open<RemoteRequestPayload>(sent.sealed, "r1");
  EXPECT_EQ(payload.project, "Phone");
  EXPECT_EQ(payload.createdAt, RemoteDate(clock.now()));
  ASSERT_EQ(payload.options.size(), 3u);
  ASSERT_TRUE(sent.card);
  EXPECT_EQ(phone.openCard(*sent.card, "r1").project, "Phone");
}

// With r1 added at 0 s and first reconciled at 20 s, the deadline is 50 s. The second
// reconciliation at 49 s must not move it, or the publish one second later would be missing.
TEST_F(RemoteApprovalServiceTest, TheDelayCountsFromTheFirstReconciliationThatSchedules) {
  add(request("r1"));
  scheduler.advance(20s);  // pending, but nobody reconciled yet
  service->reconcile();
  const Date scheduledAt = clock.now();
  scheduler.advance(29s);
  service->reconcile();  // already scheduled: the deadline stays
  EXPECT_EQ(service->escalation("r1")->deadline, scheduledAt + 30s);
  EXPECT_TRUE(transport->publishes.empty());
  scheduler.advance(1s);
  EXPECT_EQ(transport->publishes.size(), 1u);
}

TEST_F(RemoteApprovalServiceTest, NoDelayGoesOutOnTheTimersFirstTurnWithoutACountdown) {
  // Zero, negative and NaN all mean no delay. NaN compares false with everything, so it has to be
  // caught before it becomes a duration.
  for (const double value : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(value);
    // Each turn publishes one request, so the count gives a new id every time: r0, r1, r2.
    const std::string id = "r" + std::to_string(transport->publishes.size());
    add(request(id));
    delay = value;
    service->reconcile();
    EXPECT_TRUE(service->scheduled().contains(id));
    // A timer exists but has no deadline to show. The publish still waits for the scheduler, so
    // reconcile itself does not call the transport.
    EXPECT_TRUE(service->deadlines().empty());
    EXPECT_FALSE(sentToPhone(id));
    scheduler.runPending();
    EXPECT_TRUE(sentToPhone(id));
  }
}

TEST_F(RemoteApprovalServiceTest, AnEndlessDelayIsCutRatherThanOverflowing) {
  add(request("r1"));
  // Infinity has no value in clock ticks. The total must be the cap, and the deadline must lie
  // ahead of now, which an overflowing sum could turn into a time in the past.
  delay = std::numeric_limits<double>::infinity();
  service->reconcile();
  ASSERT_TRUE(service->escalation("r1"));
  EXPECT_EQ(service->escalation("r1")->total.count(), kMaxEscalationDelaySeconds);
  EXPECT_GT(service->escalation("r1")->deadline, clock.now());
}

TEST_F(RemoteApprovalServiceTest, DesktopChatAndPreviewRequestsAreNeverScheduled) {
  NormalizedAgentRequest chat = request("chat");
  // The origin alone keeps these two out: they are otherwise ordinary requests, and with no delay
  // and a minute of waiting they would have gone.
  chat.origin = AgentRequestOrigin::desktopChat;
  NormalizedAgentRequest preview = request("preview");
  preview.origin = AgentRequestOrigin::preview;
  add(chat);
  add(preview);
  delay = 0;
  service->reconcile();
  scheduler.advance(1min);
  EXPECT_TRUE(service->scheduled().empty());
  EXPECT_TRUE(transport->publishes.empty());
}

// --- Answered at the computer, failures, switched off ------------------------------------------

TEST_F(RemoteApprovalServiceTest, AnsweredAtTheComputerBeforeTheDeadlineCancelsTheTimer) {
  add(request("r1"));
  service->reconcile();
  answerAtComputer("r1");
  service->reconcile();
  EXPECT_TRUE(service->scheduled().empty());
  EXPECT_TRUE(service->deadlines().empty());
  // Runs past the old deadline at 30 s, to show that the timer is gone and not merely hidden from
  // scheduled().
  scheduler.advance(1min);
  EXPECT_TRUE(transport->publishes.empty());
}

TEST_F(RemoteApprovalServiceTest, AnsweredAtTheComputerAfterPublishingIsWithdrawn) {
  add(request("r1"));
  publishNow("r1");
  answerAtComputer("r1");
  service->reconcile();
  // The withdrawal happens inside reconcile, without a turn of the scheduler.
  EXPECT_TRUE(service->published().empty());
  EXPECT_EQ(transport->withdrawals, std::vector<std::string>{"r1"});
  EXPECT_FALSE(sentToPhone("r1"));
}

// A publish that fails is tried again, after pauses that double, for as long as its request
// waits, and each failure is logged with its reason.
TEST_F(RemoteApprovalServiceTest, AFailedPublishIsTriedAgainWithBackOffWhileTheRequestWaits) {
  testing::LogCapture log;
  add(request("r1"));
  transport->failPublishes = true;
  // Attempts fall at 30, 32, 36 and 44 s: the pauses are 2, 4 and 8 s. The first three fail and
  // the fourth gets through.
  service->reconcile();
  scheduler.advance(30s);
  ASSERT_EQ(transport->publishes.size(), 1u);
  EXPECT_TRUE(service->published().empty());
  EXPECT_TRUE(log.contains("publish failed id=r1 reason=the network is down"));

  // Again after 2 s, then 4 s; a reconciliation meanwhile neither delays nor doubles it.
  scheduler.advance(kPublishRetryFirst - 1s);
  // At 31 s the request is waiting but neither published nor on its first countdown. A
  // reconciliation must recognise the running retry instead of starting a second timer.
  service->reconcile();
  EXPECT_EQ(transport->publishes.size(), 1u);
  scheduler.advance(1s);
  EXPECT_EQ(transport->publishes.size(), 2u);
  scheduler.advance(2 * kPublishRetryFirst - 1s);
  EXPECT_EQ(transport->publishes.size(), 2u);
  scheduler.advance(1s);
  EXPECT_EQ(transport->publishes.size(), 3u);

  transport->failPublishes = false;
  scheduler.advance(4 * kPublishRetryFirst);
  EXPECT_EQ(transport->publishes.size(), 4u);
  EXPECT_TRUE(sentToPhone("r1"));
  EXPECT_TRUE(service->published().contains("r1"));
  EXPECT_EQ(log.count("publish failed id=r1"), 3u);

  // A request answered at the computer while its publish failed is not tried again.
  add(request("r2"));
  transport->failPublishes = true;
  delay = 0;
  service->reconcile();
  scheduler.runPending();
  // Counts from here, since r1's four attempts are already in the list.
  const std::size_t sent = transport->publishes.size();
  ASSERT_EQ(transport->publishes.back().id, "r2");
  EXPECT_FALSE(service->published().contains("r2"));
  answerAtComputer("r2");
  service->reconcile();
  // Twice the longest pause, so a retry left running would have fired whatever its back-off had
  // reached.
  scheduler.advance(kPublishRetryLongest * 2);
  EXPECT_EQ(transport->publishes.size(), sent);
  EXPECT_TRUE(service->scheduled().empty());
}

// The pause after each failure doubles from 2 s and stays at a minute.
TEST_F(RemoteApprovalServiceTest, PausesBetweenFailedPublishesDoubleUpToAMinute) {
  transport->failPublishes = true;
  add(request("r1"));
  delay = 0;
  service->reconcile();
  scheduler.runPending();
  ASSERT_EQ(transport->publishes.size(), 1u);
  // Doubling gives 2, 4, 8, 16 and 32 s; the next value would be 64 s and is cut to 60. Each pause
  // is split into all but its last millisecond and that millisecond, so a retry that is early or
  // late fails the test.
  for (const auto pause : {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}) {
    const std::size_t before = transport->publishes.size();
    scheduler.advance(pause - 1ms);
    EXPECT_EQ(transport->publishes.size(), before) << "too soon after " << pause.count() << " s";
    scheduler.advance(1ms);
    EXPECT_EQ(transport->publishes.size(), before + 1) << "after " << pause.count() << " s";
  }
}

// A publish refused for good is not sent again, by a retry or a reconciliation, while its
// request waits; other requests still go.
TEST_F(RemoteApprovalServiceTest, APublishRefusedForGoodIsNotSentAgainWhileTheRequestWaits) {
  testing::LogCapture log;
  transport->refusePublishes = true;
  add(request("r1"));
  delay = 0;
  service->reconcile();
  scheduler.runPending();
  ASSERT_EQ(transport->publishes.size(), 1u);
  EXPECT_TRUE(log.contains("publish refused id=r1 reason=server(400)"));
  // Each round offers both ways of sending again: a reconciliation, then enough time for the
  // longest retry pause.
  for (int i = 0; i < 5; ++i) {
    service->reconcile();
    scheduler.advance(kPublishRetryLongest);
  }
  EXPECT_EQ(transport->publishes.size(), 1u);
  EXPECT_TRUE(service->scheduled().empty());
  // A refused request is neither scheduled nor published, though it still waits in the store.
  EXPECT_FALSE(service->published().contains("r1"));

  // The refusal is remembered per request. The transport would now accept r1, but the same
  // reconciliation sends r2 alone.
  transport->refusePublishes = false;
  add(request("r2"));
  service->reconcile();
  scheduler.runPending();
  ASSERT_EQ(transport->publishes.size(), 2u);
  EXPECT_EQ(transport->publishes.back().id, "r2");
  EXPECT_TRUE(sentToPhone("r2"));
}

// A stopped service (its phone forgotten, its relay changed) sends nothing more, not even the
// retry of a publish that fails after it stopped.
TEST_F(RemoteApprovalServiceTest, AStoppedServicePublishesNothingAgain) {
  add(request("r1"));
  // Held so that its failure arrives after stop(), the moment at which a retry could still be set
  // up.
  transport->holdPublishes = true;
  publishNow("r1");
  ASSERT_EQ(transport->held.size(), 1u);
  service->stop();
  transport->release(false);
  service->reconcile();
  scheduler.advance(10 * kPublishRetryLongest);
  EXPECT_EQ(transport->publishes.size(), 1u);
  EXPECT_TRUE(service->scheduled().empty());
}

TEST_F(RemoteApprovalServiceTest, AReconciliationWhilePublishingNeitherReschedulesNorForgets) {
  add(request("r1"));
  add(request("r2"));
  transport->holdPublishes = true;
  // Publishes both requests, since both are waiting when it reconciles.
  publishNow("r1");
  ASSERT_EQ(transport->held.size(), 2u);

  service->reconcile();  // both in flight
  EXPECT_TRUE(service->scheduled().empty());
  answerAtComputer("r2");
  service->reconcile();
  // The withdrawal goes out at once, although r2's publish has not ended yet.
  EXPECT_EQ(transport->withdrawals, std::vector<std::string>{"r2"});
  EXPECT_FALSE(service->published().contains("r2"));

  transport->release(true);   // r1 (the order of the store: same risk, then created, then id)
  transport->release(false);  // r2 fails after it was withdrawn: nothing to undo
  // The late failure of r2 must neither put it back into published() nor start a retry, and it
  // must leave r1 untouched.
  EXPECT_EQ(service->published(), std::set<std::string>{"r1"});
  service->reconcile();
  EXPECT_TRUE(service->scheduled().empty());
  EXPECT_EQ(transport->publishes.size(), 2u);
}

// Runs one scenario for two ways of being off: true turns the setting off, false removes the
// pairing. Both must behave alike.
class SwitchedOff : public RemoteApprovalServiceTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Changes what the configuration's closures return. The service learns of it when it next asks.
  void turnOff() {
    if (GetParam())
      enabled = false;
    else
      pairing.reset();
  }
};

TEST_P(SwitchedOff, NothingNewIsScheduledButTimersRunOutAndWithdrawalsGoOn) {
  add(request("out"));
  publishNow("out");
  // Back to a real delay, so that the next two requests get running timers while "out" is already
  // on the phone.
  delay = 30;
  add(request("waiting"));
  add(request("answered"));
  service->reconcile();
  ASSERT_EQ(service->scheduled().size(), 2u);

  turnOff();
  add(request("new"));
  answerAtComputer("answered");
  answerAtComputer("out");
  service->reconcile();
  // The reconciliation treats the four requests differently: "new" gets no timer, "answered" loses
  // its timer, "waiting" keeps its own, and "out" is withdrawn.
  EXPECT_EQ(service->scheduled(), std::set<std::string>{"waiting"});
  EXPECT_TRUE(service->published().empty());
  EXPECT_FALSE(sentToPhone("out"));

  scheduler.advance(30s);  // the running timer ends in escalate, which publishes nothing
  EXPECT_TRUE(service->scheduled().empty());
  EXPECT_TRUE(service->deadlines().empty());
  // The single publish is that of "out", from before the switch.
  EXPECT_EQ(transport->publishes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(RemoteApprovalService, SwitchedOff, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Disabled" : "Unpaired"; });

// --- Answers from the phone --------------------------------------------------------------------

TEST_F(RemoteApprovalServiceTest, ASignedAllowDecidesOnceWithdrawsAndAcknowledges) {
  add(request("r1"));
  publishNow("r1");
  // The answer is decided, withdrawn and acknowledged before send returns, so the checks need no
  // turn of the scheduler.
  send(answer("r1", "0:allowOnce", "n1"));
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].first, "r1");
  EXPECT_EQ(decided[0].second, AgentDecision::allowOnce());
  EXPECT_FALSE(service->lastRejection());
  EXPECT_TRUE(service->published().empty());
  EXPECT_FALSE(sentToPhone("r1"));
  EXPECT_EQ(transport->acknowledgements, std::vector<std::string>{"r1"});
  EXPECT_TRUE(service->seenNonces().contains("n1"));
}

TEST_F(RemoteApprovalServiceTest, EveryEnvelopeIsAcknowledgedAlsoWhenRefused) {
  add(request("r1"));
  struct Case {
    RemoteDecisionEnvelope envelope;
    RemoteRejection rejection;
  };
  // Four different failures: bytes that do not open, an id the store does not know, a payload
  // sealed under another id, and an option whose kind does not match its position.
  const std::vector<Case> cases = {
      {{"r1", {1, 2, 3}}, RemoteRejection::unreadable},
      {answer("gone", "0:allowOnce", "n1"), RemoteRejection::unknownRequest},
      {{"r1", phone.sealAnswer(phone.answer("r2", "0:allowOnce", false, clock.now(), "n2"))},
       RemoteRejection::unreadable},  // sealed for another request
      {answer("r1", "0:deny", "n3"), RemoteRejection::optionNotOffered},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    send(c.envelope);
    EXPECT_EQ(service->lastRejection(), c.rejection) << c.envelope.requestID;
    expected.push_back(c.envelope.requestID);
  }
  // Comparing the whole list also shows that no envelope is acknowledged twice and that the order
  // is kept.
  EXPECT_EQ(transport->acknowledgements, expected);
  EXPECT_TRUE(decided.empty());
}

TEST_F(RemoteApprovalServiceTest, AReplayedNonceIsReplayWhilePendingThenUnknownRequest) {
  add(request("r1"));
  add(request("r2"));
  // r1 was not published in this test. An answer needs a request pending in the store, not one the
  // service has sent.
  send(answer("r1", "2:deny", "n1"));
  ASSERT_EQ(decided.size(), 1u);  // `decide` records only: r1 stays pending
  send(answer("r1", "2:deny", "n1"));
  EXPECT_EQ(service->lastRejection(), RemoteRejection::replay);
  answerAtComputer("r1");
  send(answer("r1", "2:deny", "n1"));
  // The request is looked up before the nonce, so once r1 is no longer pending the same envelope
  // gets a different rejection.
  EXPECT_EQ(service->lastRejection(), RemoteRejection::unknownRequest);
  // A nonce counts across requests: n1, used for r1, is a replay for r2 as well.
  send(answer("r2", "2:deny", "n1"));
  EXPECT_EQ(service->lastRejection(), RemoteRejection::replay);
  EXPECT_EQ(decided.size(), 1u);
}

TEST_F(RemoteApprovalServiceTest, ANonceOutlivesARestartForAnHour) {
  add(request("r1"));
  send(answer("r1", "2:deny", "n1"));
  ASSERT_EQ(decided.size(), 1u);

  // One second short of an hour, so the restarted service still loads n1. Two seconds later, at
  // 3601 s, a restart drops it.
  scheduler.advance(3599s);
  service = makeService();  // a restart: the nonces come back from the file
  send(answer("r1", "2:deny", "n1"));
  EXPECT_EQ(service->lastRejection(), RemoteRejection::replay);

  scheduler.advance(2s);
  send(answer("r1", "2:deny", "n1"));  // this service has seen it: it never forgets
  EXPECT_EQ(service->lastRejection(), RemoteRejection::replay);

  service = makeService();
  // The replays at 3599 s and 3601 s did not renew the nonce's time; otherwise it would still be
  // loaded here.
  EXPECT_TRUE(service->seenNonces().empty());
  send(answer("r1", "2:deny", "n1"));
  EXPECT_FALSE(service->lastRejection());
  EXPECT_EQ(decided.size(), 2u);
  EXPECT_EQ(loadReplayNonces(phone.pairing().id).size(), 1u);
}

TEST_F(RemoteApprovalServiceTest, AnOptionNoLongerOfferedLeavesTheRequestPending) {
  // The request is built with allowForSession in second place, yet at high risk the answer naming
  // that option is not taken.
  add(request("r1", RequestRisk::high));
  publishNow("r1");
  send(answer("r1", "1:allowSession", "n1"));
  EXPECT_EQ(service->lastRejection(), RemoteRejection::optionNotOffered);
  EXPECT_TRUE(decided.empty());
  EXPECT_TRUE(service->published().contains("r1"));
  EXPECT_EQ(store.actionableRequests().size(), 1u);
  // A refused answer does not use up its nonce.
  EXPECT_TRUE(service->seenNonces().empty());
}

// --- Enrollment and unpair ---------------------------------------------------------------------

TEST_F(RemoteApprovalServiceTest, TheStoredKeysAgainAreAcceptedWithoutAsking) {
  service->handleEnvelope({"r0", {}});  // leaves a rejection behind
  ASSERT_TRUE(service->lastRejection());
  send(enrollment());
  // An accepted envelope clears the rejection left by the one before. The keys equal the stored
  // ones, so enroll is not called.
  EXPECT_FALSE(service->lastRejection());
  EXPECT_TRUE(enrollments.empty());
}

TEST_F(RemoteApprovalServiceTest, NewKeysGoToEnrollWithTheNameCutTo60Characters) {
  keys.reset();
  std::string name;
  // Three bytes in UTF-8 for each character, 210 in all. The cut keeps 60 characters, which is 180
  // bytes; cutting at 60 code points would leave 90 bytes, and at 60 bytes only 20 characters.
  for (int i = 0; i < 70; ++i) name += "e\xCC\x81";  // "é" as two code points: one character
  send(enrollment(name));
  ASSERT_EQ(enrollments.size(), 1u);
  EXPECT_EQ(enrollments[0].first, phone.keys());
  EXPECT_EQ(enrollments[0].second.size(), 60u * 3);
  EXPECT_FALSE(service->lastRejection());

  // `keys` is still empty, so this enrollment asks again and now gets a no.
  enrollAnswer = false;
  send(enrollment());
  EXPECT_EQ(service->lastRejection(), RemoteRejection::enrollmentRefused);
}

TEST_F(RemoteApprovalServiceTest, UnreadableEnrollmentKeysAreRefusedWithoutAsking) {
  keys.reset();
  const std::string good = base64::encode(phone.keys().deviceKey);
  // Valid Base64 of 91 equal bytes: decoding succeeds, and the refusal has to come from reading
  // the result as a key.
  const std::string notP256 = base64::encode(RemoteBytes(91, 7));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good + "\n", good},                      // not strict Base64
      {good.substr(0, good.size() - 1), good},  // padding cut
      {good, notP256},                          // Base64, but no P-256 key
      {"", good},
  };
  for (const auto& [deviceKey, riskKey] : cases) {
    // Filled in by hand because the simulator's own enrollment carries its real keys. One bad key
    // of the two is enough for a refusal.
    RemoteEnrollmentPayload payload{deviceKey, riskKey, "Pixel", clock.now()};
    send({"enroll:1", phone.seal(payload, "enroll:1")});
    EXPECT_EQ(service->lastRejection(), RemoteRejection::unreadable) << deviceKey;
  }
  send({"enroll:1", phone.seal(phone.enrollment("Pixel", clock.now()), "enroll:2")});
  EXPECT_EQ(service->lastRejection(), RemoteRejection::unreadable);  // wrong additional data
  EXPECT_TRUE(enrollments.empty());
}

TEST_F(RemoteApprovalServiceTest, UnpairNeedsThisPairingAndTheDeviceSignatureOnceEnrolled) {
  send(unsignedUnpair("00000000-0000-0000-0000-000000000000"));
  EXPECT_EQ(service->lastRejection(), RemoteRejection::unreadable);
  send(unsignedUnpair(phone.pairing().id));
  EXPECT_EQ(service->lastRejection(), RemoteRejection::badSignature);
  // Sealed correctly under the unpair id but of another kind. It has no signature either, and yet
  // the result is unreadable rather than badSignature, so the kind is checked first.
  RemoteControlPayload enrolled{"enrolled", clock.now(), std::nullopt};
  send({"unpair:" + phone.pairing().id, phone.seal(enrolled, "unpair:" + phone.pairing().id)});
  EXPECT_EQ(service->lastRejection(), RemoteRejection::unreadable);  // not an unpair request
  EXPECT_EQ(unpairs, 0);

  send(signedUnpair());
  EXPECT_FALSE(service->lastRejection());
  EXPECT_EQ(unpairs, 1);

  // Without stored keys there is nothing to check a signature against, and the seal under this
  // pairing's key is enough.
  keys.reset();  // before enrollment the phone has nothing to sign with
  send(unsignedUnpair(phone.pairing().id));
  EXPECT_FALSE(service->lastRejection());
  EXPECT_EQ(unpairs, 2);
}

TEST_F(RemoteApprovalServiceTest, AnUnpairThatEndsTheServiceIsStillAcknowledged) {
  auto c = configuration();
  // Destroys the service while its own handler is running. What remains to be done, the
  // acknowledgement, must then manage without the service's members.
  c.unpair = [this] { service.reset(); };  // the bridge drops the route at once
  service = std::make_unique<RemoteApprovalService>(
      store, transport, c, [](const std::string&, const AgentDecision&) {}, scheduler, clock);
  service->start();
  send(signedUnpair());
  EXPECT_FALSE(service);
  EXPECT_EQ(transport->acknowledgements, std::vector<std::string>{"unpair:" + phone.pairing().id});
}

TEST_F(RemoteApprovalServiceTest, WithoutAPairingControlMessagesAreAnswersToNothing) {
  pairing.reset();
  // The simulator keeps its own copy of the pairing, so it can still seal. The service has no key
  // to open either message, refuses both as unknown requests and still acknowledges them.
  for (const RemoteDecisionEnvelope& envelope : {signedUnpair(), enrollment()}) {
    send(envelope);
    EXPECT_EQ(service->lastRejection(), RemoteRejection::unknownRequest) << envelope.requestID;
  }
  EXPECT_EQ(unpairs, 0);
  EXPECT_TRUE(enrollments.empty());
  EXPECT_EQ(transport->acknowledgements.size(), 2u);
}

// --- History -----------------------------------------------------------------------------------

TEST_F(RemoteApprovalServiceTest, HistoryIsSealedForThePhoneWithItsOwnDecisionTime) {
  NormalizedAgentRequest finished = request("r1");
  finished.state = AgentRequestState::answered;
  finished.deliveryStatus = DecisionDeliveryState::providerResolved;
  service->recordHistory(finished, AgentDecision::allowOnce(), "iphone");
  ASSERT_EQ(transport->histories.size(), 1u);
  const auto& entry = transport->histories[0];
  EXPECT_EQ(entry.id, "r1");
  // The prefix keeps a history entry apart from the request with the same id: opening it under
  // plain "r1" fails below.
  const auto payload = phone.open<RemoteHistoryPayload>(entry.sealed, "hist-r1");
  // The time is sent twice, inside the seal and beside it, and the two must agree.
  EXPECT_EQ(payload.decidedAt, entry.decidedAt);
  EXPECT_EQ(payload.decidedAt, RemoteDate(clock.now()));
  EXPECT_EQ(payload.source, "iphone");
  EXPECT_EQ(payload.decision, "allowOnce");
  EXPECT_THROW(phone.open<RemoteHistoryPayload>(entry.sealed, "r1"), RemoteCrypto::Error);
}

TEST_F(RemoteApprovalServiceTest, NoHistoryForChatsPreviewsOrWhenSwitchedOffOrUnpaired) {
  struct Case {
    const char* name;
    AgentRequestOrigin origin;
    bool enabled;
    bool paired;
  };
  // Each row differs in one respect from a request that would be recorded, namely a hook request
  // with the setting on and a phone paired.
  const Case cases[] = {
      {"desktop chat", AgentRequestOrigin::desktopChat, true, true},
      {"preview", AgentRequestOrigin::preview, true, true},
      {"switched off", AgentRequestOrigin::claudeHook, false, true},
      {"unpaired", AgentRequestOrigin::claudeHook, true, false},
  };
  for (const Case& c : cases) {
    NormalizedAgentRequest r = request("r1");
    r.origin = c.origin;
    enabled = c.enabled;
    pairing = c.paired ? std::optional(testing::goldenPairing()) : std::nullopt;
    service->recordHistory(r, std::nullopt, "mac");
    EXPECT_TRUE(transport->histories.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zembrol
