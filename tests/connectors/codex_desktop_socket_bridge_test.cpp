/*
 * Runs the bridge against a real Unix socket with the test playing the hub: it accepts the
 * connection, answers the initialize request, sends length-prefixed JSON frames and reads what the
 * bridge writes. Events from the bridge collect in a locked log, while sendToOwner results and
 * time-outs run on a manual scheduler, so their limits pass without real waiting. Reconnecting, by
 * contrast, runs in real time. To show that the bridge stayed silent, a test sends a marker
 * broadcast and checks that nothing was written before the reply to it.
 */
#include "connectors/codex_desktop_socket_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "connectors/codex_ipc_framing.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"
#include "support/unix_test_server.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Bridge = CodexDesktopSocketBridge;
using Event = CodexDesktopBridge::Event;
using testing::UnixPeer;
using testing::UnixTestServer;

Event connection(bool connected) { return Event{Event::Connection{connected}}; }
// Builds the event expected for a conversation's whole request list, in order. An empty list is a
// valid event and means that no request is left.
Event requests(std::string conversation, std::vector<json> list) {
  std::vector<JSONValue> values;
  for (const json& request : list) values.push_back(request.get<JSONValue>());
  return Event{Event::Requests{std::move(conversation), std::move(values)}};
}

// Collects events while the test thread reads them, hence the mutex. The handler holds a pointer
// to this object, so the log must outlive the bridge that was given it.
class EventLog {
 public:
  CodexDesktopBridge::EventHandler handler() {
    return [this](const Event& event) {
      std::lock_guard lock(m_mutex);
      m_events.push_back(event);
    };
  }
  // Returns a copy, so a test can compare the events without holding the lock.
  std::vector<Event> events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  // Waits for at least `count` events and does not notice extra ones; a test that needs an exact
  // number compares the list or its size as well. The lock is released between polls, so the
  // handler can add events meanwhile.
  bool waitForCount(std::size_t count) {
    return testing::waitUntil([&] { return events().size() >= count; }, 30s);
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;
};

std::string frame(const json& object) { return codexipc::encodeFrame(object.dump()); }

// The next frame the bridge wrote.
std::optional<json> readFrame(UnixPeer& peer, std::chrono::milliseconds bound = 30s) {
  const auto length = peer.readExactly(4, bound);
  if (!length) return std::nullopt;
  std::uint32_t n = 0;
  // The length is little-endian, so the loop starts at the last byte: 01 00 00 04 gives
  // 0x04000001. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended and
  // spilling into the higher bits.
  for (int i = 3; i >= 0; --i)
    n = (n << 8) | static_cast<std::uint8_t>((*length)[static_cast<std::size_t>(i)]);
  const auto body = peer.readExactly(n, bound);
  if (!body) return std::nullopt;
  return json::parse(*body);
}

json broadcast(const std::string& method, json params) {
  return {{"type", "broadcast"},
          {"method", method},
          {"sourceClientId", "window-1"},
          {"version", 1},
          {"params", std::move(params)}};
}
// The bridge answers the first such broadcast for a conversation on a connection with a following
// broadcast, which is what makes it usable as a marker.
json readStateChanged(const std::string& conversation) {
  return broadcast("thread-read-state-changed", {{"conversationId", conversation}});
}
json streamChange(const std::string& conversation, json change) {
  return broadcast("thread-stream-state-changed",
                   {{"conversationId", conversation}, {"change", std::move(change)}});
}
// The whole frame expected from the bridge when it follows a conversation. `source` is the name
// the bridge goes by at that moment.
json following(const std::string& conversation, const std::string& source) {
  return {{"type", "broadcast"},
          {"method", "thread-stream-following-changed"},
          {"sourceClientId", source},
          {"version", 1},
          {"params", {{"conversationId", conversation}, {"hostId", "local"}, {"following", true}}}};
}

const json kApproval = {{"id", 7},
                        {"method", "item/commandExecution/requestApproval"},
                        {"params", {{"threadId", "conv-1"}, {"command", "rm -rf build"}}}};
const json kQuestion = {
    {"id", 8}, {"method", "item/tool/requestUserInput"}, {"params", {{"threadId", "conv-1"}}}};

class CodexDesktopSocketBridgeTest : public ::testing::Test {
 protected:
  // Only the directory is made here, not the socket, so a test can start the bridge before there
  // is a hub.
  CodexDesktopSocketBridgeTest() {
    std::filesystem::create_directories(m_home.path() / ".codex/ipc");
  }

