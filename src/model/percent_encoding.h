#pragma once
// Percent-encoding (RFC 3986) for the URLs we build by hand: relay paths, pairing links and the
// OpenCode server's paths and queries. No Qt.

#include <string>
#include <string_view>

namespace zembrol {

// `text` with every byte percent-encoded (upper-case hex) except the ASCII letters and digits
// and the characters of `alsoAllowed`, which each caller picks for the URL part it fills.
std::string percentEncode(std::string_view text, std::string_view alsoAllowed);

}  // namespace zembrol
