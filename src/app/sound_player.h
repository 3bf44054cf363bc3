#pragma once
// Plays the application's alert sounds through the desktop's sound service (libcanberra).
// Playing never blocks and never fails loudly: a machine without sound just stays silent,
// with one line in the log.

#include <filesystem>
#include <memory>

#include "shell/sound_player.h"

namespace zembrol {

std::unique_ptr<SoundPlayer> makeCanberraSoundPlayer();

// The folder of the shipped sounds for a program in `programDirectory`: the installed layout
// (<prefix>/share/zembrol/sounds) first, then beside the program (the build tree).
std::filesystem::path applicationSoundFolder(const std::filesystem::path& programDirectory);

}  // namespace zembrol
