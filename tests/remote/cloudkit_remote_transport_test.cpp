/*
 * Drives the transport over an in-memory zone with a hand-moved clock and scheduler, so work
 * completes only when a test calls runPending or advance. Computer-side writes go through the
 * transport, phone-side writes go straight into the database, and decisions return through streams
 * gathered in a recorder. The usual path is fetch, deliver, acknowledge, delete. Tests judge it by
 * the records left in the zone, the log and counts of database operations, and the transport's
 * published identifiers and last error. The last test puts the approval service on top and follows
 * one answer all the way.
 */
#include "remote/cloudkit_remote_transport.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "model/agent_action_wording.h"
#include "model/agent_request_store.h"
#include "platform/in_memory_cloud_database.h"
#include "remote/remote_approval_service.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/phone_simulator.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using Op = InMemoryCloudDatabase::Operation;
const std::string kZone(CloudKitRemoteTransport::kZone);

// Both callbacks hold this object's address, so it must stay where it is, neither copied away nor
// moved, while the stream can still call it.
struct Received {
  void listenTo(RemoteDecisionStream& stream) {
    stream.listen([this](const RemoteDecisionEnvelope& e) { envelopes.push_back(e); },
                  [this] { ++ends; });
  }
  // Delivery order and duplicates are kept, so comparing with a one-element list also proves that
  // no second delivery took place.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& e : envelopes) out.push_back(e.requestID);
    return out;
  }
  std::vector<RemoteDecisionEnvelope> envelopes;
  // A count rather than a flag, so that a stream ending twice would show.
  int ends = 0;
};

// Members are built in the order they are declared, and each takes the ones before it: the
// scheduler needs the clock, the database the scheduler, and the transport all three. Reordering
// them would hand out objects that do not exist yet.
class CloudKitTransport : public ::testing::Test {
 protected:
  // A second instance shares the zone, scheduler and clock but none of the first one's memory,
  // which is how a restart is played.
  std::shared_ptr<CloudKitRemoteTransport> makeTransport() {
    return CloudKitRemoteTransport::make(database, scheduler, clock);
  }
  // The callback writes to a local variable, so it has to fire inside runPending. That call also
  // runs whatever else is due, such as a stream's fetch, but does not move the clock.
  RemoteTransport::Result publish(const std::string& id, RemoteBytes sealed = {1}) {
    std::optional<RemoteTransport::Result> result;
    transport->publish(id, std::move(sealed), remoteDate(1765000000), "codex", RemoteBytes{7},
                       [&](RemoteTransport::Result r) { result = r; });
    scheduler.runPending();
    EXPECT_TRUE(result) << "publish never completed";
    return result.value_or(RemoteTransport::Result{"none"});
  }
  // The record only lies in the zone until a stream fetches. Writing the same name again counts as
  // a new change, which the next fetch lists once more.
  void decision(const std::string& name, const std::string& requestID, std::uint8_t byte = 1) {
    database->phoneWriteDecision(kZone, name, requestID, CloudBytes{byte});
  }
  bool inZone(const std::string& name) const { return database->record(kZone, name).has_value(); }

  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  std::shared_ptr<InMemoryCloudDatabase> database =
      std::make_shared<InMemoryCloudDatabase>(scheduler);
  std::shared_ptr<CloudKitRemoteTransport> transport = makeTransport();
};

// The first save fails and takes the publish down with it; the history write then tries again and
// succeeds. Limits, the second publish and 10 s of polling add no save, hence a total of two.
TEST_F(CloudKitTransport, TheZoneIsSavedByTheFirstOperationThatNeedsItUntilOneSucceeds) {
  database->failNext(Op::saveZone);
  const auto failed = publish("r1");
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(transport->zoneReady());
  EXPECT_TRUE(transport->publishedIDs().empty());
  EXPECT_EQ(transport->lastError(), failed.error);

  transport->publishHistory("r0", {2}, remoteDate(1), {});
  scheduler.runPending();
  EXPECT_TRUE(transport->zoneReady());
  transport->publishLimits({3}, remoteDate(1), {});
  EXPECT_TRUE(publish("r1").ok());
  auto stream = transport->decisions();
  scheduler.advance(10s);
  EXPECT_EQ(database->count(Op::saveZone), 2u);
  EXPECT_FALSE(transport->lastError());
}

