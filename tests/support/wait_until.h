#pragma once
// Polls a condition until it holds or a deadline passes; for effects of other threads and
// processes. The deadline is a bound on failure, never a measurement.

#include <chrono>
#include <thread>

namespace zembrol::testing {

template <class Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zembrol::testing
