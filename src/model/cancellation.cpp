/*
 * A source and its tokens share one state guarded by a mutex. A callback is either queued before
 * the flag is set, and run by cancel(), or run at once by onCancel(), so a race between the two
 * neither loses it nor runs it twice.
 */
#include "model/cancellation.h"

#include <mutex>
#include <vector>

namespace zembrol {

struct CancellationToken::State {
  mutable std::mutex mutex;
  bool cancelled = false;
  std::vector<std::function<void()>> callbacks;
};

bool CancellationToken::isCancelled() const {
  if (!m_state) return false;
  std::lock_guard lock(m_state->mutex);
  return m_state->cancelled;
}

void CancellationToken::onCancel(std::function<void()> callback) const {
  if (!m_state) return;
  {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->cancelled) {
      m_state->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

CancellationSource::CancellationSource() : m_state(std::make_shared<CancellationToken::State>()) {}

void CancellationSource::cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->cancelled) return;
    m_state->cancelled = true;
    // Taken out under the lock but run after it, so a callback may use the token without
    // deadlocking.
    callbacks.swap(m_state->callbacks);
  }
  for (auto& callback : callbacks) callback();
}

bool CancellationSource::isCancelled() const { return token().isCancelled(); }

}  // namespace zembrol