// No zone exists here, so the delete cannot succeed, yet the completion still runs. Comparing the
// whole operation log shows that no zone save was tried first.
TEST_F(CloudKitTransport, WithdrawNeverSavesTheZone) {
  bool done = false;
  transport->withdraw("r1", [&] { done = true; });
  scheduler.runPending();
  EXPECT_TRUE(done);
  EXPECT_EQ(database->operations(), std::vector<std::string>{"deleteRecord req-r1"});
  EXPECT_FALSE(transport->lastError());  // the failed delete is dropped
}

TEST_F(CloudKitTransport, WhatTheComputerWritesAndWithdraws) {
  ASSERT_TRUE(publish("r1", {9}).ok());
  transport->publishHistory("r1", {5}, remoteDate(100), {});
  transport->publishLimits({3}, remoteDate(200), {});
  scheduler.runPending();
  const auto request = database->record(kZone, "req-r1");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->type, "RemoteRequest");
  // The whole field map is compared, so an additional field would fail too. Names are "req-" or
  // "hist-" plus the identifier, which lets a request and its history share "r1"; the limits
  // record has one fixed name.
  EXPECT_EQ(request->fields,
            (std::map<std::string, CloudFieldValue>{{"payload", CloudBytes{9}},
                                                    {"expiresAt", remoteDate(1765000000)}}));
  EXPECT_EQ(database->record(kZone, "hist-r1"),
            (CloudRecord{"hist-r1",
                         "RemoteHistory",
                         {{"payload", CloudBytes{5}}, {"decidedAt", remoteDate(100)}}}));

  // The limits record is overwritten, every field of it.
  database->phoneSave(kZone, CloudRecord{"limits", "RemoteLimits", {{"stale", std::string("x")}}});
  // A save that merged fields would leave "stale" behind and fail the comparison below.
  transport->publishLimits({4}, remoteDate(300), {});
  scheduler.runPending();
  EXPECT_EQ(
      database->record(kZone, "limits"),
      (CloudRecord{
          "limits", "RemoteLimits", {{"payload", CloudBytes{4}}, {"updatedAt", remoteDate(300)}}}));

  EXPECT_EQ(transport->publishedIDs(), std::set<std::string>{"r1"});
  transport->withdraw("r1", {});
  scheduler.runPending();
  EXPECT_FALSE(inZone("req-r1"));
  EXPECT_TRUE(transport->publishedIDs().empty());
}

// Here the zone save works and the record save fails. An identifier kept by mistake would also
// hold polling at the faster pace, since that pace depends on the published set.
TEST_F(CloudKitTransport, AFailedPublishLeavesTheIdentifierOut) {
  database->failNext(Op::saveRecord);
  EXPECT_FALSE(publish("r1").ok());
  EXPECT_TRUE(transport->publishedIDs().empty());
  EXPECT_TRUE(transport->lastError());
  EXPECT_TRUE(publish("r2").ok());
  EXPECT_EQ(transport->publishedIDs(), std::set<std::string>{"r2"});
  EXPECT_FALSE(transport->lastError());
}

// The zone holds five records: a request, a history entry, the limits and two decisions. Only the
// two decisions come out. "enroll:x" was never published, so delivery does not depend on the
// published identifiers.
TEST_F(CloudKitTransport, OnlyDecisionRecordsAreDeliveredEachOnce) {
  ASSERT_TRUE(publish("r1").ok());
  transport->publishHistory("r0", {2}, remoteDate(1), {});
  transport->publishLimits({3}, remoteDate(1), {});
  decision("d1", "r1", 1);
  decision("d2", "enroll:x", 2);
  auto stream = transport->decisions();
  Received received;
  received.listenTo(*stream);
  scheduler.runPending();
  ASSERT_EQ(received.envelopes.size(), 2u);
  EXPECT_EQ(received.envelopes[0], (RemoteDecisionEnvelope{"r1", {1}}));
  EXPECT_EQ(received.envelopes[1], (RemoteDecisionEnvelope{"enroll:x", {2}}));

  decision("d1", "r1", 1);  // changed again: seen by the next fetch, not delivered again
  scheduler.advance(10s);
  EXPECT_EQ(received.envelopes.size(), 2u);
  EXPECT_EQ(received.ends, 0);
}

