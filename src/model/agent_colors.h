#pragma once
// Per-agent colours: the user's choice per provider (the icon's colours, a preset or a custom
// RGB colour), its stored text form, the five-colour palettes, and the store that keeps the
// choices in the user defaults under "appearance.agentColor.<provider>".

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/agent_models.h"

namespace zembrol {

class UserDefaults;

// An sRGB colour, channels as values out of 255 (not rounded), opacity 0 to 1.
struct RGBColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double opacity = 1;
  friend constexpr bool operator==(const RGBColor&, const RGBColor&) = default;
};

// Three main colours, then the deep colour, then the light colour; users pick by position.
using ColorPalette = std::array<RGBColor, 5>;
inline constexpr std::size_t kPaletteDeepIndex = 3;
inline constexpr std::size_t kPaletteLightIndex = 4;

namespace colors {

inline constexpr ColorPalette claudeIconPalette{
    {{202, 123, 92}, {202, 123, 92}, {202, 123, 92}, {230, 115, 70}, {255, 170, 90}}};
inline constexpr ColorPalette openAIIconPalette{
    {{74, 112, 236}, {84, 140, 242}, {36, 44, 226}, {40, 100, 255}, {150, 100, 255}}};
inline constexpr ColorPalette violetPalette{
    {{184, 138, 250}, {184, 138, 250}, {184, 138, 250}, {160, 100, 255}, {255, 120, 200}}};
inline constexpr ColorPalette brightOrangePalette{
    {{255, 133, 51}, {255, 133, 51}, {255, 133, 51}, {225, 105, 35}, {255, 170, 90}}};
inline constexpr ColorPalette brightBluePalette{
    {{97, 171, 245}, {97, 171, 245}, {97, 171, 245}, {45, 125, 225}, {140, 170, 255}}};
inline constexpr ColorPalette mintPalette{
    {{94, 199, 138}, {94, 199, 138}, {94, 199, 138}, {40, 160, 100}, {120, 230, 190}}};
inline constexpr ColorPalette pinkPalette{
    {{242, 123, 180}, {242, 123, 180}, {242, 123, 180}, {225, 80, 150}, {255, 150, 200}}};
// Only the swatch of the `icon` choice.
inline constexpr ColorPalette neutralPalette{
    {{140, 138, 133}, {140, 138, 133}, {140, 138, 133}, {107, 105, 101}, {163, 161, 156}}};

inline constexpr RGBColor vividRed{235, 40, 32, 0.94};
inline constexpr RGBColor softRed{227, 92, 87};
// Also the backdrop of the custom palette's contrast search.
inline constexpr RGBColor nearBlack{11, 10, 9};

}  // namespace colors

// The colours of a provider's own icon: what the `icon` choice stands for.
const ColorPalette& iconPalette(AgentProvider provider);

class AgentColorChoice {
 public:
  // Cases in declaration order.
  enum class Kind { icon, brightOrange, brightBlue, violet, mint, pink, custom };

  // `value` (0xRRGGBB) is kept for `custom` only.
  constexpr AgentColorChoice(Kind kind = Kind::icon, std::uint32_t value = 0)
      : m_kind(kind), m_value(kind == Kind::custom ? value : 0) {}
  static constexpr AgentColorChoice custom(std::uint32_t rgb) { return {Kind::custom, rgb}; }

  // The six presets in parsing order: icon, brightOrange, brightBlue, violet, mint, pink.
  static const std::array<AgentColorChoice, 6>& presets();

  // Never fails: no text, an unknown or differently cased word and a malformed custom text
  // all give `icon`. "custom:" takes exactly six hexadecimal digits (either case; a leading
  // "+", or "-" before zero, counts as one of the six characters).
  static AgentColorChoice fromRawValue(std::optional<std::string_view> raw);

  // The stored text form: the case name, or "custom:%06X" with the value.
  std::string id() const;
  // Localised title ("Icon color", "Bright orange", ..., "Custom").
  std::string title() const;
  // The swatch: the first colour of neutralPalette for `icon`, else the first colour of the
  // choice's own palette.
  RGBColor palette() const;
  // The palette this choice gives `provider`.
  ColorPalette resolvedPalette(AgentProvider provider) const;

  // (base, base, base, deep, light): the deep colour is the base darkened until white text
  // over it, drawn at 72 % opacity on nearBlack, has a contrast of at least 4.5.
  static ColorPalette customPalette(std::uint32_t rgb);

  Kind kind() const { return m_kind; }
  // 0xRRGGBB of a `custom` choice, 0 otherwise.
  std::uint32_t value() const { return m_value; }

  friend constexpr bool operator==(const AgentColorChoice&, const AgentColorChoice&) = default;

 private:
  Kind m_kind;
  std::uint32_t m_value;
};

// "appearance.agentColor." + the provider's raw value; chatGPT shares codex's entry.
std::string agentColorDefaultsKey(AgentProvider provider);

// The user's colour choice per provider, kept in the user defaults with an in-memory cache.
// Any thread. Each key is read from the defaults once (under the lock) and then served from
// the cache, which every set updates; changes made to the defaults by others after that first
// read are not seen. The store notifies nobody: its callers announce a change themselves.
class AgentColorStore {
 public:
  explicit AgentColorStore(UserDefaults& defaults) : m_defaults(defaults) {}
  AgentColorStore(const AgentColorStore&) = delete;
  AgentColorStore& operator=(const AgentColorStore&) = delete;

  // The one store, over standardUserDefaults(); made on first use, never destroyed.
  static AgentColorStore& shared();

  AgentColorChoice choice(AgentProvider provider);
  // Caches the choice and raises the revision (also when nothing changed), then, outside the
  // lock, removes the entry for `icon` or writes the choice's text form.
  void set(AgentColorChoice choice, AgentProvider provider);
  // Number of sets since the store was made; never stored.
  std::int64_t revision() const;

 private:
  UserDefaults& m_defaults;
  mutable std::mutex m_mutex;
  std::map<std::string, AgentColorChoice> m_cache;  // guarded by m_mutex
  std::int64_t m_counter = 0;                       // guarded by m_mutex
};

}  // namespace zembrol

template <>
struct std::hash<zembrol::AgentColorChoice> {
  std::size_t operator()(const zembrol::AgentColorChoice& choice) const noexcept {
    return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(choice.kind()) << 32) |
                                      choice.value());
  }
};
