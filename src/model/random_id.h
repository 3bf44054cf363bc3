#pragma once
// Random version-4 UUIDs, the ids the hook helper, the hook adapter and temporary file names
// share. No Qt.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zembrol {

// A version-4 UUID from the kernel's randomness, 36 characters, upper-case hex; nothing when
// the kernel gives none.
std::optional<std::string> randomUuid();

// A version-4 UUID that never fails: where an id only needs to be unique, a generator seeded
// from the clock and a counter stands in when the kernel gives no randomness.
std::string uniqueUuid();

// The text form of 16 bytes with the version-4 and RFC 4122 variant bits set.
std::string uuidText(std::array<std::uint8_t, 16> bytes);

}  // namespace zembrol
