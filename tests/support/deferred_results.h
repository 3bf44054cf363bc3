#pragma once
// The completions of a fake's asynchronous calls (reply, send, press): ended at once with
// `autoResult`, or, when it is unset, held until the test ends them, so a test can look at
// the state while a call is under way.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

namespace zembrol::testing {

class DeferredResults {
 public:
  std::optional<bool> autoResult = true;

  void add(std::function<void(bool)> done) {
    if (autoResult) {
      done(*autoResult);
    } else {
      m_waiting.push_back(std::move(done));
    }
  }
  std::size_t waiting() const { return m_waiting.size(); }
  // Ends the oldest held call with `result`; false when none is held.
  bool finishNext(bool result) {
    if (m_waiting.empty()) return false;
    std::function<void(bool)> done = std::move(m_waiting.front());
    m_waiting.pop_front();  // before the call: it may start another one
    done(result);
    return true;
  }

 private:
  std::deque<std::function<void(bool)>> m_waiting;
};

}  // namespace zembrol::testing