// Nobody listens to this stream; fetching alone teaches the transport which records belong to
// "r1". Acknowledge works from that memory, as the log shows deletes and no lookup.
TEST_F(CloudKitTransport, AcknowledgeDeletesTheRequestsDecisionsOnce) {
  decision("d1", "r1");
  decision("d2", "r1");
  decision("d3", "r2");
  auto stream = transport->decisions();
  scheduler.runPending();
  database->clearOperations();
  transport->acknowledge("r1", {});
  scheduler.runPending();
  EXPECT_EQ(database->operations(),
            (std::vector<std::string>{"deleteRecord d1", "deleteRecord d2"}));
  EXPECT_FALSE(inZone("d1"));
  EXPECT_TRUE(inZone("d3"));

  // The first acknowledge forgot the names, so a repeat, like an unknown identifier, has nothing
  // to delete. The completion must still be called, or a caller waiting for it would hang.
  database->clearOperations();
  bool done = false;
  transport->acknowledge("r1", [&] { done = true; });
  transport->acknowledge("unknown", {});
  scheduler.runPending();
  EXPECT_TRUE(done);
  EXPECT_TRUE(database->operations().empty());
}

// Delivered records are remembered by name even when their deletion fails, which stops repeats
// within one instance. That memory is not stored, so a new instance delivers the surviving record
// again.
TEST_F(CloudKitTransport, ARecordThatSurvivesDeletionComesBackOnlyToANewInstance) {
  decision("d1", "r1");
  database->failDeletesOf("d1");
  Received first;
  auto stream = transport->decisions();
  first.listenTo(*stream);
  scheduler.runPending();
  transport->acknowledge("r1", {});
  scheduler.runPending();
  ASSERT_TRUE(inZone("d1"));
  decision("d1", "r1");  // touched again, so the next fetch sees it
  scheduler.advance(10s);
  EXPECT_EQ(first.ids(), std::vector<std::string>{"r1"});

  auto restarted = makeTransport();
  Received second;
  auto again = restarted->decisions();
  second.listenTo(*again);
  scheduler.runPending();
  EXPECT_EQ(second.ids(), std::vector<std::string>{"r1"});
}

// m1 has a request identifier of the wrong type, m2 no payload, m3 a text payload and m4 a date
// payload. Three of them name "r1", yet acknowledging "r1" must leave them in place.
TEST_F(CloudKitTransport, AMalformedDecisionIsNeitherDeliveredNorDeleted) {
  const std::vector<CloudRecord> malformed = {
      {"m1", "RemoteDecision", {{"requestID", CloudBytes{1}}, {"payload", CloudBytes{1}}}},
      {"m2", "RemoteDecision", {{"requestID", std::string("r1")}}},
      {"m3", "RemoteDecision", {{"requestID", std::string("r1")}, {"payload", std::string("x")}}},
      {"m4", "RemoteDecision", {{"requestID", std::string("r1")}, {"payload", remoteDate(1)}}},
  };
  for (const CloudRecord& record : malformed) database->phoneSave(kZone, record);
  decision("failing", "r1");
  database->failRecordInFetches("failing");
  Received received;
  auto stream = transport->decisions();
  received.listenTo(*stream);
  scheduler.runPending();
  transport->acknowledge("r1", {});
  scheduler.runPending();
  EXPECT_TRUE(received.envelopes.empty());
  for (const CloudRecord& record : malformed) EXPECT_TRUE(inZone(record.name)) << record.name;

  // A record that came back as an error is taken once it comes back whole.
  database->failRecordInFetches("failing", false);
  // Written again so that the next fetch lists it. The earlier error must not have marked the name
  // as delivered, or this copy would be skipped.
  decision("failing", "r1");
  scheduler.advance(4s);
  EXPECT_EQ(received.ids(), std::vector<std::string>{"r1"});
}

