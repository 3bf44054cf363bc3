#pragma once
// Plays the application's alert sounds through the desktop's sound service (libcanberra).
// Playing never blocks and never fails loudly: each sound starts on the player's own thread, so
// a sound service slow to answer never holds up the main thread (a new request's card would
// wait for it), and a machine without sound just stays silent, with one line in the log.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "shell/sound_player.h"

namespace zembrol {

std::unique_ptr<SoundPlayer> makeCanberraSoundPlayer();

// Starts a sound: none once it plays, else why it cannot. Called on the player's thread.
using SoundStart = std::function<std::optional<SoundFailure>(const std::filesystem::path&)>;
// A player that hands each file to `start` on a thread of its own, in order; at most a few
// sounds wait there, later ones are dropped (a sound heard late tells nothing). play() answers
// at once: false while the last sound failed. failureChanged is sent from that thread.
std::unique_ptr<SoundPlayer> makeThreadedSoundPlayer(SoundStart start);

// The folder of the shipped sounds for a program in `programDirectory`: the installed layout
// (<prefix>/share/zembrol/sounds) first, then beside the program (the build tree).
std::filesystem::path applicationSoundFolder(const std::filesystem::path& programDirectory);

}  // namespace zembrol
