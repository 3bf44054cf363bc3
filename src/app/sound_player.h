#pragma once
// Plays the application's alert sounds through the desktop's sound service (libcanberra).
// Playing never blocks and never fails loudly: a machine without sound just stays silent,
// with one line in the log.

#include <filesystem>
#include <memory>

#include "app/agent_sound.h"

namespace zembrol {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Starts playing `file`; false when it could not be started.
  virtual bool play(const std::filesystem::path& file) = 0;
};

std::unique_ptr<SoundPlayer> makeCanberraSoundPlayer();

// The folder of the shipped sounds for a program in `programDirectory`: the installed layout
// (<prefix>/share/zembrol/sounds) first, then beside the program (the build tree).
std::filesystem::path applicationSoundFolder(const std::filesystem::path& programDirectory);

// Plays `sound` from `library`, falling back to Morse; false when nothing could be played.
// Inline: the settings window plays samples without linking the program's own library.
inline bool playSound(SoundPlayer& player, const SoundLibrary& library, AgentSound sound) {
  const auto file = library.fileToPlay(sound);
  return file && player.play(*file);
}

}  // namespace zembrol
