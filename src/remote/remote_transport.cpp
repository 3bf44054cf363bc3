/*
 * Carries envelopes from a transport's feeding end to one consumer through a queue that both ends
 * share under one mutex. Yielding, finishing and setting a listener each change that shared state,
 * release the mutex and call drain, which does the delivering. Envelopes therefore wait until a
 * listener exists, and the end follows the last of them. Destroying the stream marks the state
 * cancelled, which stops delivery and closes the sink. The in-memory transport feeds its newest
 * stream and runs completions before its calls return.
 */
#include "remote/remote_transport.h"

#include <deque>
#include <utility>

namespace zembrol {

struct RemoteDecisionStream::Sink::State {
  std::mutex mutex;
  std::deque<RemoteDecisionEnvelope> buffer;
  EnvelopeHandler onEnvelope;
  EndHandler onEnd;
  std::function<void()> onCancel;
  bool listening = false;
  bool finished = false;      // no envelope is taken after this
  bool endDelivered = false;  // onEnd has run (or started)
  bool cancelled = false;     // the stream object is gone
  bool draining = false;      // a delivery loop is running (handlers may yield again)
};

namespace {

using State = RemoteDecisionStream::Sink::State;

// Hands what is buffered, then the end, to the listener, one at a time. The state is held by
// the caller, so a handler may destroy the stream.
void drain(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  // A handler that yields again comes back here and leaves at once, and the outer loop picks its
  // envelope up. If the handler for A yields B and C, both wait in the buffer and go out in that
  // order after A's handler returns, without nesting.
  if (state->draining) return;
  state->draining = true;
  while (!state->cancelled && state->listening) {
    if (!state->buffer.empty()) {
      RemoteDecisionEnvelope envelope = std::move(state->buffer.front());
      state->buffer.pop_front();
      // Copied under the lock, because once it is released the stream may be destroyed or listen
      // may replace the member.
      const auto handler = state->onEnvelope;
      lock.unlock();
      if (handler) handler(envelope);
      lock.lock();
      continue;
    }
    // Reached only with an empty buffer, so envelopes taken before finish go out first. The flag
    // is set before the lock is released, so no later pass delivers the end again.
    if (state->finished && !state->endDelivered) {
      state->endDelivered = true;
      const auto end = std::move(state->onEnd);
      state->onEnd = nullptr;
      lock.unlock();
      if (end) end();
      lock.lock();
      continue;
    }
    break;
  }
  // Cleared under the same hold of the lock that found nothing left to do, so a yield arriving
  // next starts its own loop and its envelope is not stranded.
  state->draining = false;
}

}  // namespace

void RemoteDecisionStream::Sink::yield(RemoteDecisionEnvelope envelope) {
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->finished || m_state->cancelled) return;
    m_state->buffer.push_back(std::move(envelope));
  }
  drain(m_state);
}

void RemoteDecisionStream::Sink::finish() {
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->finished || m_state->cancelled) return;
    m_state->finished = true;
  }
  drain(m_state);
}

bool RemoteDecisionStream::Sink::isTerminated() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->finished || m_state->cancelled;
}

void RemoteDecisionStream::Sink::onCancel(std::function<void()> handler) {
  {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->cancelled) {
      m_state->onCancel = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

std::pair<std::unique_ptr<RemoteDecisionStream>, std::shared_ptr<RemoteDecisionStream::Sink>>
RemoteDecisionStream::make() {
  auto state = std::make_shared<Sink::State>();
  std::unique_ptr<RemoteDecisionStream> stream(new RemoteDecisionStream(state));
  std::shared_ptr<Sink> sink(new Sink(state));
  return {std::move(stream), std::move(sink)};
}

RemoteDecisionStream::RemoteDecisionStream(std::shared_ptr<Sink::State> state)
    : m_state(std::move(state)) {}

RemoteDecisionStream::~RemoteDecisionStream() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->cancelled = true;
    m_state->buffer.clear();
    // A handler running now holds its own copy.
    m_state->onEnvelope = nullptr;
    m_state->onEnd = nullptr;
    // Taken out here but run after the lock is released, so the handler may call back into the
    // sink.
    if (!m_state->finished) cancel = std::move(m_state->onCancel);
    m_state->onCancel = nullptr;
  }
  if (cancel) cancel();
}

void RemoteDecisionStream::listen(EnvelopeHandler onEnvelope, EndHandler onEnd) {
  // This copy keeps the mutex and queue alive if a handler destroys the stream during drain.
  const auto state = m_state;
  {
    std::lock_guard lock(state->mutex);
    state->onEnvelope = std::move(onEnvelope);
    state->onEnd = std::move(onEnd);
    state->listening = true;
  }
  drain(state);
}

bool RemoteDecisionStream::ended() const {
  std::lock_guard lock(m_state->mutex);
  // True as soon as finish has been called, even while envelopes or onEnd still wait for a
  // listener.
  return m_state->finished;
}

void RemoteTransport::closeChannel(Completion done) {
  if (done) done();
}

void LoopbackRemoteTransport::publish(const std::string& id, RemoteBytes sealed, RemoteDate,
                                      std::optional<std::string>, std::optional<RemoteBytes>,
                                      PublishCompletion done) {
  {
    std::lock_guard lock(m_mutex);
    m_published[id] = std::move(sealed);
  }
  if (done) done(Result{});
}

void LoopbackRemoteTransport::withdraw(const std::string& id, Completion done) {
  {
    std::lock_guard lock(m_mutex);
    m_published.erase(id);
  }
  if (done) done();
}

std::unique_ptr<RemoteDecisionStream> LoopbackRemoteTransport::decisions() {
  auto [stream, sink] = RemoteDecisionStream::make();
  {
    std::lock_guard lock(m_mutex);
    m_continuation = std::move(sink);
  }
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(stream);
}

void LoopbackRemoteTransport::acknowledge(const std::string&, Completion done) {
  if (done) done();
}

void LoopbackRemoteTransport::publishHistory(const std::string& id, RemoteBytes, RemoteDate,
                                             Completion done) {
  {
    std::lock_guard lock(m_mutex);
    m_historyIDs.push_back(id);
  }
  if (done) done();
}

void LoopbackRemoteTransport::publishLimits(RemoteBytes sealed, RemoteDate, Completion done) {
  {
    std::lock_guard lock(m_mutex);
    m_limitsPublished.push_back(std::move(sealed));
  }
  if (done) done();
}

bool LoopbackRemoteTransport::yield(RemoteDecisionEnvelope envelope) {
  std::shared_ptr<RemoteDecisionStream::Sink> sink;
  {
    std::lock_guard lock(m_mutex);
    // Copied so that the lock is free before handlers run; they may call this transport, which
    // takes the same mutex.
    sink = m_continuation;
  }
  if (!sink) return false;
  sink->yield(std::move(envelope));
  // Also true when the sink dropped the envelope because its stream has ended or is gone.
  return true;
}

std::map<std::string, RemoteBytes> LoopbackRemoteTransport::published() const {
  std::lock_guard lock(m_mutex);
  return m_published;
}

std::vector<std::string> LoopbackRemoteTransport::historyIDs() const {
  std::lock_guard lock(m_mutex);
  return m_historyIDs;
}

std::vector<RemoteBytes> LoopbackRemoteTransport::limitsPublished() const {
  std::lock_guard lock(m_mutex);
  return m_limitsPublished;
}

}  // namespace zembrol
