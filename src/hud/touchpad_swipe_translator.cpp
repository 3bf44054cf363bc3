/*
 * Adds up a swipe's movement from its begin and holds back the dock-swipe begin until the
 * horizontal sum exceeds the vertical one. Events must arrive in order through one translator,
 * since the sums and both flags carry over between calls.
 */
#include "hud/touchpad_swipe_translator.h"

#include <cmath>

namespace zembrol {

namespace {

std::int64_t rounded(double value) {
  if (!std::isfinite(value)) return 0;
  // Clamped first, because llround has no defined result for values outside its range.
  return static_cast<std::int64_t>(std::llround(std::fmax(-1e15, std::fmin(1e15, value))));
}

std::int64_t endPhase(bool cancelled) {
  return static_cast<std::int64_t>(cancelled ? GesturePhase::cancelled : GesturePhase::ended);
}

}  // namespace

TapEvent TouchpadSwipeTranslator::translate(const TouchpadGestureEvent& event) {
  using Kind = TouchpadGestureEvent::Kind;
  TapEvent other{kGestureEventType, event.sourceType,  0, 0,
                 rounded(event.dx), rounded(event.dy), 0, 0};
  const bool workspaceFingers = event.fingers == 3 || event.fingers == 4;
  switch (event.kind) {
    case Kind::swipeBegin:
      // The finger count is judged here only; later updates and the end follow this flag.
      m_swiping = workspaceFingers;
      m_horizontal = false;
      m_sumX = m_sumY = 0;
      other.phase = static_cast<std::int64_t>(GesturePhase::began);
      return other;
    case Kind::swipeUpdate: {
      if (!m_swiping) {
        other.phase = static_cast<std::int64_t>(GesturePhase::changed);
        return other;
      }
      m_sumX += event.dx;
      m_sumY += event.dy;
      GesturePhase phase = GesturePhase::changed;
      if (!m_horizontal) {
        // Equal sums leave the direction open, and so does NaN, for which the comparison is false.
        // Updates (1, 3) and (6, 1) give sums 1 against 3, then 7 against 4, so the second is sent
        // as began with the total 7.
        if (!(std::abs(m_sumX) > std::abs(m_sumY))) {
          other.phase = static_cast<std::int64_t>(GesturePhase::changed);
          return other;
        }
        // Stays set until the swipe ends, even if the vertical sum overtakes later, so a begun
        // dock swipe also gets its end.
        m_horizontal = true;
        phase = GesturePhase::began;
      }
      return {kDockSwipeEventType,
              kDockSwipeSubtype,
              kHorizontalAxis,
              rounded(m_sumX),
              rounded(event.dx),
              rounded(event.dy),
              static_cast<std::int64_t>(phase),
              0};
    }
    case Kind::swipeEnd: {
      // Read before the flags are cleared; an end goes out as a dock swipe only if its begin did.
      const bool wasHorizontal = m_swiping && m_horizontal;
      m_swiping = m_horizontal = false;
      if (!wasHorizontal) {
        other.phase = endPhase(event.cancelled);
        return other;
      }
      return {kDockSwipeEventType,
              kDockSwipeSubtype,
              kHorizontalAxis,
              rounded(m_sumX),
              0,
              0,
              endPhase(event.cancelled),
              0};
    }
    case Kind::otherBegin:
      other.phase = static_cast<std::int64_t>(GesturePhase::began);
      return other;
    case Kind::otherUpdate:
      other.phase = static_cast<std::int64_t>(GesturePhase::changed);
      return other;
    case Kind::otherEnd:
      other.phase = endPhase(event.cancelled);
      return other;
  }
  return other;
}

}  // namespace zembrol
