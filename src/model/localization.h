#pragma once
// User-facing texts are looked up under their English text. The application may install a
// translation table for the current locale; without one the English text is shown.

#include <functional>
#include <string>
#include <string_view>

namespace zembrol {

using Translator = std::function<std::string(std::string_view english)>;

// Installed once at start-up, before any lookup; not for use while other threads look up.
void setTranslator(Translator translator);

std::string localized(std::string_view english);

}  // namespace zembrol
