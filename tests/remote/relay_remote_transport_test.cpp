#include "remote/relay_remote_transport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>

#include <filesystem>
#include <functional>
#include <set>

#include "model/base64.h"
#include "remote/crypto.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/event_loop_wait.h"
#include "support/test_relay.h"

namespace zembrol {
namespace {

using testing::processEventsUntil;
using testing::TestRelay;
using namespace std::chrono_literals;
using Route = TestRelay::Route;
using Fault = TestRelay::Fault;

const RemotePairing kPairing{"6F9619FF-8B86-D011-B42D-00C04FC964FF", RemoteCrypto::Bytes(32, 5)};

std::string encoded(const std::string& text) {
  return base64::encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

class RelayTransportTest : public ::testing::Test {
 protected:
  std::unique_ptr<RelayRemoteTransport> make(const std::string& server,
                                             RelayRemoteTransport::Options options = {}) {
    return std::make_unique<RelayRemoteTransport>(QUrl(QString::fromStdString(server)), kPairing,
                                                  scheduler, std::move(options));
  }

  RemoteTransport::Result publish(RelayRemoteTransport& transport, const std::string& id,
                                  RemoteDate expiresAt = remoteDate(1000),
                                  std::optional<std::string> provider = std::nullopt,
                                  std::optional<RemoteBytes> card = std::nullopt) {
    std::optional<RemoteTransport::Result> result;
    transport.publish(id, RemoteBytes{1, 2, 3}, expiresAt, std::move(provider), std::move(card),
                      [&](RemoteTransport::Result r) { result = r; });
    EXPECT_TRUE(processEventsUntil([&] { return result.has_value(); }));
    return result.value_or(RemoteTransport::Result{"no answer"});
  }

  template <class Operation>
  void await(Operation operation) {
    bool done = false;
    operation([&] { done = true; });
    EXPECT_TRUE(processEventsUntil([&] { return done; }));
  }

  // Requests the relay saw after `from`, as "METHOD path".
  static std::vector<std::string> calls(const TestRelay& relay, std::size_t from = 0) {
    std::vector<std::string> out;
    const auto log = relay.log();
    for (std::size_t i = from; i < log.size(); ++i)
      out.push_back(log[i].method + " " + log[i].path());
    return out;
  }

  // Decisions polls the relay saw so far.
  static std::size_t polls(const TestRelay& relay) {
    std::size_t n = 0;
    for (const auto& call : calls(relay)) n += call.ends_with("/decisions");
    return n;
  }

  std::string channel() const { return RemoteCrypto::relayChannel(kPairing.key); }

  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
};

TEST_F(RelayTransportTest, PathsHeadersAndBodies) {
  const std::string token = RemoteCrypto::relayToken(kPairing.key);
  ASSERT_EQ(channel().size(), 22u);
  ASSERT_EQ(token.size(), 43u);
  struct Case {
    std::string basePath, suffix;
  };
  for (const Case& c :
       {Case{"", ""}, Case{"", "/"}, Case{"/r", ""}, Case{"/r", "/"}, Case{"/r", "/?k=v"}}) {
    TestRelay relay(TestRelay::Options{false, c.basePath});
    auto transport = make(relay.url() + c.suffix);
    ASSERT_TRUE(publish(*transport, "claude:toolu_01").ok()) << c.basePath << c.suffix;
    const auto log = relay.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "PUT");
    EXPECT_EQ(log[0].target, c.basePath + "/v1/channels/" + channel());  // no query
    EXPECT_EQ(log[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(log[0].header("content-type"), "");
    EXPECT_EQ(log[1].target,
              c.basePath + "/v1/channels/" + channel() + "/requests/claude:toolu_01");
    EXPECT_EQ(log[1].header("content-type"), "application/json");
  }

  TestRelay relay;
  auto transport = make(relay.url() + "?k=v");
  // Without provider and card: exactly the payload and the expiry, halves away from zero.
  ASSERT_TRUE(publish(*transport, "a", remoteDate(0.0015)).ok());
  ASSERT_TRUE(publish(*transport, "b", remoteDate(-0.0015), "codex", RemoteBytes{9}).ok());
  const auto stored = relay.channel(channel());
  EXPECT_EQ(stored["requests"]["a"], (nlohmann::json{{"payload", "AQID"}, {"expiresAt", 2}}));
  EXPECT_EQ(stored["requests"]["b"], (nlohmann::json{{"payload", "AQID"},
                                                     {"expiresAt", -2},
                                                     {"provider", "codex"},
                                                     {"liveActivity", "CQ=="}}));
  await([&](auto done) { transport->publishHistory("a", RemoteBytes{4}, remoteDate(2), done); });
  await([&](auto done) { transport->publishLimits(RemoteBytes{5}, remoteDate(3), done); });
  const auto after = relay.channel(channel());
  EXPECT_EQ(after["history"]["a"], (nlohmann::json{{"payload", "BA=="}, {"decidedAt", 2000}}));
  EXPECT_EQ(after["limits"], (nlohmann::json{{"payload", "BQ=="}}));
  std::set<std::string> listed;
  for (const auto& item : after["requests"].items()) listed.insert(item.key());
  EXPECT_EQ(listed, (std::set<std::string>{"a", "b"}));
}

TEST_F(RelayTransportTest, IdsStandInOnePathSegmentOrAreNeverSent) {
  TestRelay relay;
  auto transport = make(relay.url());
  for (const char* id : {"50%", "a/b", "q?x", "h#1"})
    ASSERT_TRUE(publish(*transport, id).ok()) << id;
  const auto log = relay.log();
  const std::string prefix = "/v1/channels/" + channel() + "/requests/";
  EXPECT_EQ(log[1].target, prefix + "50%25");
  EXPECT_EQ(log[2].target, prefix + "a%2Fb");
  EXPECT_EQ(log[3].target, prefix + "q%3Fx");
  EXPECT_EQ(log[4].target, prefix + "h%231");
  EXPECT_EQ(relay.channel(channel())["requests"].size(), 4u);

  const std::size_t before = relay.log().size();
  for (const char* id : {"", ".", ".."}) {
    EXPECT_FALSE(publish(*transport, id).ok()) << id;
    await([&](auto done) { transport->publishHistory(id, RemoteBytes{1}, remoteDate(1), done); });
    await([&](auto done) { transport->withdraw(id, done); });
  }
  EXPECT_EQ(relay.log().size(), before);
  EXPECT_TRUE(transport->lastError());
}

TEST_F(RelayTransportTest, TheChannelIsMadeOnceAndAgainAfterA401) {
  {
    TestRelay relay;
    relay.fail(Route::requests, Fault::status, 2, 401);
    auto transport = make(relay.url());
    const auto result = publish(*transport, "x");
    EXPECT_EQ(result.error, "unauthorized");
    const std::string c = "/v1/channels/" + channel();
    EXPECT_EQ(calls(relay), (std::vector<std::string>{"PUT " + c, "PUT " + c + "/requests/x",
                                                      "PUT " + c, "PUT " + c + "/requests/x"}));
    EXPECT_EQ(transport->lastError(), "unauthorized");
  }
  {
    TestRelay relay;
    relay.fail(Route::channel, Fault::status, 1, 409);
    auto transport = make(relay.url());
    EXPECT_EQ(publish(*transport, "x").error, "channelConflict");
    EXPECT_EQ(calls(relay).size(), 1u);
    EXPECT_FALSE(transport->channelReady());
    // A 401 on the channel PUT itself is final.
    relay.fail(Route::channel, Fault::status, 1, 401);
    EXPECT_EQ(publish(*transport, "x").error, "unauthorized");
    EXPECT_EQ(calls(relay).size(), 2u);
    // The history retries like publish but only records.
    relay.fail(Route::history, Fault::status, 2, 401);
    await([&](auto done) { transport->publishHistory("h", RemoteBytes{1}, remoteDate(1), done); });
    EXPECT_EQ(transport->lastError(), "unauthorized");
    EXPECT_EQ(calls(relay).size(), 6u);  // channel, history, channel, history
  }
  {
    TestRelay relay;
    auto transport = make(relay.url());
    ASSERT_TRUE(publish(*transport, "x").ok());
    relay.fail(Route::history, Fault::status, 1, 500);
    await([&](auto done) { transport->publishHistory("h", RemoteBytes{1}, remoteDate(1), done); });
    EXPECT_EQ(transport->lastError(), "server(500)");
    // Neither these, nor a successful history, touch the channel or the last error.
    const std::size_t before = relay.log().size();
    await([&](auto done) { transport->withdraw("never-published", done); });
    await([&](auto done) { transport->acknowledge("nothing-recorded", done); });
    await([&](auto done) { transport->publishHistory("h2", RemoteBytes{1}, remoteDate(1), done); });
    await([&](auto done) { transport->closeChannel(done); });
    const std::string c = "/v1/channels/" + channel();
    EXPECT_EQ(calls(relay, before),
              (std::vector<std::string>{"DELETE " + c + "/requests/never-published",
                                        "PUT " + c + "/history/h2", "DELETE " + c}));
    EXPECT_EQ(transport->lastError(), "server(500)");
    // After closing, no channel PUT first (the transport still counts it as ready).
    EXPECT_FALSE(publish(*transport, "y").ok());  // the relay forgot the channel: 404
    EXPECT_EQ(calls(relay).back(), "PUT " + c + "/requests/y");
    EXPECT_EQ(transport->lastError(), "server(404)");
    // Nor on a 401: a closed channel is not made again, and the refusal is for good.
    relay.fail(Route::requests, Fault::status, 1, 401);
    const auto refused = publish(*transport, "z");
    EXPECT_EQ(refused.error, "unauthorized");
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(calls(relay).back(), "PUT " + c + "/requests/z");
    EXPECT_TRUE(relay.channel(channel()).is_null());
  }
  {
    // Closed before it was ever made: nothing makes it.
    TestRelay relay;
    auto transport = make(relay.url());
    await([&](auto done) { transport->closeChannel(done); });
    const auto result = publish(*transport, "x");
    EXPECT_EQ(result.error, "the channel was closed");
    EXPECT_TRUE(result.refused);
    EXPECT_EQ(calls(relay), std::vector<std::string>{"DELETE /v1/channels/" + channel()});
  }
}

// What a failed publish says: refused for good (sent again it would be refused again), or
// worth another try.
TEST_F(RelayTransportTest, APublishRefusedForGoodSaysSo) {
  struct Case {
    Route route;
    Fault fault;
    int times;
    int status;
    bool refused;
  };
  const Case cases[] = {
      {Route::requests, Fault::status, 1, 400, true},
      {Route::requests, Fault::status, 1, 404, true},
      {Route::requests, Fault::status, 2, 401, true},  // the channel made again did not help
      {Route::requests, Fault::status, 1, 429, false},
      {Route::requests, Fault::status, 1, 408, false},
      {Route::requests, Fault::status, 1, 500, false},
      {Route::channel, Fault::status, 1, 409, false},  // the next call tries the channel again
      {Route::requests, Fault::drop, 2, 0, false},     // once more on a new connection
      {Route::requests, Fault::notHttp, 1, 0, false},
  };
  for (const Case& c : cases) {
    TestRelay relay;
    auto transport = make(relay.url());
    relay.fail(c.route, c.fault, c.times, c.status);
    const auto result = publish(*transport, "x");
    EXPECT_FALSE(result.ok()) << c.status;
    EXPECT_EQ(result.refused, c.refused) << c.status << " " << result.error.value_or("");
  }
  TestRelay relay;
  auto transport = make(relay.url());
  EXPECT_TRUE(publish(*transport, "..").refused) << "an id that cannot stand in a path";
}

class Listener {
 public:
  explicit Listener(std::unique_ptr<RemoteDecisionStream> stream) : m_stream(std::move(stream)) {
    m_stream->listen([this](const RemoteDecisionEnvelope& e) { received.push_back(e); },
                     [this] { ended = true; });
  }
  void release() { m_stream.reset(); }
  std::vector<RemoteDecisionEnvelope> received;
  bool ended = false;

 private:
  std::unique_ptr<RemoteDecisionStream> m_stream;
};

TEST_F(RelayTransportTest, ADecisionReachesTheStreamOnceAndIsDeletedOnAcknowledgement) {
  TestRelay relay;
  auto transport = make(relay.url());
  Listener listener(transport->decisions());
  // The poll is held; a decision arriving meanwhile comes through at once.
  ASSERT_TRUE(processEventsUntil(
      [&] { return !calls(relay).empty() && calls(relay).back().ends_with("/decisions"); }));
  relay.addDecision(channel(), {"d1", "req-1", encoded("sealed")});
  relay.addDecision(channel(), {"d1", "req-1", encoded("sealed")});  // listed twice
  ASSERT_TRUE(processEventsUntil([&] { return !listener.received.empty(); }));
  EXPECT_EQ(listener.received[0].requestID, "req-1");
  EXPECT_EQ(
      std::string(listener.received[0].ciphertext.begin(), listener.received[0].ciphertext.end()),
      "sealed");
  // Listed again and again until deleted (a poll a second), yielded once.
  const std::size_t polls = relay.log().size();
  ASSERT_TRUE(processEventsUntil([&] {
    scheduler.advance(1s);
    return relay.log().size() > polls + 2;
  }));
  EXPECT_EQ(listener.received.size(), 1u);

  const std::size_t before = relay.log().size();
  await([&](auto done) { transport->acknowledge("req-1", done); });
  std::vector<std::string> deletes;
  for (const auto& call : calls(relay, before)) {
    if (call.starts_with("DELETE")) deletes.push_back(call);
  }
  // One DELETE takes every listing of the id.
  ASSERT_GE(deletes.size(), 1u);
  EXPECT_EQ(deletes[0], "DELETE /v1/channels/" + channel() + "/decisions/d1");
  EXPECT_TRUE(relay.channel(channel())["decisions"].empty());

  // Listed again after its acknowledgement: never yielded again, also to a second loop.
  relay.addDecision(channel(), {"d1", "req-1", encoded("sealed")});
  relay.addDecision(channel(), {"d2", "req-2", encoded("other")});
  Listener second(transport->decisions());
  ASSERT_TRUE(
      processEventsUntil([&] { return listener.received.size() + second.received.size() >= 2; }));
  processEventsUntil([] { return false; }, 300ms);
  EXPECT_EQ(listener.received.size() + second.received.size(), 2u);
  EXPECT_EQ(transport->lastError(), std::nullopt);

  // A released transport ends its streams.
  transport.reset();
  EXPECT_TRUE(listener.ended);
  EXPECT_TRUE(second.ended);
}

// A withdrawal asked for while the request's publish is still on its way (here: behind the
// channel's creation) goes out after it, so the relay keeps no request that was taken back.
TEST_F(RelayTransportTest, AWithdrawalNeverOvertakesThePublishBeforeIt) {
  TestRelay relay;
  auto transport = make(relay.url());
  std::optional<RemoteTransport::Result> published;
  bool withdrawn = false;
  transport->publish("r1", RemoteBytes{1}, remoteDate(1000), std::nullopt, std::nullopt,
                     [&](RemoteTransport::Result r) { published = r; });
  transport->withdraw("r1", [&] { withdrawn = true; });
  ASSERT_TRUE(processEventsUntil([&] { return published && withdrawn; }));
  EXPECT_TRUE(published->ok());
  const std::string c = "/v1/channels/" + channel();
  EXPECT_EQ(calls(relay), (std::vector<std::string>{"PUT " + c, "PUT " + c + "/requests/r1",
                                                    "DELETE " + c + "/requests/r1"}));
  EXPECT_FALSE(relay.channel(channel())["requests"].contains("r1"));
}

// A relay listing a thousand decisions at once: each reaches the stream once and is deleted,
// over a few connections, and the process holds about the descriptors it held before.
TEST_F(RelayTransportTest, ManyListedDecisionsAreHandledOverAFewConnections) {
  const auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  TestRelay relay;
  auto transport = make(relay.url());
  ASSERT_TRUE(publish(*transport, "warm-up").ok());
  constexpr int kDecisions = 1000;
  for (int i = 0; i < kDecisions; ++i) {
    relay.addDecision(channel(), {"d" + std::to_string(i), "req-" + std::to_string(i),
                                  encoded("sealed " + std::to_string(i))});
  }
  QCoreApplication::processEvents();
  const auto before = descriptors();
  auto peak = before;
  std::set<std::string> received;
  int envelopes = 0;
  auto stream = transport->decisions();
  stream->listen(
      [&](const RemoteDecisionEnvelope& envelope) {
        ++envelopes;
        received.insert(envelope.requestID);
        transport->acknowledge(envelope.requestID, {});  // as the service does
      },
      [] {});
  ASSERT_TRUE(processEventsUntil(
      [&] {
        peak = std::max(peak, descriptors());
        scheduler.advance(1s);  // the polls' minimum interval
        return received.size() == kDecisions && relay.channel(channel())["decisions"].empty();
      },
      60s));
  EXPECT_EQ(envelopes, kDecisions) << "each decision once";
  // Each connection is two descriptors here: the client's and the relay's.
  EXPECT_LE(peak, before + 2 * HttpClient::kConnectionsPerServer + 4);
}

// A decision whose deletion failed is listed again: it is deleted again, not handed on again.
TEST_F(RelayTransportTest, ADecisionWhoseDeletionFailedIsDeletedAgain) {
  TestRelay relay;
  auto transport = make(relay.url());
  Listener listener(transport->decisions());
  relay.fail(Route::decisionDelete, Fault::status, 1, 500);
  relay.addDecision(channel(), {"d1", "req-1", encoded("sealed")});
  ASSERT_TRUE(processEventsUntil([&] { return !listener.received.empty(); }));
  await([&](auto done) { transport->acknowledge("req-1", done); });
  EXPECT_FALSE(relay.channel(channel())["decisions"].empty()) << "the first DELETE failed";
  ASSERT_TRUE(processEventsUntil([&] {
    scheduler.advance(1s);
    return relay.channel(channel())["decisions"].empty();
  }));
  EXPECT_EQ(listener.received.size(), 1u);
}

TEST_F(RelayTransportTest, AnUnreadablePollFailsWholeAndTheNextComesFiveSecondsLater) {
  struct Case {
    std::string body;
    bool fails;
  };
  const std::string big(17 * 1024 * 1024, 'x');
  const std::string oneMiB =
      "{\"decisions\": [], \"pad\": \"" + std::string(1024 * 1024, 'y') + "\"}";
  for (const Case& c :
       {Case{"{}", true}, Case{"{\"decisions\": [{\"id\": \"d\", \"payload\": \"AA==\"}]}", true},
        Case{"not json", true}, Case{"{\"pad\": \"" + big + "\"}", true}, Case{oneMiB, false},
        Case{"{\"decisions\": [{\"id\": \"d\", \"requestId\": \"r\", \"payload\": \"***\"}]}",
             false}}) {
    TestRelay relay;
    RelayRemoteTransport::Options options;
    options.pollWait = 0;
    auto transport = make(relay.url(), options);
    ASSERT_TRUE(publish(*transport, "warm-up").ok());  // the channel exists
    relay.setNextDecisionsAnswer(channel(), c.body);
    Listener listener(transport->decisions());
    // An answer that can be read: the next poll a second after this one began.
    ASSERT_TRUE(processEventsUntil([&] {
      if (!c.fails) scheduler.advance(1s);
      return polls(relay) >= 1 && (transport->lastError() || polls(relay) >= 2);
    }));
    EXPECT_TRUE(listener.received.empty());
    if (c.fails) {
      EXPECT_TRUE(transport->lastError()) << c.body.substr(0, 40);
      processEventsUntil([] { return false; }, 100ms);
      EXPECT_EQ(polls(relay), 1u);  // paused until the 5 s have passed
      scheduler.advance(5s);
      EXPECT_TRUE(processEventsUntil([&] { return polls(relay) >= 2; }));
    } else {
      EXPECT_FALSE(transport->lastError()) << c.body.substr(0, 40);
    }
  }
}

TEST_F(RelayTransportTest, AStormOfFaultsLeavesNoDuplicateAndNoDescriptorBehind) {
  const auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = descriptors();
  {
    TestRelay relay;
    RelayRemoteTransport::Options options;
    options.pollWait = 0;
    options.requestTimeout = 500ms;
    options.pollGrace = 500ms;
    auto transport = make(relay.url(), options);
    ASSERT_TRUE(publish(*transport, "warm-up").ok());
    relay.addDecision(channel(), {"d1", "r1", encoded("one")});
    Listener listener(transport->decisions());
    // Each failed poll pauses the loop; the pauses pass as the scheduler is moved on.
    const auto keepPolling = [&](auto until) {
      return processEventsUntil([&] {
        scheduler.advance(5s);
        return until();
      });
    };
    for (Fault fault : {Fault::drop, Fault::status, Fault::stall, Fault::notHttp}) {
      const std::size_t start = polls(relay);
      relay.fail(Route::decisions, fault, 2, 500);
      ASSERT_TRUE(keepPolling([&] { return polls(relay) >= start + 2; }));
    }
    ASSERT_TRUE(keepPolling([&] { return !listener.received.empty(); }));
    processEventsUntil([] { return false; }, 200ms);
    EXPECT_EQ(listener.received.size(), 1u);
    listener.release();  // ends the held poll's connection
  }
  QCoreApplication::processEvents();
  EXPECT_LE(descriptors(), before + 2);  // Qt's own event loop pipes may stay
}

TEST_F(RelayTransportTest, AStalledOrTricklingRelayHoldsAPhonesAnswerNoLongerThanOnePoll) {
  RelayRemoteTransport::Options options;
  options.pollWait = 1;
  options.pollGrace = 500ms;
  options.requestTimeout = 500ms;
  const auto pollBound = 1500ms;
  for (const Fault fault : {Fault::trickle, Fault::stall}) {
    SCOPED_TRACE(fault == Fault::trickle ? "trickle" : "stall");
    TestRelay relay;
    auto transport = make(relay.url(), options);
    ASSERT_TRUE(publish(*transport, "warm-up").ok());
    relay.fail(Route::decisions, fault);
    Listener listener(transport->decisions());
    ASSERT_TRUE(processEventsUntil([&] { return polls(relay) == 1; }));
    // The phone answers while the relay holds the poll; the poll interval passes meanwhile,
    // a failure's pause (5 s on this scheduler) never does.
    relay.addDecision(channel(), {"d1", "r1", encoded("yes")});
    scheduler.advance(1s);
    EXPECT_TRUE(processEventsUntil([&] { return !listener.received.empty(); }, pollBound + 1s));
    EXPECT_EQ(polls(relay), 2u);
    EXPECT_EQ(transport->lastError(), std::nullopt);
  }
  // The bounds a user's relay gets: a poll of 20 s held at most 25 s, any other call 15 s.
  EXPECT_EQ(RelayRemoteTransport::Options().pollWait, 20);
  EXPECT_EQ(RelayRemoteTransport::Options().pollGrace, 5s);
  EXPECT_EQ(RelayRemoteTransport::Options().requestTimeout, 15s);
  // Every other call ends at its own bound, however the relay writes.
  for (const Fault fault : {Fault::trickle, Fault::stall}) {
    TestRelay relay;
    auto transport = make(relay.url(), options);
    ASSERT_TRUE(publish(*transport, "warm-up").ok());
    relay.fail(Route::limits, fault);
    bool done = false;
    transport->publishLimits(RemoteBytes{1}, remoteDate(1), [&] { done = true; });
    EXPECT_TRUE(processEventsUntil([&] { return done; }, options.requestTimeout + 1s));
    EXPECT_EQ(transport->lastError(), "no whole answer within 500 ms");
  }
}

TEST_F(RelayTransportTest, EveryAnswerIsReadOnlyUpToItsLimit) {
  using Operation = std::function<void(RelayRemoteTransport&, std::function<void()>)>;
  struct Case {
    const char* name;
    Route route;
    bool channelMade;  // the channel PUT is behind us
    bool recordsFailure;
    Operation operation;
  };
  const Operation publishing = [](RelayRemoteTransport& t, std::function<void()> done) {
    t.publish("x", RemoteBytes{1}, remoteDate(1000), std::nullopt, std::nullopt,
              [done](RemoteTransport::Result) { done(); });
  };
  const Case cases[] = {
      {"channel PUT", Route::channel, false, true, publishing},
      {"publish", Route::requests, true, true, publishing},
      {"history", Route::history, true, true,
       [](RelayRemoteTransport& t, auto done) {
         t.publishHistory("h", RemoteBytes{1}, remoteDate(1), done);
       }},
      {"limits", Route::limits, true, true,
       [](RelayRemoteTransport& t, auto done) {
         t.publishLimits(RemoteBytes{1}, remoteDate(1), done);
       }},
      {"withdraw", Route::requests, true, false,
       [](RelayRemoteTransport& t, auto done) { t.withdraw("x", done); }},
      {"close", Route::channel, true, false,
       [](RelayRemoteTransport& t, auto done) { t.closeChannel(done); }},
  };
  for (const Case& c : cases) {
    TestRelay relay;
    auto transport = make(relay.url());
    if (c.channelMade) {
      ASSERT_TRUE(publish(*transport, "warm-up").ok());
    }
    relay.fail(c.route, Fault::flood);
    await([&](auto done) { c.operation(*transport, done); });
    if (c.recordsFailure) {
      EXPECT_EQ(transport->lastError(), "answer longer than 65536 bytes") << c.name;
    }
    // What the sockets on the way hold, no more: the relay's endless answer was not read.
    EXPECT_LT(relay.bytesSent(), 32u << 20) << c.name;
  }
}

TEST_F(RelayTransportTest, ARelayThatIgnoresTheWaitIsPolledOnceASecond) {
  TestRelay relay;
  relay.setHoldingPolls(false);
  auto transport = make(relay.url());
  ASSERT_TRUE(publish(*transport, "warm-up").ok());
  Listener listener(transport->decisions());
  ASSERT_TRUE(processEventsUntil([&] { return polls(relay) == 1; }));
  // Every poll is answered at once: a minute of them.
  for (std::size_t second = 1; second <= 60; ++second) {
    processEventsUntil([] { return false; }, second == 1 ? 300ms : 5ms);
    ASSERT_EQ(polls(relay), second) << "a poll came before its second was up";
    scheduler.advance(1s);
    ASSERT_TRUE(processEventsUntil([&] { return polls(relay) == second + 1; }));
  }
  EXPECT_EQ(transport->lastError(), std::nullopt);
}

TEST_F(RelayTransportTest, FailedPollsBackOffExponentiallyUpToAMinute) {
  TestRelay relay;
  auto transport = make(relay.url());
  ASSERT_TRUE(publish(*transport, "warm-up").ok());
  relay.fail(Route::decisions, Fault::status, 8, 500);
  Listener listener(transport->decisions());
  std::size_t expected = 1;
  for (const auto pause : {5s, 10s, 20s, 40s, 60s, 60s, 60s, 60s}) {
    ASSERT_TRUE(processEventsUntil([&] {
      return polls(relay) == expected && scheduler.scheduledTimers() == 2;
    })) << "the failed poll's pause, beside the poll interval";
    EXPECT_EQ(transport->lastError(), "server(500)");
    scheduler.advance(pause - 1ms);
    processEventsUntil([] { return false; }, 20ms);
    EXPECT_EQ(polls(relay), expected) << "too soon after " << pause.count() << " s";
    scheduler.advance(1ms);
    ++expected;
    ASSERT_TRUE(processEventsUntil([&] { return polls(relay) == expected; }));
  }
  // A poll answered again: the next failure pauses for the first interval again.
  relay.addDecision(channel(), {"d1", "r1", encoded("one")});  // ends the held poll
  ASSERT_TRUE(processEventsUntil([&] { return !listener.received.empty(); }));
  EXPECT_EQ(transport->lastError(), std::nullopt);
  relay.fail(Route::decisions, Fault::status, 1, 503);
  scheduler.advance(1s);
  ASSERT_TRUE(processEventsUntil([&] { return transport->lastError() == "server(503)"; }));
  const std::size_t failedAt = polls(relay);
  scheduler.advance(5s);
  EXPECT_TRUE(processEventsUntil([&] { return polls(relay) == failedAt + 1; }));
}

TEST_F(RelayTransportTest, OverHttpsOnlyWhenTheTestAuthorityIsTrusted) {
  TestRelay relay(TestRelay::Options{true, ""});
  {
    auto untrusting = make(relay.url());
    EXPECT_FALSE(publish(*untrusting, "x").ok());
    EXPECT_TRUE(untrusting->lastError());
  }
  QFile pem(QString::fromStdString(relay.certificateFile()));
  ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(QSslCertificate::fromData(pem.readAll()));
  RelayRemoteTransport::Options options;
  options.tls = tls;
  auto trusting = make(relay.url(), options);
  EXPECT_TRUE(publish(*trusting, "x").ok());
  EXPECT_EQ(relay.channel(channel())["requests"].size(), 1u);
}

// One poll takes at most 64 new decisions; the rest wait on the relay for the next poll.
TEST_F(RelayTransportTest, OnePollTakesAtMostSixtyFourNewDecisions) {
  TestRelay relay;
  auto transport = make(relay.url());
  ASSERT_TRUE(publish(*transport, "warm-up").ok());
  for (int i = 0; i < 70; ++i) {
    relay.addDecision(channel(),
                      {"d" + std::to_string(i), "req-" + std::to_string(i), encoded("sealed")});
  }
  Listener listener(transport->decisions());
  // A poll's decisions reach the stream together; the next poll waits for its second.
  ASSERT_TRUE(processEventsUntil([&] { return !listener.received.empty(); }));
  EXPECT_EQ(listener.received.size(), 64u);
  EXPECT_EQ(polls(relay), 1u);
  scheduler.advance(1s);
  ASSERT_TRUE(processEventsUntil([&] { return listener.received.size() >= 70; }));
  EXPECT_EQ(listener.received.size(), 70u);
}

// A decision listed again while its DELETE is on its way is not deleted a second time.
TEST_F(RelayTransportTest, ADecisionWhoseDeletionIsOnItsWayIsNotDeletedAgain) {
  TestRelay relay;
  RelayRemoteTransport::Options options;
  options.requestTimeout = 60s;  // the stalled DELETE stays in flight for the whole test
  auto transport = make(relay.url(), options);
  ASSERT_TRUE(publish(*transport, "warm-up").ok());
  relay.fail(Route::decisionDelete, Fault::stall);
  relay.addDecision(channel(), {"d1", "req-1", encoded("sealed")});
  Listener listener(transport->decisions());
  ASSERT_TRUE(processEventsUntil([&] { return !listener.received.empty(); }));
  transport->acknowledge("req-1", {});
  const auto deletes = [&] {
    const auto all = calls(relay);
    return std::count(all.begin(), all.end(), "DELETE /v1/channels/" + channel() + "/decisions/d1");
  };
  ASSERT_TRUE(processEventsUntil([&] { return deletes() == 1; }));
  // Listed by every poll meanwhile.
  const std::size_t before = polls(relay);
  ASSERT_TRUE(processEventsUntil([&] {
    scheduler.advance(1s);
    return polls(relay) >= before + 4;
  }));
  // A second DELETE would have gone out at once: three connections of its lane are free.
  EXPECT_EQ(deletes(), 1);
  EXPECT_EQ(listener.received.size(), 1u);
}

// Acknowledgements that stall (every DELETE held by the relay) hold neither the poll nor a
// publish: a phone's answer listed meanwhile reaches the stream with no DELETE answered.
TEST_F(RelayTransportTest, AcknowledgementsThatStallHoldNoPhoneAnswer) {
  TestRelay relay;
  auto transport = make(relay.url());
  ASSERT_TRUE(publish(*transport, "warm-up").ok());
  for (int i = 0; i < 100; ++i) {
    relay.addDecision(channel(),
                      {"old" + std::to_string(i), "old-" + std::to_string(i), encoded("sealed")});
  }
  relay.fail(Route::decisionDelete, Fault::stall, 1000);
  std::set<std::string> received;
  auto stream = transport->decisions();
  stream->listen(
      [&](const RemoteDecisionEnvelope& envelope) {
        received.insert(envelope.requestID);
        transport->acknowledge(envelope.requestID, {});  // as the service does
      },
      [] {});
  ASSERT_TRUE(processEventsUntil([&] { return received.size() == 64; }));
  const auto deletes = [&] {
    const auto all = calls(relay);
    return std::count_if(all.begin(), all.end(),
                         [](const std::string& call) { return call.starts_with("DELETE"); });
  };
  ASSERT_TRUE(processEventsUntil([&] { return deletes() == HttpClient::kConnectionsPerServer; }));

  relay.addDecision(channel(), {"new", "req-new", encoded("yes")});
  ASSERT_TRUE(processEventsUntil([&] {
    scheduler.advance(1s);
    return received.contains("req-new");
  }));
  EXPECT_TRUE(publish(*transport, "while-stalled").ok());
  EXPECT_EQ(relay.channel(channel())["decisions"].size(), 101u) << "no DELETE was answered";
  EXPECT_EQ(deletes(), HttpClient::kConnectionsPerServer);
}

}  // namespace
}  // namespace zembrol
