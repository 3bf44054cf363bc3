#pragma once
// Making agent and phone text safe to show: hidden, direction-changing and control characters
// become visible escapes, device names become one short line, long texts are cut in the middle.
// Pure functions of their arguments; any thread. Text is UTF-8; lengths count user-perceived
// characters (grapheme clusters).

#include <cstddef>
#include <string>
#include <string_view>

namespace zembrol {

// "\r\n" becomes "\n"; then every control character (Cc) other than tab and line feed, every
// line or paragraph separator (Zl, Zp), every tag character (U+E0000-U+E007F) and the
// invisible and bidirectional formatting characters (U+061C, U+180E, U+200B, U+200E, U+200F,
// U+202A-U+202E, U+2060-U+2064, U+2066-U+2069, U+FEFF) become "⟦U+XXXX⟧" (upper-case hex, at
// least four digits). Joiners U+200C and U+200D pass unchanged. Bytes that are not valid UTF-8
// become U+FFFD.
std::string sanitizedDisplayText(std::string_view text);

// The first non-empty line of the sanitised text, without spaces and tabs at its ends, cut to
// kMaxDeviceNameCharacters; "Phone" when nothing is left.
std::string sanitizedDeviceName(std::string_view text);
inline constexpr std::size_t kMaxDeviceNameCharacters = 40;

// The most of one agent-written text that a view draws or lays out, in bytes: a view that shows
// the text in full, and one that shows a line or a few of it (a title, a collapsed command, a
// list row), where laying out more would only cost time.
inline constexpr std::size_t kMaxPreviewBytes = 8 * 1024;
inline constexpr std::size_t kMaxShortPreviewBytes = 512;

// What a view shows of a text the agent controls, whatever its length, so that drawing it costs
// the same for any text: the text itself when it has at most `maxBytes` bytes; otherwise its
// head and its tail, together with the "…" that joins them at most `maxBytes`, each cut where a
// UTF-8 character begins. Runs in time bounded by `maxBytes`, not by the text.
std::string displayPreview(std::string_view text, std::size_t maxBytes = kMaxPreviewBytes);

// When maxLength is over 40 and the text is longer: the first and the last maxLength / 2
// characters around "\n⟦… N characters not shown …⟧\n". Otherwise the text unchanged.
std::string truncatedMiddle(std::string_view text, std::size_t maxLength);

}  // namespace zembrol