// A failed fetch loses nothing: d1 arrives with the next one, 4 s later, and that success clears
// the error.
TEST_F(CloudKitTransport, FailedFetchesAreRecordedAndPollingGoesOn) {
  decision("d1", "r1");
  Received received;
  auto stream = transport->decisions();
  received.listenTo(*stream);
  database->failNext(Op::fetchZoneChanges);
  scheduler.runPending();
  EXPECT_TRUE(received.envelopes.empty());
  EXPECT_TRUE(transport->lastError());
  scheduler.advance(4s);
  EXPECT_EQ(received.ids(), std::vector<std::string>{"r1"});
  EXPECT_FALSE(transport->lastError());

  // An expired token keeps failing: the token is kept, not dropped, and the loop goes on.
  database->expireChangeTokens();
  decision("d2", "r2");
  const auto fetches = database->count(Op::fetchZoneChanges);
  scheduler.advance(12s);
  // With no request published the pause is 4 s, so 12 s holds exactly three more fetches. All of
  // them fail, and d2 stays undelivered.
  EXPECT_EQ(database->count(Op::fetchZoneChanges), fetches + 3);
  EXPECT_EQ(received.ids(), std::vector<std::string>{"r1"});
  EXPECT_TRUE(transport->lastError());
}

// The pause is chosen when it begins, so a change in the published set takes effect one fetch
// later. Fetches fall at 0, 4, 8, 10.5, 13 and 17 s; each step of 1 ms shows that none comes
// early.
TEST_F(CloudKitTransport, PollsEvery2point5sWhileARequestIsPublishedElseEvery4s) {
  auto stream = transport->decisions();
  const auto fetches = [&] { return database->count(Op::fetchZoneChanges); };
  scheduler.runPending();
  ASSERT_EQ(fetches(), 1u);
  scheduler.advance(3999ms);
  EXPECT_EQ(fetches(), 1u);
  scheduler.advance(1ms);
  EXPECT_EQ(fetches(), 2u);

  ASSERT_TRUE(publish("r1").ok());  // the pause already running stays 4 s
  scheduler.advance(4s);
  EXPECT_EQ(fetches(), 3u);
  scheduler.advance(2499ms);
  EXPECT_EQ(fetches(), 3u);
  scheduler.advance(1ms);
  EXPECT_EQ(fetches(), 4u);

  // A failed publish does not count as published, so withdrawing r1 empties the set. The 2.5 s
  // pause already running is finished, and the next one is 4 s.
  database->failNext(Op::saveRecord);
  EXPECT_FALSE(publish("r2").ok());
  transport->withdraw("r1", {});
  scheduler.advance(2500ms);
  EXPECT_EQ(fetches(), 5u);
  scheduler.advance(3999ms);
  EXPECT_EQ(fetches(), 5u);
  scheduler.advance(1ms);
  EXPECT_EQ(fetches(), 6u);
}

// Streams of one transport share the record of what was delivered. Which stream gets a decision is
// left open, so the test adds up and sorts both lists.
TEST_F(CloudKitTransport, ARecordReachesOneStreamOnly) {
  Received one, two;
  auto first = transport->decisions();
  auto second = transport->decisions();
  one.listenTo(*first);
  two.listenTo(*second);
  decision("d1", "r1");
  decision("d2", "r2");
  scheduler.advance(10s);
  EXPECT_EQ(one.envelopes.size() + two.envelopes.size(), 2u);
  std::vector<std::string> all = one.ids();
  all.insert(all.end(), two.ids().begin(), two.ids().end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"r1", "r2"}));
}

