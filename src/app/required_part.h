#pragma once
// The parts of the machine the application and its owners are given. None has a fallback to
// the real machine: a missing one stops the construction with its name, so that a test that
// forgets one fails instead of touching the desktop, the user's settings or the input devices.

#include <stdexcept>
#include <string>

namespace zembrol {

class MissingMachinePart : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Throws MissingMachinePart naming `where` (e.g. "GlowController::Environment::wake") unless
// the part was `given`.
inline void requirePart(bool given, const char* where) {
  if (!given) throw MissingMachinePart(std::string(where) + " is required");
}

}  // namespace zembrol
