#pragma once
// What plays an alert sound: the program's player (libcanberra, in src/app/) and the settings
// window's samples both go through this.

#include <filesystem>
#include <optional>
#include <string>

#include "shell/agent_sound.h"

namespace zembrol {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Starts playing `file`; false when it could not be started.
  virtual bool play(const std::filesystem::path& file) = 0;
  // Why the last sound could not be started (no sound device, no sound service); none while
  // sounds play or before the first one.
  virtual std::optional<std::string> failure() const { return std::nullopt; }
};

// Plays `sound` from `library`, falling back to Morse; false when nothing could be played.
inline bool playSound(SoundPlayer& player, const SoundLibrary& library, AgentSound sound) {
  const auto file = library.fileToPlay(sound);
  return file && player.play(*file);
}

}  // namespace zembrol
