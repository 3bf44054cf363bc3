/*
 * Holds broker items behind one mutex until the owner's thread takes them in slices. push charges
 * each item its estimated size, and takeSlice gives back the same stored figure, so the byte total
 * matches what waits. m_drainPosted links the two: push posts a drain only when it turns the flag
 * on, and takeSlice leaves it on when it posts the next one. Each posted drain must therefore
 * reach takeSlice, or later pushes post nothing.
 */
#include "integration/hook_inbox.h"

#include <string>
#include <utility>

#include "model/log.h"

namespace zembrol {
namespace {

// Text that fits an empty string's capacity lies inside the string object, which sizeof already
// counts; longer text costs its capacity plus the terminator.
std::size_t heapBytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

// Nesting is bounded by the envelope decoder, so the recursion is too.
std::size_t footprintOf(const JSONValue& value) {
  std::size_t bytes = 0;
  if (const std::string* text = value.asString()) {
    bytes += heapBytes(*text);
  } else if (const JSONValue::Object* object = value.asObject()) {
    constexpr std::size_t kMapNode = 4 * sizeof(void*);  // colour, parent and two children
    for (const auto& [key, member] : *object) {
      bytes += kMapNode + sizeof key + heapBytes(key) + sizeof member + footprintOf(member);
    }
  } else if (const JSONValue::Array* array = value.asArray()) {
    // Only the spare slots are added here; the loop below adds the used ones.
    bytes += (array->capacity() - array->size()) * sizeof(JSONValue);
    for (const JSONValue& element : *array) bytes += sizeof element + footprintOf(element);
  }
  return bytes;
}

}  // namespace

HookInbox::HookInbox(std::function<void()> postDrain, Limits limits)
    : m_postDrain(std::move(postDrain)), m_limits(limits) {}

std::size_t HookInbox::footprint(const BrokerEnvelope& envelope) {
  return sizeof envelope + heapBytes(envelope.nonce) + footprintOf(envelope.payload);
}

bool HookInbox::push(Item item) {
  const std::size_t bytes = footprint(item.envelope);
  bool accepted = false;
  bool post = false;
  bool logDrop = false;
  std::size_t waiting = 0;
  std::size_t waitingBytes = 0;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    // The subtraction cannot wrap, because this test keeps m_bytes within maxBytes. With 31 MiB of
    // 32 waiting, a 2 MiB item exceeds the 1 MiB left and is refused.
    if (m_entries.size() >= m_limits.maxEnvelopes || bytes > m_limits.maxBytes - m_bytes) {
      logDrop = !std::exchange(m_dropping, true);
      waiting = m_entries.size();
      waitingBytes = m_bytes;
    } else {
      m_dropping = false;
      m_entries.push_back({std::move(item), bytes});
      m_bytes += bytes;
      accepted = true;
      post = !std::exchange(m_drainPosted, true);
    }
  }
  // A dropped item goes at the end of this call, outside the lock: its reply closes the
  // request's connection.
  if (logDrop) {
    logWarning("broker", "zembrol.broker hook queue full envelopes=" + std::to_string(waiting) +
                             " bytes=" + std::to_string(waitingBytes) +
                             " dropping until it drains");
  }
  if (post) m_postDrain();
  return accepted;
}

std::vector<HookInbox::Item> HookInbox::takeSlice() {
  std::vector<Item> slice;
  bool more = false;
  {
    std::lock_guard lock(m_mutex);
    std::size_t sliceBytes = 0;
    // The first entry is taken whatever its size, so one above sliceBytes cannot block the queue.
    while (!m_entries.empty() && slice.size() < m_limits.sliceEnvelopes &&
           (slice.empty() || sliceBytes + m_entries.front().bytes <= m_limits.sliceBytes)) {
      Entry& entry = m_entries.front();
      sliceBytes += entry.bytes;
      m_bytes -= entry.bytes;
      slice.push_back(std::move(entry.item));
      m_entries.pop_front();
    }
    more = !m_entries.empty() && !m_closed;
    m_drainPosted = more;
  }
  if (more) m_postDrain();
  return slice;
}

void HookInbox::close() {
  // Declared outside the locked block, so the dropped items and their replies are destroyed after
  // the mutex is released.
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_entries);
    m_bytes = 0;
  }
}

std::size_t HookInbox::size() const {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

}  // namespace zembrol
