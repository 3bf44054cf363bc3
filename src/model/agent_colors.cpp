/*
 * Turns a user's colour choice for an agent into a five-colour palette and keeps that choice in
 * the user defaults as a short text. A choice is either a named preset or a 24-bit custom colour;
 * id() writes the text and fromRawValue() reads it back, so the two must change together. Presets
 * use fixed palettes, while a custom colour gets a darker shade, searched for until white text is
 * readable on it, and a lighter one. AgentColorStore puts a mutex-guarded cache before the
 * defaults and counts changes, so that callers can notice them.
 */
#include "model/agent_colors.h"

#include <cmath>
#include <cstdio>

#include "model/localization.h"
#include "model/user_defaults.h"

namespace zembrol {
namespace {

using Kind = AgentColorChoice::Kind;

constexpr std::string_view kCustomPrefix = "custom:";
constexpr std::size_t kCustomTextLength = 13;  // the prefix and six characters
constexpr std::string_view kDefaultsPrefix = "appearance.agentColor.";

// Contrast search of the custom palette.
constexpr double kFirstDarkening = 0.22;
constexpr double kDarkeningStep = 0.04;
constexpr double kDarkeningLimit = 0.9;
constexpr double kFillOpacity = 0.72;
// A literal of its own, so it must be changed together with kFillOpacity: the blend is only right
// while the two add up to 1.
constexpr double kBackdropShare = 0.28;  // 1 - kFillOpacity
constexpr double kMinimumContrast = 4.5;
// How far the light colour moves towards white.
constexpr double kLightening = 0.4;

// These names are what gets saved. Renaming one makes stored choices unreadable, and they then
// fall back to the default choice.
std::string_view caseName(Kind kind) {
  switch (kind) {
    case Kind::icon:
      return "icon";
    case Kind::brightOrange:
      return "brightOrange";
    case Kind::brightBlue:
      return "brightBlue";
    case Kind::violet:
      return "violet";
    case Kind::mint:
      return "mint";
    case Kind::pink:
      return "pink";
    case Kind::custom:
      return "custom";
  }
  return "icon";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned 32-bit number in base 16 with an optional sign; "-" only before zero.
std::optional<std::uint32_t> parseHex(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Checked after each digit: the value before a step is at most 0xFFFFFFFF, so multiplying by
    // 16 can't overflow 64 bits, however long the text is.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// WCAG 2 linearisation of one sRGB component (0 to 1).
double linearised(double s) {
  return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

// Contrast of white text over (r, g, b) drawn at kFillOpacity on nearBlack.
double whiteContrastOverFill(double r, double g, double b) {
  // Blends the encoded 0 to 255 values first; linearising comes after, because luminance is
  // defined on the colour that results from the blend.
  const auto over = [](double channel, double backdrop) {
    return (kFillOpacity * channel + kBackdropShare * backdrop) / 255;
  };
  const double luminance = 0.2126 * linearised(over(r, colors::nearBlack.red)) +
                           0.7152 * linearised(over(g, colors::nearBlack.green)) +
                           0.0722 * linearised(over(b, colors::nearBlack.blue));
  // White has luminance 1, hence 1 + 0.05 on top.
  return 1.05 / (luminance + 0.05);
}

}  // namespace

const ColorPalette& iconPalette(AgentProvider provider) {
  switch (provider) {
    case AgentProvider::claudeCode:
      return colors::claudeIconPalette;
    case AgentProvider::codex:
      return colors::openAIIconPalette;
    case AgentProvider::chatGPT:
      return colors::openAIIconPalette;
    case AgentProvider::openCode:
      return colors::violetPalette;
  }
  return colors::neutralPalette;
}

const std::array<AgentColorChoice, 6>& AgentColorChoice::presets() {
  static constexpr std::array<AgentColorChoice, 6> kPresets{
      AgentColorChoice(Kind::icon),       AgentColorChoice(Kind::brightOrange),
      AgentColorChoice(Kind::brightBlue), AgentColorChoice(Kind::violet),
      AgentColorChoice(Kind::mint),       AgentColorChoice(Kind::pink)};
  return kPresets;
}

AgentColorChoice AgentColorChoice::fromRawValue(std::optional<std::string_view> raw) {
  if (!raw) return {};
  const std::string_view text = *raw;
  // "custom:FF8800" gives 0xFF8800. "custom:F80" parses but has the wrong length, so it goes on to
  // the presets, matches none and ends as the default choice, as does a bare "custom".
  if (text.size() > kCustomPrefix.size() && text.starts_with(kCustomPrefix)) {
    const auto value = parseHex(text.substr(kCustomPrefix.size()));
    if (value && text.size() == kCustomTextLength) return custom(*value);
  }
  for (const AgentColorChoice& preset : presets()) {
    if (caseName(preset.kind()) == text) return preset;
  }
  return {};
}

std::string AgentColorChoice::id() const {
  if (m_kind != Kind::custom) return std::string(caseName(m_kind));
  char buffer[24];
  // Padding with zeros keeps the text at the 13 characters fromRawValue() demands: 0xFF00 becomes
  // "custom:00FF00". Even an eight-digit value fits the buffer.
  std::snprintf(buffer, sizeof buffer, "custom:%06X", static_cast<unsigned>(m_value));
  return buffer;
}

std::string AgentColorChoice::title() const {
  switch (m_kind) {
    case Kind::icon:
      return localized("Icon color");
    case Kind::brightOrange:
      return localized("Bright orange");
    case Kind::brightBlue:
      return localized("Bright blue");
    case Kind::violet:
      return localized("Violet");
    case Kind::mint:
      return localized("Mint");
    case Kind::pink:
      return localized("Pink");
    case Kind::custom:
      return localized("Custom");
  }
  return localized("Custom");
}

// Has no provider to ask, so the icon choice gives a neutral colour here; resolvedPalette() gives
// the agent's own.
RGBColor AgentColorChoice::palette() const {
  switch (m_kind) {
    case Kind::icon:
      return colors::neutralPalette[0];
    case Kind::brightOrange:
      return colors::brightOrangePalette[0];
    case Kind::brightBlue:
      return colors::brightBluePalette[0];
    case Kind::violet:
      return colors::violetPalette[0];
    case Kind::mint:
      return colors::mintPalette[0];
    case Kind::pink:
      return colors::pinkPalette[0];
    case Kind::custom:
      return customPalette(m_value)[0];
  }
  return colors::neutralPalette[0];
}

ColorPalette AgentColorChoice::resolvedPalette(AgentProvider provider) const {
  switch (m_kind) {
    case Kind::icon:
      return iconPalette(provider);
    case Kind::brightOrange:
      return colors::brightOrangePalette;
    case Kind::brightBlue:
      return colors::brightBluePalette;
    case Kind::violet:
      return colors::violetPalette;
    case Kind::mint:
      return colors::mintPalette;
    case Kind::pink:
      return colors::pinkPalette;
    case Kind::custom:
      return customPalette(m_value);
  }
  return iconPalette(provider);
}

ColorPalette AgentColorChoice::customPalette(std::uint32_t rgb) {
  // Bits above the low 24 are ignored: 0xFF8000 becomes 255, 128, 0.
  const RGBColor base{static_cast<double>((rgb >> 16) & 0xFF),
                      static_cast<double>((rgb >> 8) & 0xFF), static_cast<double>(rgb & 0xFF)};
  const auto darkened = [&](double t) {
    return RGBColor{base.red * (1 - t), base.green * (1 - t), base.blue * (1 - t)};
  };
  // t grows by repeated addition, so its rounding is part of the colours: 0.22, 0.26, ..., 0.86,
  // then 0.90 untested.
  RGBColor deep;
  // White, for example, starts at 198.9 per channel, where the contrast is at most about 3.2, so
  // the search goes on to darker shades.
  for (double t = kFirstDarkening;;) {
    deep = darkened(t);
    if (whiteContrastOverFill(deep.red, deep.green, deep.blue) >= kMinimumContrast) break;
    t += kDarkeningStep;
    if (!(t < kDarkeningLimit)) {
      deep = darkened(t);
      break;
    }
  }
  const auto lighter = [](double c) { return c + (255 - c) * kLightening; };
  const RGBColor light{lighter(base.red), lighter(base.green), lighter(base.blue)};
  // The order is part of the contract: palette() takes the first entry as the plain colour. For a
  // channel of 100 the light entry holds 100 + 155 * 0.4 = 162.
  return {base, base, base, deep, light};
}

std::string agentColorDefaultsKey(AgentProvider provider) {
  // ChatGPT shares the key of Codex, so setting either one changes both, in the cache as well as
  // in the defaults.
  const AgentProvider owner = provider == AgentProvider::chatGPT ? AgentProvider::codex : provider;
  return std::string(kDefaultsPrefix) + std::string(rawValue(owner));
}

AgentColorStore& AgentColorStore::shared() {
  // Never deleted, so it can still be used while static objects are destroyed at exit.
  static AgentColorStore* const instance = new AgentColorStore(standardUserDefaults());
  return *instance;
}

AgentColorChoice AgentColorStore::choice(AgentProvider provider) {
  const std::string key = agentColorDefaultsKey(provider);
  std::lock_guard lock(m_mutex);
  if (auto it = m_cache.find(key); it != m_cache.end()) return it->second;
  // Read under the lock, so a value loaded here can't replace a newer one from set(). Missing and
  // malformed values are cached too; a later change made directly in the defaults goes unnoticed.
  const std::optional<std::string> stored = m_defaults.stringForKey(key);
  const AgentColorChoice parsed = AgentColorChoice::fromRawValue(
      stored ? std::optional<std::string_view>(*stored) : std::nullopt);
  m_cache.emplace(key, parsed);
  return parsed;
}

void AgentColorStore::set(AgentColorChoice choice, AgentProvider provider) {
  const std::string key = agentColorDefaultsKey(provider);
  {
    std::lock_guard lock(m_mutex);
    // The cache changes before the defaults do, so a choice() call between the two steps already
    // gets the new colour.
    m_cache.insert_or_assign(key, choice);
    ++m_counter;
  }
  if (choice.kind() == Kind::icon)
    m_defaults.removeValue(key);
  else
    m_defaults.setString(key, choice.id());
}

// Rises on each set(), even when the choice is the same; compare it with an earlier value to learn
// whether to redraw.
std::int64_t AgentColorStore::revision() const {
  std::lock_guard lock(m_mutex);
  return m_counter;
}

}  // namespace zembrol
