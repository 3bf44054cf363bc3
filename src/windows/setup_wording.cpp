/*
 * Turns an English window text into the one shown on Linux, in two or three steps. A fixed table
 * first swaps wordings that don't fit Linux for ones that do, then localized() translates the
 * result, and for a pattern with numbered placeholders the caller's values go in last. That order
 * matters: the table matches whole texts, so a sentence with its values already filled in would no
 * longer be found. The table is the only state, and it is not changed after it is built.
 */
#include "windows/setup_wording.h"

#include "model/localization.h"

namespace zembrol::setupwording {

// Pairs of original wording and Linux wording, built on the first call and shared by later ones.
// The views point at string literals, so they stay valid for the whole run. The left side must
// equal the caller's text byte for byte, including the kind of apostrophe (’ or ') and the final
// full stop; after an edit on one side only, the original wording comes through with no error.
// Both sides must use the same %1 and %2 for the same values, since the caller numbers them
// without knowing which wording is shown.
const std::vector<std::pair<std::string_view, std::string_view>>& linuxWordingTable() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table{
      // The notch indicator keeps to a laptop's own panel (an eDP, LVDS or DSI output).
      {"Only on the MacBook's built-in display", "Only on the laptop's built-in display"},
      // A Linux screen has no notch: the HUD sits at the middle of its top edge.
      {"Zembrol shows what Claude Code, Codex and OpenCode are doing around the notch and lets "
       "you answer their questions without switching windows. Connecting takes about a minute "
       "and changes nothing else on your Mac.",
       "Zembrol shows what Claude Code, Codex and OpenCode are doing at the top of your screen "
       "and lets you answer their questions without switching windows. Connecting takes about a "
       "minute and changes nothing else on your computer."},
      {"Zembrol shows what Claude Code, Codex and OpenCode are doing around the notch, and lets "
       "you answer their questions without switching windows, or from your phone.",
       "Zembrol shows what Claude Code, Codex and OpenCode are doing at the top of your screen, "
       "and lets you answer their questions without switching windows, or from your phone."},
      // The phone may be an Android one.
      {"Show Claude limits on your iPhone", "Show Claude limits on your phone"},
      {"macOS applies the permission after a restart.",
       "Zembrol starts reading swipes once it restarts."},
      {"So the glow and approvals work right after you start your Mac.",
       "So the glow and approvals work right after you log in."},
      {"Step away from your Mac and still keep the agent moving. Risky actions need Face ID or "
       "your fingerprint.",
       "Step away from your computer and still keep the agent moving. Risky actions need Face ID "
       "or your fingerprint."},
      {"Setup takes about two minutes. Nothing on your Mac is changed without asking you first.",
       "Setup takes about two minutes. Nothing on your computer is changed without asking you "
       "first."},
      {"Zembrol lives in the menu bar. Start a task in your agent: the notch glows while it "
       "works, and questions appear right there.",
       "Zembrol lives in the system tray. Start a task in your agent: the top of your screen "
       "glows while it works, and questions appear right there."},
      {"The notch lights up in the agent’s colour, so you can see at a glance that something is "
       "running.",
       "The top of your screen lights up in the agent’s colour, so you can see at a glance that "
       "something is running."},
      {"When an agent asks for permission, the question appears at the notch with Allow and Deny.",
       "When an agent asks for permission, the question appears at the top of your screen with "
       "Allow and Deny."},
      {"Last activity %1. The notch glows while %2 works.",
       "Last activity %1. The top of your screen glows while %2 works."},
      {"Last activity %1. The notch glows violet while OpenCode works.",
       "Last activity %1. The top of your screen glows violet while OpenCode works."},
      {"Zembrol removes its hooks from %1. A backup is saved next to it. %2 then asks in its own "
       "window again, and the notch no longer shows it.",
       "Zembrol removes its hooks from %1. A backup is saved next to it. %2 then asks in its own "
       "window again, and Zembrol no longer shows it."},
      {"Answer commands and edits from the notch",
       "Answer commands and edits from the top of your screen"},
      {"By default OpenCode runs commands and edits files without asking. Turn this on to approve "
       "them from the notch (optional).",
       "By default OpenCode runs commands and edits files without asking. Turn this on to approve "
       "them from the top of your screen (optional)."},
      {"Adds rules to ~/.config/opencode/opencode.json so OpenCode asks before running commands or "
       "editing files. Zembrol then shows each question in the notch. A backup is saved, other "
       "settings are kept, and you can remove the rules any time.",
       "Adds rules to ~/.config/opencode/opencode.json so OpenCode asks before running commands or "
       "editing files. Zembrol then shows each question at the top of your screen. A backup is "
       "saved, other settings are kept, and you can remove the rules any time."},
      {"Without it the notch glow slides across the screen when you swipe between desktops. "
       "Zembrol only watches that one swipe to hide the glow; nothing is recorded or sent "
       "anywhere.",
       "Without it the glow slides across the screen when you swipe between desktops. Zembrol "
       "only watches that one swipe to hide the glow; nothing is recorded or sent anywhere."},
      // The desktop chat apps this follows do not run on Linux: the switch does nothing here.
      {"Shows Claude and ChatGPT activity and lets you answer their choice cards from the notch. "
       "Requires Accessibility access.",
       "Follows the Claude and ChatGPT desktop apps, which do not run on Linux: this does "
       "nothing here."},
      {"Codex / ChatGPT", "Codex"},
      // Touchpad swipes are read from /dev/input, open to the group "input": no settings pane.
      {"Allow Input Monitoring", "Allow touchpad access"},
      {"Input Monitoring is allowed", "Touchpad access is allowed"},
      {"Input Monitoring is off. You can allow it in Settings.",
       "Touchpad access is off. Run “sudo usermod -aG input $USER”, then log out and in again."},
      // The glow is drawn around a small capsule at the top centre of the screen.
      {"Notch preview", "Glow preview"},
      {"Live notch appearance preview", "Live glow appearance preview"},
      {"This is the same contour renderer used around the real notch. Appearance changes are "
       "shown here immediately.",
       "This is the same contour renderer used at the top of your screen. Appearance changes are "
       "shown here immediately."},
      {"Each agent keeps the color of its icon by default. Pick another one for the notch glow, "
       "the approval panel and the menu.",
       "Each agent keeps the color of its icon by default. Pick another one for the glow, the "
       "approval panel and the menu."},
      {"Calibration is aligned to your display's pixel grid. Change it only if the glow does not "
       "sit flush against the notch.",
       "Calibration is aligned to your display's pixel grid. Change it only if the glow does not "
       "sit flush against the capsule at the top of your screen."},
      // Codex has no desktop app on Linux: its terminal is the one way to trust a hook.
      {"Codex runs a hook only after you approve it. Open Codex and type /hooks (terminal) or open "
       "Settings › Hooks (app), then trust “Zembrol”.",
       "Codex runs a hook only after you approve it. Open Codex in a terminal, type /hooks, then "
       "trust “Zembrol”."},
      {"Notifications are off. You can allow them in System Settings.",
       "Notifications are off. You can allow them in your desktop’s settings."},
      {"macOS asks for your permission once. You can change any of this later in System "
       "Settings.",
       "Zembrol asks for each permission once. You can change any of this later in your "
       "desktop’s settings."},
      {"Requests are end-to-end encrypted with a key that stays in your Keychain and on your "
       "phone. Risky (red) requests need Face ID or a fingerprint on the phone and never offer "
       "Allow Session.",
       "Requests are end-to-end encrypted with a key that stays in your keyring and on your "
       "phone. Risky (red) requests need Face ID or a fingerprint on the phone and never offer "
       "Allow Session."},
      {"A window will ask on this Mac whether the phone is yours. You can pair phones later in "
       "Settings › Phones.",
       "A window will ask on this computer whether the phone is yours. You can pair phones later "
       "in Settings › Phones."},
  };
  return table;
}

