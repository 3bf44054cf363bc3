#pragma once
// The alert sounds a user can choose for a new request, a risky request and a finished turn,
// and the fixed colours of the HUD's states.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/agent_colors.h"
#include "model/agent_models.h"
#include "model/clock.h"
#include "model/raw_enum.h"

namespace zembrol {

enum class AgentSound {
  basso,
  blow,
  bottle,
  frog,
  funk,
  glass,
  hero,
  morse,
  ping,
  pop,
  purr,
  sosumi,
  submarine,
  tink,
  codex,
};

template <>
struct RawEnumNames<AgentSound> {
  static constexpr std::array<std::string_view, 15> names{
      "basso", "blow", "bottle", "frog",   "funk",      "glass", "hero", "morse",
      "ping",  "pop",  "purr",   "sosumi", "submarine", "tink",  "codex"};
};

// The occasions a sound plays on.
enum class AgentSoundEvent { request, critical, finished };

// The name shown in the pickers: "Codex", else the raw value capitalised ("Basso").
std::string soundTitle(AgentSound sound);
// The name the sound's file is found under: "codex-alert-codex-notification" for codex, else
// the title.
std::string soundName(AgentSound sound);

// `critical` for a request of high or destructive risk, else `request`.
AgentSoundEvent soundEvent(const NormalizedAgentRequest& request);

// A burst of new requests is heard once, not once per request: a request's sound plays unless
// one at least as urgent (critical over request) played within the window before it.
class RequestSoundGate {
 public:
  static constexpr std::chrono::seconds kBurstWindow{2};
  // Whether `event` (request or critical) plays now; if so, it opens a new window.
  bool admit(AgentSoundEvent event, MonotonicTime now);

 private:
  std::optional<MonotonicTime> m_lastPlayed;
  AgentSoundEvent m_lastEvent = AgentSoundEvent::request;
};

// The sounds shipped with the application: "<soundName>.wav" files in one folder.
class SoundLibrary {
 public:
  explicit SoundLibrary(std::filesystem::path folder) : m_folder(std::move(folder)) {}

  const std::filesystem::path& folder() const { return m_folder; }
  // The cases, in case order, whose file exists; looked up anew on every call.
  std::vector<AgentSound> availableSounds() const;
  // The file that plays for `sound`: its own, else Morse's; none when neither exists.
  std::optional<std::filesystem::path> fileToPlay(AgentSound sound) const;

 private:
  std::optional<std::filesystem::path> fileOf(AgentSound sound) const;

  std::filesystem::path m_folder;
};

// The seven fixed colours of the notch HUD's states and of a few views (sRGB, opaque).
namespace Theme {
inline constexpr RGBColor offWhite{0.96 * 255, 0.94 * 255, 0.90 * 255};
inline constexpr RGBColor orange{1.0 * 255, 0.64 * 255, 0.22 * 255};
inline constexpr RGBColor blue{0.38 * 255, 0.67 * 255, 0.96 * 255};
inline constexpr RGBColor accent = orange;
inline constexpr RGBColor green{0.37 * 255, 0.78 * 255, 0.54 * 255};
inline constexpr RGBColor red{0.89 * 255, 0.36 * 255, 0.34 * 255};
inline constexpr RGBColor gray{0.48 * 255, 0.49 * 255, 0.50 * 255};
}  // namespace Theme

}  // namespace zembrol
