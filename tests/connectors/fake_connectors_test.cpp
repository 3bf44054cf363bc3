// The fakes other tests drive the integration manager with: they must behave like the contracts
// they stand in for, or those tests prove nothing.
#include "support/fake_connectors.h"

#include <gtest/gtest.h>

namespace zembrol::testing {
namespace {

TEST(FakeConnectorsTest, AppServerClientFollowsTheClientContract) {
  FakeConnectors fakes;
  std::vector<JSONRPCMessage> received;
  const std::shared_ptr<CodexAppServerClient> client =
      fakes.appServerClientFactory()([&](const JSONRPCMessage& m) { received.push_back(m); });
  ASSERT_EQ(fakes.appServerClients.size(), 1u);
  // The factory's result and this entry are the same object, so the test acts through the
  // interface and reads the recordings through the fake.
  FakeCodexAppServerClient& fake = *fakes.appServerClients[0];

  EXPECT_EQ(client->state(), CodexAppServerClient::State::stopped);
  EXPECT_EQ(client->takeNextID(), 1);
  EXPECT_EQ(client->nextID(), 2);
  // EXPECT_THROW could not look at the failure kind, so the exception is caught by hand.
  // ADD_FAILURE is reached only if send returns, and it records the failure without throwing.
  try {
    client->send(JSONRPCMessage{});
    ADD_FAILURE() << "send before start must throw";
  } catch (const CodexAppServerError& error) {
    EXPECT_EQ(error.failure(), CodexAppServerClient::Failure::notRunning);
  }

  client->start("/usr/bin/codex");
  client->start("/usr/bin/codex");  // already running: nothing more
  EXPECT_EQ(client->state(), CodexAppServerClient::State::ready);
  JSONRPCMessage message;
  message.method = "thread/start";
  client->send(message);
  // Holds just the message sent while running; the one refused before start was not recorded.
  EXPECT_EQ(fake.sent, std::vector<JSONRPCMessage>{message});

  // An emitted message reaches the handler that was given to the factory, as one from a real
  // server would.
  fake.emit(message);
  EXPECT_EQ(received.size(), 1u);

  client->stop();
  EXPECT_EQ(client->state(), CodexAppServerClient::State::stopped);
  EXPECT_THROW(client->send(message), CodexAppServerError);
}

TEST(FakeConnectorsTest, AFailedLaunchLeavesTheClientStarting) {
  FakeConnectors fakes;
  // The hook is set before the factory makes the client. The startError it leaves on the fake
  // turns start into a launch failure with that text.
  fakes.prepareAppServerClient = [](FakeCodexAppServerClient& c) { c.startError = "no exec"; };
  const auto client = fakes.appServerClientFactory()([](const JSONRPCMessage&) {});
  try {
    client->start("/missing/codex");
    ADD_FAILURE() << "start must throw";
  } catch (const CodexAppServerError& error) {
    EXPECT_EQ(error.failure(), CodexAppServerClient::Failure::launch);
    EXPECT_STREQ(error.what(), "no exec");
  }
  // The state does not fall back to stopped, so code that looks at the state alone cannot tell
  // this client from one still coming up; the exception carries the news.
  EXPECT_EQ(client->state(), CodexAppServerClient::State::starting);
}

TEST(FakeConnectorsTest, HeldRepliesEndInOrderAndOnlyOnce) {
  FakeConnectors fakes;
  const auto bridge = fakes.openCodeBridgeFactory()([](const OpenCodeBridge::Event&) {});
  FakeOpenCodeBridge& fake = *fakes.openCodeBridges[0];
  // With no automatic result the replies are held until finishNext. This has to happen before the
  // first reply for both to wait.
  fake.replyResults.autoResult.reset();

  std::vector<std::pair<std::string, bool>> outcomes;
  bridge->reply("s", "r1", "once", [&](bool ok) { outcomes.emplace_back("r1", ok); });
  bridge->reply("s", "r2", "reject", [&](bool ok) { outcomes.emplace_back("r2", ok); });
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(fake.replyResults.waiting(), 2u);

  // The argument is the outcome handed to the oldest held reply; the return value says whether one
  // was waiting. So finishNext(false) returns true here, and the third call returns false because
  // both replies have ended.
  EXPECT_TRUE(fake.replyResults.finishNext(false));
  EXPECT_TRUE(fake.replyResults.finishNext(true));
  EXPECT_FALSE(fake.replyResults.finishNext(true));
  EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, bool>>{{"r1", false}, {"r2", true}}));
  ASSERT_EQ(fake.replies.size(), 2u);
  EXPECT_EQ(fake.replies[1].decision, "reject");
}

TEST(FakeConnectorsTest, ObserversStayInspectableAfterTheirUserDropsThem) {
  FakeConnectors fakes;
  std::vector<CodexRolloutSignal> signals;
  {
    auto observer =
        fakes.rolloutObserverFactory()({"/home/ann/.codex/sessions",
                                        [&](const CodexRolloutSignal& s) { signals.push_back(s); },
                                        {{"/a.jsonl", 10}},
                                        {}});
    observer->start();
    observer->stop();
  }
  // The user's handle is gone by now, so this works only because fakes keeps the observer alive
  // too.
  FakeCodexRolloutObserver& fake = *fakes.rolloutObservers.at(0);
  EXPECT_EQ(fake.starts, 1);
  EXPECT_EQ(fake.stops, 1);
  EXPECT_EQ(fake.configuration.offsets.at("/a.jsonl"), 10u);
  // The fake still delivers after stop. The handler writes to signals by reference, which is why
  // that vector is declared outside the inner block.
  fake.emit({CodexRolloutSignal::TurnStarted{"ses"}});
  EXPECT_EQ(signals, std::vector<CodexRolloutSignal>{{CodexRolloutSignal::TurnStarted{"ses"}}});
}

TEST(FakeConnectorsTest, DaemonClientRecordsAndFails) {
  FakeCodexDaemonClient daemon;
  daemon.startTurn("th", "hello", "/sock", std::chrono::seconds(8));
  daemon.failWith(CodexDaemonError(CodexDaemonClient::Failure::rejected, "busy"));
  try {
    daemon.startTurn("th", "again", "/sock", std::chrono::seconds(8));
    ADD_FAILURE() << "startTurn must throw";
  } catch (const CodexDaemonError& error) {
    EXPECT_EQ(error.failure(), CodexDaemonClient::Failure::rejected);
    EXPECT_STREQ(error.what(), "busy");
  }
  // The call that threw is recorded as well, so the count is of attempts, not of turns that
  // started.
  ASSERT_EQ(daemon.calls().size(), 2u);
  EXPECT_EQ(daemon.calls()[0].timeout, std::chrono::seconds(8));
}

}  // namespace
}  // namespace zembrol::testing