// The stream dies while its fetch is outstanding. The late result must neither mark d1 as
// delivered nor move past it, or the next stream would never see the answer.
TEST_F(CloudKitTransport, AStreamThatGoesAwayDuringAFetchTakesNothingWithIt) {
  decision("d1", "r1");
  database->holdFetches(true);
  auto stream = transport->decisions();
  scheduler.runPending();
  ASSERT_EQ(database->heldFetches(), 1u);
  stream.reset();  // the route was rebuilt
  database->releaseFetches();
  database->holdFetches(false);
  scheduler.runPending();

  Received received;
  auto next = transport->decisions();
  received.listenTo(*next);
  scheduler.runPending();
  EXPECT_EQ(received.ids(), std::vector<std::string>{"r1"});
  scheduler.advance(1min);
  // Two first fetches, one from each stream, then 60 s / 4 s = 15 from the new one. An old loop
  // still running would add to that.
  EXPECT_EQ(database->count(Op::fetchZoneChanges), 2u + 15u);  // the old loop stopped
}

TEST_F(CloudKitTransport, ReleasingTheTransportEndsItsStreams) {
  Received one, two;
  auto first = transport->decisions();
  auto second = transport->decisions();
  one.listenTo(*first);
  two.listenTo(*second);
  scheduler.runPending();
  // The fixture gives up its reference while both streams live on. Pending timers must not keep
  // the transport alive: the count stays at the two first fetches.
  transport.reset();
  EXPECT_EQ(one.ends, 1);
  EXPECT_EQ(two.ends, 1);
  scheduler.advance(1min);
  EXPECT_EQ(database->count(Op::fetchZoneChanges), 2u);
}

// The whole road over the stand-in: the service publishes into the zone, the phone answers
// with a record, the answer is applied and its record deleted.
TEST_F(CloudKitTransport, APhoneAnswerThroughTheZoneReachesTheService) {
  testing::TempDir home;
  testing::ScopedEnvironmentVariable homeVariable("HOME", home.str());
  testing::ScopedEnvironmentVariable configVariable("XDG_CONFIG_HOME", home.str() + "/config");
  // This setting is shared by the whole process, so it is emptied here and again at the end to
  // keep tests independent of each other.
  AgentActionWording::setEnvironment({});
  testing::PhoneSimulator phone(testing::goldenPairing());
  AgentRequestStore store(clock);
  NormalizedAgentRequest r;
  r.id = "r1";
  r.origin = AgentRequestOrigin::codexHook;
  r.provider = AgentProvider::codex;
  r.requestType = AgentRequestType::bashCommand;
  r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny()};
  r.createdAt = clock.now();
  store.upsert(r);

  // These callbacks refer to the phone, which is declared before the service and therefore
  // outlives it.
  RemoteApprovalService::Configuration c;
  c.isEnabled = [] { return true; };
  c.escalationDelay = [] { return 30.0; };
  c.pairing = [&] { return std::optional(phone.pairing()); };
  c.keys = [&] { return std::optional(phone.keys()); };
  std::vector<std::string> decided;
  RemoteApprovalService service(
      store, transport, c,
      [&](const std::string& id, const AgentDecision&) { decided.push_back(id); }, scheduler,
      clock);
  service.start();
  service.reconcile();
  // The request was created at the clock's current time, so 30 s is exactly the escalation delay
  // after which it is sent.
  scheduler.advance(30s);
  const auto sent = database->record(kZone, "req-r1");
  ASSERT_TRUE(sent);
  const auto payload =
      phone.open<RemoteRequestPayload>(std::get<CloudBytes>(sent->fields.at("payload")), "r1");
  EXPECT_EQ(payload.provider, "codex");

  const auto answer = phone.answer("r1", "0:allowOnce", false, clock.now(), "n1");
  database->phoneWriteDecision(kZone, "answer-1", "r1", phone.sealAnswer(answer));
  // One advance covers the fetch, the decision, the acknowledge that deletes answer-1 and the
  // withdrawal that deletes req-r1.
  scheduler.advance(2500ms);
  EXPECT_EQ(decided, std::vector<std::string>{"r1"});
  EXPECT_FALSE(service.lastRejection());
  EXPECT_FALSE(inZone("answer-1"));
  EXPECT_FALSE(inZone("req-r1"));
  AgentActionWording::setEnvironment({});
}

}  // namespace
}  // namespace zembrol
