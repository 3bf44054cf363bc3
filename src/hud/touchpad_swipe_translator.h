#pragma once
// Turns the touchpad's gesture events into the tap's dock-swipe form. A three- or four-finger
// swipe becomes a horizontal dock swipe (type 30, subtype 23, axis 1, phases 1, 2, 4, 8) once its
// movement shows it is horizontal; everything else (the begin before the direction is known,
// vertical swipes, pinches, holds) goes out as a type-29 event for the diagnostics only.
// Pure: tested with recorded sequences.

#include <cstdint>
#include <optional>

#include "hud/gesture_detectors.h"

namespace zembrol {

struct TouchpadGestureEvent {
  enum class Kind { swipeBegin, swipeUpdate, swipeEnd, otherBegin, otherUpdate, otherEnd };
  Kind kind = Kind::otherUpdate;
  int fingers = 0;
  double dx = 0;  // this event's movement
  double dy = 0;
  bool cancelled = false;       // an end that was cancelled
  std::int64_t sourceType = 0;  // the input library's own event type, kept for the diagnostics
};

class TouchpadSwipeTranslator {
 public:
  TapEvent translate(const TouchpadGestureEvent& event);

 private:
  bool m_swiping = false;     // a three- or four-finger swipe is under way
  bool m_horizontal = false;  // and has been reported as a dock swipe
  double m_sumX = 0;
  double m_sumY = 0;
};

}  // namespace zembrol
