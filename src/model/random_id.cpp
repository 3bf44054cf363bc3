/*
 * Draws 16 bytes from the kernel and formats them as a UUID; uniqueUuid() alone falls back to a
 * seeded generator, and both routes end in uuidText(), which overwrites the fixed bits.
 */
#include "model/random_id.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

namespace zembrol {
namespace {

// True when all of `bytes` came from the kernel.
bool fillFromKernel(std::array<std::uint8_t, 16>& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // May deliver fewer bytes than asked, so each pass requests only the rest; EINTR retries.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string uuidText(std::array<std::uint8_t, 16> bytes) {
  // Only the high nibble is replaced: 0xFF becomes 0x4F.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Gives groups of 8-4-4-4-12 digits: 32 plus 4 hyphens fill the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

std::optional<std::string> randomUuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fillFromKernel(bytes)) return std::nullopt;
  return uuidText(bytes);
}

std::string uniqueUuid() {
  if (auto id = randomUuid()) return *id;
  // Atomic, so threads reading the same clock tick still seed differently.
  static std::atomic<std::uint64_t> counter{0};
  std::seed_seq seed{
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
      counter.fetch_add(1)};
  std::mt19937_64 generator(seed);
  std::array<std::uint8_t, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return uuidText(bytes);
}

}  // namespace zembrol