  std::string socketPath() const { return (m_home.path() / ".codex/ipc/ipc.sock").string(); }

  // The retry delay passes in real time, not on the manual clock, so it is kept short for tests
  // that wait for another attempt.
  static Bridge::Options quick() {
    Bridge::Options options;
    options.retryDelay = 10ms;
    return options;
  }
  std::unique_ptr<Bridge> startBridge(Bridge::Options options = quick()) {
    auto bridge = std::make_unique<Bridge>(socketPath(), m_events.handler(), m_scheduler, options);
    bridge->start();
    return bridge;
  }

  // Accepts the bridge and reads its initialize request; answers it with `clientID` if given.
  UnixPeer connect(UnixTestServer& hub, std::optional<std::string> clientID = "c1") {
    auto peer = hub.accept();
    EXPECT_TRUE(peer.has_value());
    m_initialize = readFrame(*peer).value_or(json());
    if (clientID) {
      // The answer must carry the requestId just read, since the bridge drops a response whose id
      // is not pending.
      peer->send(frame({{"type", "response"},
                        {"requestId", m_initialize.value("requestId", "")},
                        {"method", "initialize"},
                        {"resultType", "success"},
                        {"result", {{"clientId", *clientID}}}}));
    }
    return std::move(*peer);
  }

  // Sends a marker broadcast and reads frames up to its following broadcast: what the bridge
  // wrote before it, in order.
  std::vector<json> framesBeforeMarker(UnixPeer& peer, const std::string& marker = "marker") {
    // Frames are handled in the order they arrive, so whatever the bridge writes for earlier ones
    // comes before its reply to the marker. The marker name must be new on this connection: a
    // conversation already followed gets no second reply, and the loop would wait until the read
    // times out.
    peer.send(frame(readStateChanged(marker)));
    std::vector<json> before;
    for (;;) {
      const auto next = readFrame(peer);
      if (!next) {
        ADD_FAILURE() << "no marker";
        return before;
      }
      if ((*next)["params"].value("conversationId", "") == marker) return before;
      before.push_back(*next);
    }
  }

