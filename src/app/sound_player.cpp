#include "app/sound_player.h"

#include <canberra.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "model/log.h"

namespace zembrol {

namespace {

class CanberraSoundPlayer final : public SoundPlayer {
 public:
  CanberraSoundPlayer() {
    if (ca_context_create(&m_context) != CA_SUCCESS) m_context = nullptr;
  }
  ~CanberraSoundPlayer() override {
    if (m_context) ca_context_destroy(m_context);
  }

  bool play(const std::filesystem::path& file) override {
    if (!m_context) return reportOnce("no sound context", SoundFailure::noDevice);
    const int result = ca_context_play(m_context, 0, CA_PROP_MEDIA_FILENAME, file.c_str(),
                                       CA_PROP_MEDIA_ROLE, "event", nullptr);
    if (result != CA_SUCCESS) return reportOnce(ca_strerror(result), failureOf(result));
    note(std::nullopt);
    return true;
  }

  std::optional<SoundFailure> failure() const override {
    std::lock_guard lock(m_mutex);
    return m_failure;
  }

 private:
  // What the user is told for libcanberra's code; its own text goes to the log only. Without a
  // sound server it reports the file as not found, though the file is there.
  static SoundFailure failureOf(int result) {
    switch (result) {
      case CA_ERROR_DISABLED:
        return SoundFailure::turnedOff;
      case CA_ERROR_CORRUPT:
      case CA_ERROR_TOOBIG:
      case CA_ERROR_ACCESS:
        return SoundFailure::unreadable;
      default:
        return SoundFailure::noDevice;
    }
  }

  bool reportOnce(const char* why, SoundFailure failure) {
    if (!m_reported.exchange(true)) {
      logWarning("app", std::string("zembrol.app sounds cannot play reason=") + why);
    }
    note(failure);
    return false;
  }

  void note(std::optional<SoundFailure> failure) {
    {
      std::lock_guard lock(m_mutex);
      if (m_failure == failure) return;
      m_failure = failure;
    }
    emit failureChanged();
  }

  ca_context* m_context = nullptr;
  std::atomic<bool> m_reported{false};
  mutable std::mutex m_mutex;
  std::optional<SoundFailure> m_failure;
};

}  // namespace

std::unique_ptr<SoundPlayer> makeCanberraSoundPlayer() {
  return std::make_unique<CanberraSoundPlayer>();
}

std::filesystem::path applicationSoundFolder(const std::filesystem::path& programDirectory) {
  std::error_code error;
  const auto installed = programDirectory / ".." / "share" / "zembrol" / "sounds";
  if (std::filesystem::is_directory(installed, error)) return installed.lexically_normal();
  return programDirectory / "sounds";
}

}  // namespace zembrol
