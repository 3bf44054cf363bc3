#pragma once
// Where the Space transition coordinator is, as it shows and records it.

#include <array>
#include <string_view>

#include "model/raw_enum.h"

namespace zembrol {

enum class TransitionState { visible, gestureTracking, awaitingSystemStability, restoring, hidden };

template <>
struct RawEnumNames<TransitionState> {
  static constexpr std::array<std::string_view, 5> names{
      "visible", "gestureTracking", "awaitingSystemStability", "restoring", "hidden"};
};

}  // namespace zembrol
