#pragma once
// HookInbox: the one queue from the broker's connection threads to the main thread. Envelopes
// wait here in arrival order for one drain task at a time, which takes them in bounded slices,
// so a burst of hooks never floods the event loop with a task per envelope. The queue is
// bounded by count and by memory; past either bound a new envelope is dropped (a request's
// reply with it, which closes its connection: the agent asks for itself), with one log line
// per burst. Pushing never blocks.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "integration/agent_exit_watch.h"
#include "integration/broker_envelope.h"
#include "model/cancellation.h"

namespace zembrol {

class HookInbox {
 public:
  using Reply = std::function<void(std::optional<BrokerEnvelope>)>;
  struct Item {
    BrokerEnvelope envelope;
    Reply reply;  // empty when the envelope was answered already
    CancellationToken cancelled;
    // The agent process the envelope came from, found while its helper waited.
    std::optional<AgentProcess> agent = std::nullopt;
  };
  struct Limits {
    std::size_t maxEnvelopes = 1024;
    std::size_t maxBytes = std::size_t(32) << 20;
    // One drain's share: at least one envelope, then up to either bound.
    std::size_t sliceEnvelopes = 16;
    std::size_t sliceBytes = std::size_t(2) << 20;
  };

  // `postDrain` posts one drain to the owner's thread; it is called from any thread, at most
  // once until that drain has taken its slice.
  HookInbox(std::function<void()> postDrain, Limits limits);
  explicit HookInbox(std::function<void()> postDrain) : HookInbox(std::move(postDrain), Limits{}) {}
  HookInbox(const HookInbox&) = delete;
  HookInbox& operator=(const HookInbox&) = delete;

  // Any thread. False when the item was dropped: the queue is full or closed.
  bool push(Item item);
  // The owner's thread, in the posted drain: the next slice, oldest first. Posts the next
  // drain when more wait, so other work of that thread runs between slices.
  std::vector<Item> takeSlice();
  // Drops what waits and everything pushed later.
  void close();
  std::size_t size() const;

  // The memory an envelope holds, roughly; what the byte bound counts.
  static std::size_t footprint(const BrokerEnvelope& envelope);

 private:
  struct Entry {
    Item item;
    std::size_t bytes;
  };

  const std::function<void()> m_postDrain;
  const Limits m_limits;
  mutable std::mutex m_mutex;
  std::deque<Entry> m_entries;
  std::size_t m_bytes = 0;
  bool m_drainPosted = false;
  bool m_dropping = false;  // within a burst of drops: logged once
  bool m_closed = false;
};

}  // namespace zembrol