  testing::TempDir m_home;
  testing::ManualClock m_clock;
  // Built from m_clock, which therefore has to be declared first.
  testing::ManualScheduler m_scheduler{m_clock};
  EventLog m_events;
  // The initialize request from the latest connect(), overwritten on each new connection.
  json m_initialize;
};

TEST_F(CodexDesktopSocketBridgeTest, ConnectsOnceTheHubIsThereAndIntroducesItself) {
  auto bridge = startBridge();
  std::this_thread::sleep_for(50ms);  // a few attempts at a missing socket
  EXPECT_TRUE(m_events.events().empty()) << "no socket file, no event";

  UnixTestServer hub(socketPath());
  UnixPeer peer = connect(hub, std::nullopt);
  // No wait is needed: connect() has already read the initialize frame, and the event must be
  // logged before the bridge writes that frame. Later tests rely on this when they count the
  // connection as event one.
  EXPECT_EQ(m_events.events(), std::vector<Event>{connection(true)})
      << "reported before any answer";
  ASSERT_TRUE(m_initialize.is_object());
  // The six fields are type, requestId, sourceClientId, version, method and params; the count
  // catches an extra one that the checks below would miss.
  EXPECT_EQ(m_initialize.size(), 6u) << m_initialize;
  EXPECT_EQ(m_initialize["type"], "request");
  EXPECT_EQ(m_initialize["requestId"].get<std::string>().size(), 36u);
  EXPECT_EQ(m_initialize["sourceClientId"], "initializing-client");
  EXPECT_EQ(m_initialize["version"], 1);
  EXPECT_EQ(m_initialize["method"], "initialize");
  EXPECT_EQ(m_initialize["params"], (json{{"clientType", "zembrol"}}));

  // Until the hub names the bridge, it speaks as the initializing client; then with its name.
  peer.send(frame(readStateChanged("early")));
  EXPECT_EQ(readFrame(peer), following("early", "initializing-client"));
  // This answer has no resultType, unlike the one connect() sends, and the name in it must still
  // be taken.
  peer.send(frame({{"type", "response"},
                   {"requestId", m_initialize["requestId"]},
                   {"method", "initialize"},
                   {"result", {{"clientId", "c1"}}}}));
  peer.send(frame(readStateChanged("late")));
  EXPECT_EQ(readFrame(peer), following("late", "c1"));
}

TEST_F(CodexDesktopSocketBridgeTest, FramesAreCutFromTheStreamWhateverTheReads) {
  UnixTestServer hub(socketPath());
  auto bridge = startBridge();
  UnixPeer peer = connect(hub);

  // Two frames in one write: the second must not be lost or left waiting for more data.
  peer.send(frame(readStateChanged("x")) + frame(readStateChanged("y")));
  EXPECT_EQ(readFrame(peer), following("x", "c1"));
  EXPECT_EQ(readFrame(peer), following("y", "c1"));

  // The first cut falls inside the four-byte length. The next piece brings its other two bytes and
  // 18 bytes of the body, and the last one the rest. The pauses give the bridge time to read the
  // pieces separately.
  const std::string split = frame(readStateChanged("z"));
  peer.send(split.substr(0, 2));
  std::this_thread::sleep_for(20ms);
  peer.send(split.substr(2, 20));
  std::this_thread::sleep_for(20ms);
  peer.send(split.substr(22));
  EXPECT_EQ(framesBeforeMarker(peer), std::vector<json>{following("z", "c1")}) << "handled once";

  // Bodies that are not objects, frames of other types and a stray response are dropped; a
  // request addressed to the bridge gets no answer.
  peer.send(codexipc::encodeFrame("{not json") + codexipc::encodeFrame("[1,2]") +
            frame({{"no", "type"}}) +
            frame({{"type", "response"}, {"requestId", "not-pending"}, {"resultType", "success"}}) +
            frame({{"type", "request"},
                   {"requestId", "r1"},
                   {"sourceClientId", "window-1"},
                   {"targetClientId", "c1"},
                   {"method", "thread-owner-discovery"},
                   {"params", json::object()}}) +
            frame(broadcast("thread-read-state-changed", {{"conversationId", 5}})) +
            frame(broadcast("thread-read-state-changed", {{"hostId", "local"}})) +
            frame(broadcast("thread-title-changed", {{"conversationId", "other"}})));
  // The name "marker" was used up above, so this needs a fresh one. The empty list also covers the
  // last three broadcasts: a conversationId that is a number, one that is absent, and a method
  // that does not lead to following.
  EXPECT_EQ(framesBeforeMarker(peer, "marker-2"), std::vector<json>{});
  // Bad frames of this kind must not end the connection either, or a connection(false) would show
  // up here.
  EXPECT_EQ(m_events.events(), std::vector<Event>{connection(true)});
}

TEST_F(CodexDesktopSocketBridgeTest, FollowsEachConversationOncePerConnection) {
  UnixTestServer hub(socketPath());
  auto bridge = startBridge();
  {
    UnixPeer peer = connect(hub);
    for (const char* method : {"thread-stream-following-changed", "thread-read-state-changed",
                               "thread-queued-followups-changed"}) {
      // Each method gets its own conversation; with a shared one, the follow from the first method
      // would hide whether the next one triggers any.
      const std::string conversation = std::string("conv-") + method;
      peer.send(frame(broadcast(method, {{"conversationId", conversation}})) +
                frame(broadcast(method, {{"conversationId", conversation}})));
      EXPECT_EQ(framesBeforeMarker(peer, std::string("marker-") + method),
                std::vector<json>{following(conversation, "c1")})
          << method;
    }
    // Still followed after the other conversations came in between, so the bridge remembers more
    // than the latest one.
    peer.send(frame(readStateChanged("conv-thread-read-state-changed")));
    EXPECT_EQ(framesBeforeMarker(peer, "marker-again"), std::vector<json>{});
  }  // the hub hangs up

  // The second event is the disconnect. Waiting for it makes sure the old session is over before
  // the new one is accepted.
  ASSERT_TRUE(m_events.waitForCount(2));
  UnixPeer again = connect(hub, "c2");
  again.send(frame(readStateChanged("conv-thread-read-state-changed")));
  // What was followed belongs to the connection: the same conversation is announced again, now
  // under the name given by the second answer.
  EXPECT_EQ(readFrame(again), following("conv-thread-read-state-changed", "c2"))
      << "a new connection follows again";
  EXPECT_EQ(m_events.events(),
            (std::vector<Event>{connection(true), connection(false), connection(true)}));
}

TEST_F(CodexDesktopSocketBridgeTest, MirrorsEachConversationsRequests) {
  UnixTestServer hub(socketPath());
  auto bridge = startBridge();
  UnixPeer peer = connect(hub);
  const json snapshot{
      {"type", "snapshot"},
      {"revision", 3},
      {"conversationState", {{"requests", {kApproval, kQuestion}}, {"title", "Fix"}}}};
  peer.send(frame(streamChange("conv-1", snapshot)));
  // Event one is the connection, event two the request list from the snapshot.
  ASSERT_TRUE(m_events.waitForCount(2));
  EXPECT_EQ(m_events.events().back(), requests("conv-1", {kApproval, kQuestion}));

  // A patch outside the requests moves the revision only; the next one on it applies.
  peer.send(
      frame(streamChange(
          "conv-1", {{"type", "patches"},
                     {"baseRevision", 3},
                     {"revision", 4},
                     {"patches", {{{"op", "replace"}, {"path", {"title"}}, {"value", "T"}}}}})) +
      frame(streamChange("conv-1", {{"type", "patches"},
                                    {"baseRevision", 4},
                                    {"revision", 5},
                                    {"patches",
                                     {{{"op", "remove"}, {"path", {"requests", 0}}},
                                      {{"op", "remove"}, {"path", {"requests", 0}}}}}})));
  // Only one event comes from the two changes. The title patch takes revision 3 to 4 and leaves
  // the requests alone. The next takes 4 to 5 and removes index 0 twice: first kApproval, then
  // kQuestion, which has moved up to 0. The list is reported once, after both removals, not in
  // between.
  ASSERT_TRUE(m_events.waitForCount(3));
  EXPECT_EQ(m_events.events().back(), requests("conv-1", {}))
      << "every request gone: an empty list";
  // This also shows that stream changes alone do not make the bridge follow a conversation; only a
  // mismatch, as below, does.
  EXPECT_EQ(framesBeforeMarker(peer), std::vector<json>{}) << "no resync was asked for";
  EXPECT_EQ(m_events.events().size(), 3u);

  // A patch on another revision: the bridge follows again and the hub's snapshot restores it.
  peer.send(frame(streamChange(
      "conv-1",
      {{"type", "patches"},
       {"baseRevision", 9},
       {"revision", 10},
       {"patches", {{{"op", "add"}, {"path", {"requests", 0}}, {"value", kQuestion}}}}})));
  // The bridge holds revision 5 and the patch builds on 9. Following is sent although nothing else
  // would make the bridge repeat it, because it is how a new snapshot is asked for.
  EXPECT_EQ(readFrame(peer), following("conv-1", "c1"));
  EXPECT_EQ(m_events.events().size(), 3u) << "nothing reported from a patch that did not fit";
  peer.send(frame(streamChange("conv-1", {{"type", "snapshot"},
                                          {"revision", 10},
                                          {"conversationState", {{"requests", {kApproval}}}}})));
  // The snapshot replaces the list outright: only kApproval is there, and kQuestion from the
  // refused patch has left no trace.
  ASSERT_TRUE(m_events.waitForCount(4));
  EXPECT_EQ(m_events.events().back(), requests("conv-1", {kApproval}));
}

TEST_F(CodexDesktopSocketBridgeTest, FrameOfSixtyFourMebibytesIsTheLargestAccepted) {
  UnixTestServer hub(socketPath());
  auto bridge = startBridge();
  UnixPeer peer = connect(hub);
  // Padded with white space, which JSON allows after the object.
  std::string body = readStateChanged("big").dump();
  // 64 * 1024 * 1024 = 67,108,864 bytes of body; the four length bytes are not counted in the
  // limit.
  body.resize(codexipc::kMaxFrameBytes, ' ');
  ASSERT_EQ(body.size(), 67'108'864u);
  peer.send(codexipc::encodeFrame(body));
  EXPECT_EQ(readFrame(peer, 120s), following("big", "c1"))
      << "a bound for a slow machine, not a measurement";

  // Little-endian 0x04000001, one more than the limit. The braces build the string from four
  // characters, so the zero bytes are kept instead of ending it; the size check confirms that.
  const std::string tooLong{char(0x01), 0, 0, 0x04};  // 67,108,865
  ASSERT_EQ(tooLong.size(), 4u);
  // Only the length is sent. The bridge must hang up on the number alone, without waiting for a
  // body.
  peer.send(tooLong);
  ASSERT_TRUE(m_events.waitForCount(2));
  EXPECT_EQ(m_events.events().back(), connection(false));
  EXPECT_TRUE(peer.closedByClient());
}

TEST_F(CodexDesktopSocketBridgeTest, StopEndsTheWaitBetweenAttemptsAtOnce) {
  Bridge::Options patient = quick();
  patient.retryDelay = 1h;  // the bridge is only ever destroyed if stop() interrupts the wait
  auto bridge = startBridge(patient);
  // Gives the first attempt time to fail, so that stop() meets the bridge in its wait between
  // attempts.
  std::this_thread::sleep_for(20ms);
  bridge->stop();
  bridge.reset();
  EXPECT_TRUE(m_events.events().empty());
}

TEST_F(CodexDesktopSocketBridgeTest, StopEndsAnOpenSessionAndAWaitingRequest) {
  UnixTestServer hub(socketPath());
  Bridge::Options patient = quick();
  patient.retryDelay = 1h;
  auto bridge = startBridge(patient);
  UnixPeer peer = connect(hub);
  std::optional<bool> accepted;
  bridge->sendToOwner("conv-1", "thread-follower-submit-user-input", json::object(),
                      [&](bool result) { accepted = result; });
  // Reading this frame proves that the request is under way before stop() is called; otherwise the
  // test might only cover a request that was never sent.
  ASSERT_TRUE(readFrame(peer).has_value());  // the discovery request
  bridge->stop();
  ASSERT_TRUE(m_events.waitForCount(2));
  EXPECT_EQ(m_events.events().back(), connection(false));
  // The result is delivered through the scheduler, so it arrives only when the test runs pending
  // work. Stopping counts as a refusal, and the callback is still called.
  ASSERT_TRUE(m_scheduler.runPendingUntil([&] { return accepted.has_value(); }));
  EXPECT_FALSE(*accepted);
  EXPECT_TRUE(peer.closedByClient());
  bridge.reset();
  // Ten seconds is past the five-second discovery limit. The timer outlives the bridge and must
  // cope with it being destroyed.
  m_scheduler.advance(10s);  // the request's time-out finds nothing left to answer
}

// Starts each test with a connected bridge that already has its name. A test then calls send(),
// answers the owner discovery through discover(), and, if an owner was named, picks up the second
// request with ownerRequest(). The outcome lands in m_accepted, which stays empty until the
// callback runs.
class SendToOwnerTest : public CodexDesktopSocketBridgeTest {
 protected:
  void SetUp() override {
    m_hub.emplace(socketPath());
    m_bridge = startBridge();
    m_peer.emplace(connect(*m_hub));
    // The marker goes out after the initialize answer, so a reply to it means the answer has been
    // handled. Without this, a request could still carry "initializing-client" as its source.
    framesBeforeMarker(*m_peer, "named");  // the hub's name for the bridge has arrived
  }
  // Members declared after m_bridge would be destroyed before it. Resetting it here ends the
  // bridge while the peer and m_accepted, which its callback writes to, still exist.
  void TearDown() override { m_bridge.reset(); }

