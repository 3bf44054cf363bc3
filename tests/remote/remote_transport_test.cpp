/*
 * Exercises the in-memory transport and the decision stream it hands out. A stream comes with a
 * sink: the feeding side yields envelopes into the sink, and the listening side gets them through
 * the handlers given to listen. The tests fix what happens at the edges, such as yielding before
 * anyone listens, finishing twice, or destroying the stream while it delivers. Results are checked
 * right after each call, so callbacks are expected to run before the call returns.
 */
#include "remote/remote_transport.h"

#include <gtest/gtest.h>

namespace zembrol {
namespace {

RemoteDecisionEnvelope envelope(std::string id, std::uint8_t byte = 1) {
  return {std::move(id), RemoteBytes{byte}};
}

struct Listener {
  void listenTo(RemoteDecisionStream& stream) {
    // Both handlers hold a pointer to this object, so a Listener must stay alive and in place
    // while its stream can still deliver.
    stream.listen([this](const RemoteDecisionEnvelope& e) { received.push_back(e.requestID); },
                  [this] { ++ends; });
  }
  std::vector<std::string> received;
  int ends = 0;
};

TEST(LoopbackRemoteTransport, PublishKeepsTheLastBytesAndWithdrawIsHarmless) {
  LoopbackRemoteTransport loopback;
  std::vector<RemoteTransport::Result> results;
  const auto record = [&](RemoteTransport::Result r) { results.push_back(r); };
  // The second publish under the same id replaces the bytes {1} with {2}, but both calls report a
  // result.
  loopback.publish("r1", {1}, kRemoteFarFuture, "codex", std::nullopt, record);
  loopback.publish("r1", {2}, kRemoteFarFuture, std::nullopt, RemoteBytes{9}, record);
  EXPECT_EQ(loopback.published(), (std::map<std::string, RemoteBytes>{{"r1", {2}}}));
  EXPECT_EQ(results, std::vector<RemoteTransport::Result>(2));

  bool withdrawn = false;
  // An id that was never published still gets its callback, so a caller waiting for it is not left
  // hanging.
  loopback.withdraw("never", [&] { withdrawn = true; });
  EXPECT_TRUE(withdrawn);
  EXPECT_EQ(loopback.published().size(), 1u);
  // An empty callback is accepted.
  loopback.withdraw("r1", {});
  EXPECT_TRUE(loopback.published().empty());

  loopback.publishHistory("h1", {3}, kRemoteFarFuture, {});
  loopback.publishLimits({4}, kRemoteFarFuture, {});
  bool closed = false;
  loopback.closeChannel([&] { closed = true; });
  EXPECT_TRUE(closed);
  // Closing the channel does not clear the history or the limits recorded before it.
  EXPECT_EQ(loopback.historyIDs(), std::vector<std::string>{"h1"});
  EXPECT_EQ(loopback.limitsPublished(), std::vector<RemoteBytes>{{4}});
}

TEST(LoopbackRemoteTransport, OnlyTheLastStreamReceivesAndAcknowledgeChangesNothing) {
  LoopbackRemoteTransport loopback;
  // With no stream open, yield reports false and the envelope is dropped: "early" does not appear
  // in what the later streams receive.
  EXPECT_FALSE(loopback.yield(envelope("early")));
  auto first = loopback.decisions();
  auto second = loopback.decisions();
  Listener one, two;
  one.listenTo(*first);
  two.listenTo(*second);
  loopback.publish("r1", {1}, kRemoteFarFuture, std::nullopt, std::nullopt, {});

  ASSERT_TRUE(loopback.yield(envelope("a")));
  bool acknowledged = false;
  // Acknowledging "a" does not filter it out, so the same id is delivered a second time below.
  loopback.acknowledge("a", [&] { acknowledged = true; });
  EXPECT_TRUE(acknowledged);
  ASSERT_TRUE(loopback.yield(envelope("a")));
  EXPECT_TRUE(one.received.empty());
  // The replaced stream goes quiet but is not ended, so its listener gets no signal.
  EXPECT_FALSE(first->ended());
  EXPECT_EQ(two.received, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(loopback.published().size(), 1u);
}

TEST(RemoteDecisionStream, HoldsEnvelopesUntilListenedToAndEndsOnce) {
  auto [stream, sink] = RemoteDecisionStream::make();
  sink->yield(envelope("a"));
  sink->yield(envelope("b"));
  sink->finish();
  sink->finish();
  // Comes after finish and is dropped, while "a" and "b", yielded before it, are held until
  // listen.
  sink->yield(envelope("late"));
  EXPECT_TRUE(sink->isTerminated());
  Listener listener;
  listener.listenTo(*stream);
  EXPECT_EQ(listener.received, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(listener.ends, 1);
  EXPECT_TRUE(stream->ended());
}

TEST(RemoteDecisionStream, DestroyingTheStreamCancelsItsFeeder) {
  auto [stream, sink] = RemoteDecisionStream::make();
  int cancels = 0;
  sink->onCancel([&] { ++cancels; });
  Listener listener;
  listener.listenTo(*stream);
  // Runs the cancel callback, but not the listener's end handler: ends stays 0 even after the
  // finish below.
  stream.reset();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(sink->isTerminated());
  sink->yield(envelope("a"));
  sink->finish();
  EXPECT_TRUE(listener.received.empty());
  EXPECT_EQ(listener.ends, 0);
  sink->onCancel([&] { ++cancels; });  // too late to wait: runs at once
  EXPECT_EQ(cancels, 2);
}

TEST(RemoteDecisionStream, AHandlerMayYieldAgainOrDestroyTheStream) {
  auto [stream, sink] = RemoteDecisionStream::make();
  std::vector<std::string> received;
  auto feeder = sink;
  stream->listen(
      [&](const RemoteDecisionEnvelope& e) {
        received.push_back(e.requestID);
        // Yields while "a" is still being delivered.
        if (e.requestID == "a") feeder->yield(envelope("b"));  // after "a", in order
        // Destroys the stream from inside its own handler, so the delivery must not touch the
        // stream's state unguarded once the handler returns.
        if (e.requestID == "b") stream.reset();
      },
      [] {});
  sink->yield(envelope("a"));
  sink->yield(envelope("c"));
  // The first yield brings "a" and then "b", whose handler destroys the stream, so "c" has nowhere
  // to go.
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(stream);
}

}  // namespace
}  // namespace zembrol
