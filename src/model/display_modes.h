#pragma once
// How approval requests are presented: the user's two layout choices, kept by the settings
// store and read by the popup coordinator.

#include <array>
#include <string_view>

#include "model/raw_enum.h"

namespace zembrol {

// Whether a new request opens its card by itself, only announces itself, or waits for a click.
enum class ApprovalPopupMode { automaticallyShow, notifyOnly, manualOnly };
// Several pending requests: one column per agent, or one card at a time.
enum class QueueLayoutMode { columns, singleCard };

template <>
struct RawEnumNames<ApprovalPopupMode> {
  static constexpr std::array<std::string_view, 3> names{"automaticallyShow", "notifyOnly",
                                                         "manualOnly"};
};
template <>
struct RawEnumNames<QueueLayoutMode> {
  static constexpr std::array<std::string_view, 2> names{"columns", "singleCard"};
};

}  // namespace zembrol
