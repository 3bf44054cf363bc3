#pragma once
// What plays an alert sound: the program's player (libcanberra, in src/app/) and the settings
// window's samples both go through this.

#include <QObject>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/agent_sound.h"

namespace zembrol {

// Why alert sounds stay silent, as the user is told.
enum class SoundFailure {
  noDevice,    // no sound service or device answered
  turnedOff,   // the desktop's own settings turn event sounds off
  unreadable,  // the sound's file could not be read
};

class SoundPlayer : public QObject {
  Q_OBJECT

 public:
  ~SoundPlayer() override = default;
  // Starts playing `file`; false when it could not be started.
  virtual bool play(const std::filesystem::path& file) = 0;
  // Why the last sound could not be started; none while sounds play or before the first one.
  virtual std::optional<SoundFailure> failure() const { return std::nullopt; }

 signals:
  // failure() has changed; sent by the player, on the thread that played.
  void failureChanged();
};

// Plays `sound` from `library`, falling back to Morse; false when nothing could be played.
inline bool playSound(SoundPlayer& player, const SoundLibrary& library, AgentSound sound) {
  const auto file = library.fileToPlay(sound);
  return file && player.play(*file);
}

}  // namespace zembrol
