#pragma once
// The words of the setup window and the welcome guide. Every text is looked up by its English
// text; the few that speak of another desktop (its menu bar, its settings app, its login) are
// first swapped for what is true on Linux, all in one table, so a translation is keyed by the
// words the user actually sees.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zembrol::setupwording {

// (original English text, the text shown on Linux).
const std::vector<std::pair<std::string_view, std::string_view>>& linuxWordingTable();

// The Linux wording of `english`, or `english` itself when the table has no entry.
std::string_view linuxWording(std::string_view english);

// The text to show: the Linux wording, then the translation of that.
std::string text(std::string_view english);

// `text(english)` with each "%1", "%2" replaced by the given values, in order.
std::string text(std::string_view english, const std::vector<std::string>& values);

}  // namespace zembrol::setupwording
