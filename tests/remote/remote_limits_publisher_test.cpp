/*
 * Drives the publisher that sends usage limits to the paired phone, with a manual clock and
 * scheduler so that no real time passes. A pass checks that publishing is on and a phone is
 * paired, asks for the Codex item through a callback, adds the Claude Code and OpenCode items,
 * then seals the payload and hands it to a loopback transport. Tests open what the transport
 * recorded and compare it. The next pass is timed from the end of the previous one, so an answer
 * held back by the test delays everything after it.
 */
#include "remote/remote_limits_publisher.h"

#include <gtest/gtest.h>

#include "remote/crypto.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using Item = RemoteLimitsPayload::Item;
using Usage = RemoteLimitsPayload::Usage;
using Window = RemoteLimitsPayload::Window;
using testing::ManualClock;
using testing::ManualScheduler;

const RemotePairing kPairing{"7D1E2A4C-0000-4000-8000-000000000001", RemoteBytes(32, 7)};

class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() {
    // The callbacks read the fixture's members each time they are called, so a test can change
    // enabled, paired or codexItem after construction and the next pass sees it.
    publisher = std::make_unique<RemoteLimitsPublisher>(
        transport, [this] { return enabled; },
        [this] { return paired ? std::optional(kPairing) : std::nullopt; },
        [this](std::function<void(std::optional<Item>)> answer) {
          ++codexAsks;
          // Keeping the answer leaves the pass unfinished until the test calls heldCodex. The ask
          // has been counted by then, so codexAsks tells how many passes got this far, not how
          // many ended.
          if (holdCodex) {
            heldCodex = std::move(answer);
          } else {
            answer(codexItem);
          }
        },
        kLimitsPublishInterval, scheduler, clock);
    publisher->claudeUsage = [] {
      return std::vector<Usage>{{300, 5, std::nullopt}, {10080, 9, std::nullopt}};
    };
    publisher->openCodeUsage = [] { return std::vector<Usage>{{300, 7, 0.5}}; };
  }

  // Runs what is due until `count` publications have reached the transport.
  void waitForPublications(std::size_t count) {
    // An ASSERT in a helper ends the helper, not the test. If too few publications arrive, the
    // at() in published() then throws instead of reading past the end.
    ASSERT_TRUE(
        scheduler.runPendingUntil([&] { return transport->limitsPublished().size() >= count; }));
  }

  RemoteLimitsPayload published(std::size_t index) {
    return RemoteCrypto::open<RemoteLimitsPayload>(transport->limitsPublished().at(index),
                                                   kPairing.key, "limits");
  }

  // The scheduler is built on the clock, so the clock comes first. The publisher comes last and is
  // therefore destroyed first, while the members its callbacks use still exist.
  ManualClock clock;
  ManualScheduler scheduler{clock};
  std::shared_ptr<LoopbackRemoteTransport> transport = std::make_shared<LoopbackRemoteTransport>();
  bool enabled = true;
  bool paired = true;
  bool holdCodex = false;
  int codexAsks = 0;
  std::optional<Item> codexItem;
  std::function<void(std::optional<Item>)> heldCodex;
  std::unique_ptr<RemoteLimitsPublisher> publisher;
};

TEST_F(PublisherTest, PublishesThreeItemsInOrderSealedForThePhone) {
  publisher->start();
  waitForPublications(1);
  const RemoteLimitsPayload payload = published(0);
  EXPECT_EQ(payload.updatedAt, RemoteDate(clock.now()));
  ASSERT_EQ(payload.items.size(), 3u);
  const Item claude{"claudeCode",
                    "Claude Code",
                    std::nullopt,
                    {},
                    "Remaining limits come from the terminal version of Claude Code. Showing "
                    "your usage from local logs.",
                    std::nullopt,
                    {{300, 5, std::nullopt}, {10080, 9, std::nullopt}}};
  const Item codex{"codex",
                   "Codex",
                   std::nullopt,
                   {},
                   "Couldn’t read Codex limits. Is Codex installed and signed in?",
                   std::nullopt,
                   {}};
  const Item openCode{"openCode",
                      "OpenCode",
                      std::nullopt,
                      {},
                      "OpenCode doesn’t publish limits. Showing your usage.",
                      std::nullopt,
                      {{300, 7, 0.5}}};
  EXPECT_EQ(payload.items[0], claude);
  EXPECT_EQ(payload.items[1], codex);
  EXPECT_EQ(payload.items[2], openCode);
  // Sealed for this phone and this purpose only.
  EXPECT_THROW(RemoteCrypto::open<RemoteLimitsPayload>(transport->limitsPublished().at(0),
                                                       kPairing.key, "limits2"),
               RemoteCrypto::Error);
}

