#pragma once
// Explicit cancellation: a waiting party holds a token and is told when the source cancels.
// Used wherever a task is cancelled (a hook helper that hangs up, an application stopping);
// nothing is ever cancelled by killing a thread.

#include <functional>
#include <memory>

namespace zembrol {

class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() = default;

  bool isCancelled() const;
  // Runs `callback` once, on the cancelling thread, when the source cancels; at once, on this
  // thread, when it already has. Callbacks must not block for long.
  void onCancel(std::function<void()> callback) const;

 private:
  friend class CancellationSource;
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

class CancellationSource {
 public:
  CancellationSource();
  CancellationToken token() const { return CancellationToken(m_state); }
  // Idempotent; the callbacks registered so far run once, outside any lock.
  void cancel();
  bool isCancelled() const;

 private:
  std::shared_ptr<CancellationToken::State> m_state;
};

}  // namespace zembrol
