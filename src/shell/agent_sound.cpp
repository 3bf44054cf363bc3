/*
 * Maps sounds to titles and files, ranks requests by risk and decides whether a sound may play
 * now. The library looks on disk at each question and keeps no list. Only the gate holds changing
 * state: the time and urgency of the last admitted sound.
 */
#include "shell/agent_sound.h"

#include <cctype>
#include <system_error>

namespace zembrol {

std::string soundTitle(AgentSound sound) {
  if (sound == AgentSound::codex) return "Codex";
  std::string title(rawValue(sound));
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  return title;
}

std::string soundName(AgentSound sound) {
  if (sound == AgentSound::codex) return "codex-alert-codex-notification";
  return soundTitle(sound);
}

AgentSoundEvent soundEvent(const NormalizedAgentRequest& request) {
  switch (request.risk) {
    case RequestRisk::high:
    case RequestRisk::destructive:
      return AgentSoundEvent::critical;
    case RequestRisk::low:
    case RequestRisk::medium:
    case RequestRisk::unknown:
      return AgentSoundEvent::request;
  }
  return AgentSoundEvent::request;
}

bool RequestSoundGate::admit(AgentSoundEvent event, MonotonicTime now) {
  const bool quiet = !m_lastPlayed || now - *m_lastPlayed >= kBurstWindow;
  // Lets a critical sound break into a window that a request opened. With a request at 0 s and a
  // critical one at 1 s both play; a request at 2.5 s is refused, at 3 s admitted. Refused events
  // do not prolong the window.
  const bool moreUrgent =
      event == AgentSoundEvent::critical && m_lastEvent != AgentSoundEvent::critical;
  if (!quiet && !moreUrgent) return false;
  m_lastPlayed = now;
  m_lastEvent = event;
  return true;
}

std::optional<std::filesystem::path> SoundLibrary::fileOf(AgentSound sound) const {
  if (m_folder.empty()) return std::nullopt;
  std::filesystem::path file = m_folder / (soundName(sound) + ".wav");
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  return file;
}

std::vector<AgentSound> SoundLibrary::availableSounds() const {
  std::vector<AgentSound> available;
  for (AgentSound sound : allCases<AgentSound>()) {
    if (fileOf(sound)) available.push_back(sound);
  }
  return available;
}

std::optional<std::filesystem::path> SoundLibrary::fileToPlay(AgentSound sound) const {
  if (auto own = fileOf(sound)) return own;
  return fileOf(AgentSound::morse);
}

}  // namespace zembrol