TEST_F(PublisherTest, TakesCodexsItemAndClaudesSnapshotAsTheyStand) {
  codexItem =
      Item{"codex", "Codex", "pro", {{300, 1, std::nullopt}}, std::nullopt, std::nullopt, {}};
  const Date now = clock.now();
  struct Case {
    const char* name;
    std::vector<Window> windows;
    std::vector<Window> kept;
    std::optional<std::string> note;
  };
  // A window is kept while its reset time lies after now, or when it has none. In the second row
  // the reset at exactly now is dropped and the one at now + 1 s stays. The note appears when no
  // window is left.
  const Case cases[] = {
      {"both still running",
       {{300, 10, RemoteDate(now + 1h)}, {10080, 20, std::nullopt}},
       {{300, 10, RemoteDate(now + 1h)}, {10080, 20, std::nullopt}},
       std::nullopt},
      {"one reset since",
       {{300, 10, RemoteDate(now)}, {10080, 20, RemoteDate(now + 1s)}},
       {{10080, 20, RemoteDate(now + 1s)}},
       std::nullopt},
      {"both reset since",
       {{300, 10, RemoteDate(now - 1s)}, {10080, 20, RemoteDate(now)}},
       {},
       "Send a message in Claude Code to refresh its limits."},
  };
  std::size_t count = 0;
  for (const Case& c : cases) {
    const ClaudeLimitsSnapshot snapshot{c.windows, now - 2h};
    // Captures by value, since the publisher keeps the callback after this round's snapshot has
    // gone out of scope.
    publisher->claudeSnapshot = [snapshot] { return std::optional(snapshot); };
    publisher->publishOnce({});
    // The transport keeps earlier publications, so the count grows with each row and count - 1 is
    // the newest.
    waitForPublications(++count);
    const RemoteLimitsPayload payload = published(count - 1);
    EXPECT_EQ(payload.items.at(0).windows, c.kept) << c.name;
    EXPECT_EQ(payload.items.at(0).note, c.note) << c.name;
    EXPECT_EQ(payload.items.at(0).asOf, std::optional(RemoteDate(now - 2h))) << c.name;
    EXPECT_EQ(payload.items.at(1), *codexItem) << c.name;
  }
}

TEST_F(PublisherTest, PublishesEveryIntervalAfterThePreviousPassEnded) {
  holdCodex = true;
  publisher->start();
  // A second start must not begin a second loop, which would ask Codex twice.
  publisher->start();  // running already
  EXPECT_EQ(codexAsks, 1);
  clock.advance(100s);  // the first pass takes its time
  heldCodex(std::nullopt);
  waitForPublications(1);

  // The first pass ended at 100 s, so the next is due at 400 s. Timed from its start, it would
  // have come at 300 s, within this step.
  scheduler.advance(299s);
  EXPECT_EQ(codexAsks, 1);
  scheduler.advance(1s);
  EXPECT_EQ(codexAsks, 2) << "300 s after the first pass ended";
  // Set while the second pass is still open. The interval is read when a pass ends, so the pause
  // that follows already lasts 60 s.
  publisher->interval = 60;  // from the next pause on
  heldCodex(std::nullopt);
  waitForPublications(2);
  scheduler.advance(59s);
  EXPECT_EQ(codexAsks, 2);
  scheduler.advance(1s);
  EXPECT_EQ(codexAsks, 3);
  heldCodex(std::nullopt);
  waitForPublications(3);
  // Unchanged or not, each pass publishes.
  EXPECT_EQ(published(1).items, published(2).items);
}

TEST_F(PublisherTest, PublishesNothingWhileOffOrUnpairedAndCarriesOn) {
  // A pass that finds publishing off ends before it asks Codex, yet still plans the next one. That
  // is why switching it on, and later pairing, takes effect at the next interval without a new
  // start.
  enabled = false;
  publisher->start();
  scheduler.runPending();
  EXPECT_EQ(codexAsks, 0);
  enabled = true;
  paired = false;
  scheduler.advance(300s);
  EXPECT_EQ(codexAsks, 0);
  paired = true;
  scheduler.advance(300s);
  waitForPublications(1);
  EXPECT_EQ(codexAsks, 1);
}

TEST_F(PublisherTest, AStoppedPublisherSendsNothingMore) {
  holdCodex = true;
  publisher->start();
  publisher->stop();
  // Stopping does not withdraw the question already put to Codex, so a late answer can still
  // arrive and has to be dropped.
  heldCodex(std::nullopt);  // the pass under way ends unpublished
  // Long enough for twelve intervals of 300 s, had the timer survived the stop.
  scheduler.advance(3600s);
  EXPECT_TRUE(transport->limitsPublished().empty());
  EXPECT_EQ(codexAsks, 1);
  // Started again, it publishes at once.
  publisher->start();
  // Asked again without any time passing: a restart does not wait out the rest of the old pause.
  EXPECT_EQ(codexAsks, 2);
  heldCodex(std::nullopt);
  waitForPublications(1);
}

TEST_F(PublisherTest, AReaderThatThrowsCountsAsNoUsage) {
  // The exception is caught for this reader alone: the OpenCode item goes out with no usage, while
  // Claude Code keeps its two entries and the pass still publishes.
  publisher->openCodeUsage = []() -> std::vector<Usage> { throw std::runtime_error("disk"); };
  publisher->publishOnce({});
  waitForPublications(1);
  EXPECT_TRUE(published(0).items.at(2).usage.empty());
  EXPECT_EQ(published(0).items.at(0).usage.size(), 2u);
}

}  // namespace
}  // namespace zembrol
