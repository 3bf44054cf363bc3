#pragma once
// The element trees of the desktop chat apps on this system. Linux runs none of those apps and
// asks no permission for reading them: the process counts as trusted, no application has an
// element, and every read, write and action fails.

#include <memory>

#include "platform/accessibility.h"

namespace zembrol {

std::unique_ptr<AccessibilityApi> makeSystemAccessibility();

}  // namespace zembrol
