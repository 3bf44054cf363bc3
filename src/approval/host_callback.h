#pragma once
// Calling back into the host of a card, cell or column. Main thread.

#include <utility>

namespace zembrol {

// Calls a host callback through a copy: the host may replace the view's inputs from inside it
// (a new request after an answer), which would destroy the function while it runs.
template <class F, class... Args>
void callHost(const F& callback, Args&&... args) {
  if (!callback) return;
  F copy = callback;
  copy(std::forward<Args>(args)...);
}

}  // namespace zembrol
