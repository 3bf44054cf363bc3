#pragma once
// Raw-value strings for the shared enumerations. Each enumeration lists its case names once,
// in declaration order; the raw value of a case is its name, and parsing accepts only the
// exact, case-sensitive name.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace zembrol {

// Specialise with `static constexpr std::array<std::string_view, N> names` for each enum.
template <class E>
struct RawEnumNames;

template <class E>
constexpr std::string_view rawValue(E value) {
  return RawEnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <class E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
  const auto& names = RawEnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == raw) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every case, in declaration order.
template <class E>
constexpr auto allCases() {
  constexpr std::size_t n = RawEnumNames<E>::names.size();
  std::array<E, n> cases{};
  for (std::size_t i = 0; i < n; ++i) cases[i] = static_cast<E>(i);
  return cases;
}

}  // namespace zembrol