  void send() {
    m_bridge->sendToOwner("conv-1", "thread-follower-command-approval-decision",
                          {{"requestId", 7}, {"decision", "decline"}},
                          [this](bool result) { m_accepted = result; });
  }
  // The discovery request, answered with `answer` (merged into a response) if given.
  json discover(std::optional<json> answer) {
    const json request = readFrame(*m_peer).value_or(json());
    if (answer) {
      json response{{"type", "response"},
                    {"requestId", request.value("requestId", "")},
                    {"method", "thread-owner-discovery"}};
      // Keys in `answer` override the defaults, so a test states only what decides the outcome,
      // such as resultType and handledByClientId.
      response.update(*answer);
      m_peer->send(frame(response));
    }
    return request;
  }
  // Waits for the bridge's request to the owner.
  json ownerRequest() {
    // The read blocks, and the bridge may need scheduled work to run before it writes, so the read
    // has its own thread while this one drives the scheduler.
    std::optional<json> request;
    std::thread reader([&] { request = readFrame(*m_peer); });
    // Two timers are the discovery's, which stays scheduled after its answer, and the new one for
    // the owner's reply. Waiting for the second matters: advancing the clock earlier would start
    // the owner's limit too late.
    EXPECT_TRUE(m_scheduler.runPendingUntil([&] { return m_scheduler.scheduledTimers() == 2; }));
    // `request` is written by the reader without a lock, so it may be read only after the join.
    reader.join();
    return request.value_or(json());
  }

