#pragma once
// When a pending request moves to the paired phone: made by remote approval for each request
// it schedules with a delay, shown as the approval card's countdown. No Qt.

#include <chrono>

#include "model/clock.h"

namespace zembrol {

struct EscalationInfo {
  Date deadline;
  std::chrono::duration<double> total{0};  // the whole escalation delay
  friend bool operator==(const EscalationInfo&, const EscalationInfo&) = default;
};

}  // namespace zembrol
