// The one queue from the broker's connection threads to the main thread: one drain posted at a
// time, bounded slices, bounded count and memory, one log line per burst of drops.

#include "integration/hook_inbox.h"

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace zembrol {
namespace {

BrokerEnvelope event(std::string nonce, std::size_t padding = 0) {
  return {1, BrokerEnvelope::Kind::event, std::move(nonce),
          JSONValue(JSONValue::Object{{"pad", std::string(padding, 'x')}})};
}

// A request's reply whose end the test can see: the sentinel goes when the reply is dropped.
HookInbox::Item request(std::string nonce, const std::shared_ptr<int>& sentinel,
                        std::size_t padding = 0) {
  BrokerEnvelope envelope = event(std::move(nonce), padding);
  envelope.kind = BrokerEnvelope::Kind::request;
  return {std::move(envelope), [sentinel](std::optional<BrokerEnvelope>) {}, {}};
}

std::vector<std::string> noncesOf(const std::vector<HookInbox::Item>& slice) {
  std::vector<std::string> nonces;
  for (const auto& item : slice) nonces.push_back(item.envelope.nonce);
  return nonces;
}

TEST(HookInboxTest, OneDrainIsPostedAtATimeAndEachTakesABoundedSliceInOrder) {
  int posts = 0;
  HookInbox::Limits limits;
  limits.sliceEnvelopes = 3;
  limits.sliceBytes = 3 * HookInbox::footprint(event("x", 1000)) + 1;
  HookInbox inbox([&] { ++posts; }, limits);

  for (int i = 0; i < 7; ++i) ASSERT_TRUE(inbox.push({event("e" + std::to_string(i)), {}, {}}));
  EXPECT_EQ(posts, 1) << "one drain for the whole burst";
  EXPECT_EQ(noncesOf(inbox.takeSlice()), (std::vector<std::string>{"e0", "e1", "e2"}));
  EXPECT_EQ(posts, 2) << "more wait: the next drain is posted";
  EXPECT_TRUE(inbox.push({event("e7"), {}, {}}));
  EXPECT_EQ(posts, 2) << "a drain is already on its way";
  EXPECT_EQ(noncesOf(inbox.takeSlice()), (std::vector<std::string>{"e3", "e4", "e5"}));
  EXPECT_EQ(noncesOf(inbox.takeSlice()), (std::vector<std::string>{"e6", "e7"}));
  EXPECT_EQ(posts, 3);
  EXPECT_EQ(inbox.size(), 0u);

  EXPECT_TRUE(inbox.push({event("e8"), {}, {}}));
  EXPECT_EQ(posts, 4) << "idle again: the next push posts";
  inbox.takeSlice();

  // By bytes: large envelopes come one by one, and one always comes even past the bound.
  for (int i = 0; i < 3; ++i)
    inbox.push({event("big" + std::to_string(i), 4 * 1024 * 1024), {}, {}});
  EXPECT_EQ(inbox.takeSlice().size(), 1u);
  EXPECT_EQ(inbox.takeSlice().size(), 1u);
  inbox.push({event("small", 1000), {}, {}});
  EXPECT_EQ(noncesOf(inbox.takeSlice()), (std::vector<std::string>{"big2"}));
  EXPECT_EQ(noncesOf(inbox.takeSlice()), (std::vector<std::string>{"small"}));
}

TEST(HookInboxTest, PastEitherBoundNewEnvelopesAreDroppedWithOneLogLinePerBurst) {
  testing::LogCapture log;
  HookInbox::Limits limits;
  limits.maxEnvelopes = 2;
  limits.maxBytes =
      HookInbox::footprint(event("a", 1 << 20)) + HookInbox::footprint(event("b", 1000));
  HookInbox inbox([] {}, limits);

  ASSERT_TRUE(inbox.push({event("a", 1 << 20), {}, {}}));
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watched = sentinel;
  EXPECT_FALSE(inbox.push(request("over-bytes", sentinel, 1 << 20))) << "past the memory bound";
  sentinel.reset();
  EXPECT_TRUE(watched.expired()) << "a dropped request's reply goes, which closes its connection";
  EXPECT_TRUE(log.contains("zembrol.broker hook queue full envelopes=1 "));
  ASSERT_TRUE(inbox.push({event("b", 1000), {}, {}})) << "a small one still fits";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(inbox.push({event("over-count"), {}, {}}));
  EXPECT_EQ(log.count("zembrol.broker hook queue full"), 2u) << "one line for each burst";
  EXPECT_TRUE(log.contains("zembrol.broker hook queue full envelopes=2 "));

  EXPECT_EQ(noncesOf(inbox.takeSlice()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(inbox.push({event("c"), {}, {}})) << "room again";
  EXPECT_TRUE(inbox.push({event("d"), {}, {}}));
  EXPECT_FALSE(inbox.push({event("over-again"), {}, {}}));
  EXPECT_EQ(log.count("zembrol.broker hook queue full"), 3u);
}

TEST(HookInboxTest, CloseDropsWhatWaitsAndEverythingLater) {
  int posts = 0;
  HookInbox inbox([&] { ++posts; });
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watched = sentinel;
  ASSERT_TRUE(inbox.push(request("waiting", sentinel)));
  sentinel.reset();
  EXPECT_FALSE(watched.expired());
  inbox.close();
  EXPECT_TRUE(watched.expired()) << "its helper is closed at once";
  EXPECT_FALSE(inbox.push({event("late"), {}, {}}));
  EXPECT_TRUE(inbox.takeSlice().empty());
  EXPECT_EQ(posts, 1);
}

TEST(HookInboxTest, FootprintCountsWhatThePayloadHolds) {
  const std::size_t empty = HookInbox::footprint(event("n"));
  EXPECT_GE(HookInbox::footprint(event("n", 1 << 20)), empty + (1 << 20));
  JSONValue::Array numbers(100000, JSONValue(1.0));
  const BrokerEnvelope many{1, BrokerEnvelope::Kind::event, "n", JSONValue(std::move(numbers))};
  EXPECT_GE(HookInbox::footprint(many), 100000 * sizeof(JSONValue))
      << "small values in a large document are counted by the room they take";
}

// Many connection threads push at once while the owner drains: nothing lost, nothing twice,
// and never more than one drain waiting.
TEST(HookInboxTest, PushesFromManyThreadsReachOneDrainerInFull) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::atomic<int> outstanding{0};
  std::atomic<int> mostOutstanding{0};
  HookInbox::Limits roomForAll;
  roomForAll.maxEnvelopes = kThreads * kEach;
  HookInbox inbox(
      [&] {
        const int now = ++outstanding;
        int seen = mostOutstanding.load();
        while (now > seen && !mostOutstanding.compare_exchange_weak(seen, now)) {
        }
      },
      roomForAll);
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) inbox.push({event(std::to_string(t * kEach + i)), {}, {}});
    });
  }
  std::set<std::string> taken;
  std::atomic<bool> pushing{true};
  std::thread owner([&] {
    while (pushing || outstanding > 0) {
      if (outstanding == 0) {
        std::this_thread::yield();
        continue;
      }
      --outstanding;  // the posted drain runs
      for (const auto& item : inbox.takeSlice())
        EXPECT_TRUE(taken.insert(item.envelope.nonce).second);
    }
  });
  for (auto& pusher : pushers) pusher.join();
  pushing = false;
  owner.join();
  EXPECT_EQ(taken.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(mostOutstanding.load(), 1);
}

}  // namespace
}  // namespace zembrol