  std::optional<UnixTestServer> m_hub;
  std::unique_ptr<Bridge> m_bridge;
  std::optional<UnixPeer> m_peer;
  std::optional<bool> m_accepted;
};

TEST_F(SendToOwnerTest, NobodyAnswersTheDiscoveryForFiveSeconds) {
  testing::LogCapture log;
  send();
  const json request = discover(std::nullopt);
  EXPECT_EQ(request["type"], "request");
  EXPECT_EQ(request["method"], "thread-owner-discovery");
  EXPECT_EQ(request["sourceClientId"], "c1");
  EXPECT_EQ(request["version"], 1);
  EXPECT_EQ(request["params"], (json{{"hostId", "local"}, {"conversationId", "conv-1"}}));
  EXPECT_FALSE(request.contains("targetClientId"));

  // Checks both sides of the limit: nothing at 4,999 ms, refusal at 5,000 ms.
  m_scheduler.advance(4999ms);
  EXPECT_FALSE(m_accepted.has_value());
  m_scheduler.advance(1ms);
  ASSERT_TRUE(m_accepted.has_value());
  EXPECT_FALSE(*m_accepted);
  EXPECT_TRUE(log.contains("zembrol.codexipc owner discovery failed type=none error=none"));

  // The answer that comes too late is a stray response.
  m_peer->send(frame({{"type", "response"},
                      {"requestId", request["requestId"]},
                      {"resultType", "success"},
                      {"handledByClientId", "window-1"}}));
  // The late answer names window-1 as owner. Had the request still been pending, a second request
  // would have been written before the marker's reply.
  EXPECT_EQ(framesBeforeMarker(*m_peer), std::vector<json>{});
}

TEST_F(SendToOwnerTest, NoOwnerFound) {
  testing::LogCapture log;
  send();
  discover(json{{"resultType", "error"}, {"error", "no-client-found"}});
  // An error answer ends the request at once; the clock is not advanced at all.
  ASSERT_TRUE(m_scheduler.runPendingUntil([&] { return m_accepted.has_value(); }));
  EXPECT_FALSE(*m_accepted);
  EXPECT_TRUE(
      log.contains("zembrol.codexipc owner discovery failed type=error error=no-client-found"));
}

TEST_F(SendToOwnerTest, SilentOwnerGivesUpAfterEightMoreSeconds) {
  send();
  // Uses up four of the five seconds, to show that the owner's eight start afresh when the owner
  // is known and are not cut by the first limit.
  m_scheduler.advance(4s);
  discover(json{{"resultType", "success"}, {"handledByClientId", "window-1"}});
  const json request = ownerRequest();
  EXPECT_EQ(request["method"], "thread-follower-command-approval-decision");
  EXPECT_EQ(request["targetClientId"], "window-1");
  EXPECT_EQ(request["sourceClientId"], "c1");
  // The bridge adds conversationId to the params given to sendToOwner.
  EXPECT_EQ(request["params"],
            (json{{"requestId", 7}, {"decision", "decline"}, {"conversationId", "conv-1"}}));
  // The discovery's timer comes due at second 5, inside this step, and must not fail a request
  // that has moved on to its owner. The limit that counts is 4 + 8 = 12 s.
  m_scheduler.advance(7999ms);
  EXPECT_FALSE(m_accepted.has_value());
  m_scheduler.advance(1ms);
  ASSERT_TRUE(m_accepted.has_value());
  EXPECT_FALSE(*m_accepted) << "false at 12 s, within 13";
}

TEST_F(SendToOwnerTest, OwnersAnswerDecides) {
  for (const auto& [resultType, expected] :
       {std::pair{"success", true}, std::pair{"error", false}}) {
    testing::LogCapture log;
    // Both rounds share one fixture and connection, so the result of the first must be cleared or
    // the wait below would end at once.
    m_accepted.reset();
    send();
    discover(json{{"resultType", "success"}, {"handledByClientId", "window-1"}});
    const json request = ownerRequest();
    m_peer->send(frame({{"type", "response"},
                        {"requestId", request["requestId"]},
                        {"resultType", resultType},
                        {"error", expected ? json(nullptr) : json("declined-by-window")}}));
    ASSERT_TRUE(m_scheduler.runPendingUntil([&] { return m_accepted.has_value(); }));
    EXPECT_EQ(*m_accepted, expected);
    EXPECT_TRUE(log.contains(
        expected
            ? "zembrol.codexipc thread-follower-command-approval-decision -> accepted error=null"
            : "zembrol.codexipc thread-follower-command-approval-decision -> rejected "
              "error=declined-by-window"))
        << log.lines().back();
    // Runs out both the five-second and the eight-second timer, which must leave the result as it
    // is. It also clears them for the next round, where ownerRequest() again waits for exactly
    // two.
    m_scheduler.advance(8s);  // each time-out finds its request answered
    EXPECT_EQ(*m_accepted, expected);
  }
}

TEST_F(CodexDesktopSocketBridgeTest, SendWithoutAConnectionFailsAtOnce) {
  // This bridge is not started, so there is no connection to send on. The refusal still comes
  // through the scheduler and needs no time to pass.
  Bridge bridge(socketPath(), m_events.handler(), m_scheduler, quick());
  std::optional<bool> accepted;
  bridge.sendToOwner("conv-1", "thread-follower-submit-user-input", json::object(),
                     [&](bool result) { accepted = result; });
  m_scheduler.runPending();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(*accepted);
}

TEST_F(CodexDesktopSocketBridgeTest, HubOfAnotherUserIsNoHub) {
  UnixTestServer hub(socketPath());
  Bridge::Options stranger = quick();
  // The hub runs as the test's own user, so expecting the next uid makes it look like a stranger's
  // without a second account.
  stranger.expectedPeerUid = ::geteuid() + 1;
  auto bridge = startBridge(stranger);
  // Two rounds show that a refusal is followed by another attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto peer = hub.accept();
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->readSome(), std::string()) << "closed without a byte sent to it";
  }
  // The peer's user is checked before the connection is reported, so not even a short-lived
  // connection(true) may appear.
  EXPECT_TRUE(m_events.events().empty());
  // The bridge and the hub are both gone before the second half, which listens on the same path.
  bridge.reset();
  hub.close();

  if (::geteuid() != 0) GTEST_SKIP() << "a real second user needs root";
  ::chmod(m_home.str().c_str(), 0755);
  ::chmod((m_home.path() / ".codex").c_str(), 0755);
  ::chmod((m_home.path() / ".codex/ipc").c_str(), 0777);
  // The other user must be able to pass through the directories above (0755) and to create the
  // socket file in the last one (0777), since binding a Unix socket makes a file there.
  testing::ForeignUserServer foreign(socketPath(), 65534);
  ASSERT_TRUE(foreign.listening());
  // Uses the default expected user this time, so the refusal comes from the real owner of the
  // other end.
  bridge = startBridge();
  EXPECT_TRUE(foreign.waitForAccepts(2)) << "it keeps trying, every attempt refused";
  EXPECT_TRUE(m_events.events().empty());
}

}  // namespace
}  // namespace zembrol