// Looks the text up by comparing it with each left side in turn. The replacement is not looked up
// again, so one entry can't lead on to another: "Codex / ChatGPT" gives "Codex" and stops there.
std::string_view linuxWording(std::string_view english) {
  for (const auto& [original, shown] : linuxWordingTable()) {
    // The first match wins, so a second entry with the same left side would have no effect.
    if (original == english) return shown;
  }
  // A text without an entry is already fit to show, and the caller's own view comes back. It is
  // valid only as long as the caller's characters are, unlike a view from the table.
  return english;
}

// The translation is asked for under the Linux wording, not the original. Changing a right side in
// the table therefore changes the key that localized() gets.
std::string text(std::string_view english) { return localized(linuxWording(english)); }

// Fills %1 to %9 from `values`, %1 taking the first. The placeholders are sought in the translated
// pattern, so a translation may reorder or repeat them. With the values "5 min" and "Codex", "Last
// activity %1. The top of your screen glows while %2 works." becomes "Last activity 5 min. The top
// of your screen glows while Codex works."
std::string text(std::string_view english, const std::vector<std::string>& values) {
  // One pass, so a value that itself holds "%2" stays as it is.
  const std::string pattern = text(english);
  std::string result;
  // Goes byte by byte, which keeps UTF-8 text whole: no byte of a multi-byte character can equal
  // '%'.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The length test comes before the next character is read, so a '%' at the very end is copied
    // as it is. Only one digit counts: "%10" is the first value followed by "0", while "%0" and
    // "%%" are no placeholders.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
        pattern[i + 1] <= '9') {
      // The range test above keeps this between 0 and 8; '2' gives 1, the second value.
      const std::size_t index = static_cast<std::size_t>(pattern[i + 1] - '1');
      // A placeholder with no value stays visible: with one value given, "%2" is shown as "%2".
      if (index < values.size()) {
        result += values[index];
        // Steps over the digit; the loop's own increment then moves past it, so it isn't copied
        // after the value.
        ++i;
        continue;
      }
    }
    // Reached by ordinary characters and by a '%' that was not replaced; the character after such
    // a '%' is examined in its own turn.
    result += pattern[i];
  }
  return result;
}

}  // namespace zembrol::setupwording
