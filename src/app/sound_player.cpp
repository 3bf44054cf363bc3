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
    if (!m_context) return reportOnce("no sound context");
    const int result = ca_context_play(m_context, 0, CA_PROP_MEDIA_FILENAME, file.c_str(),
                                       CA_PROP_MEDIA_ROLE, "event", nullptr);
    if (result != CA_SUCCESS) return reportOnce(ca_strerror(result));
    std::lock_guard lock(m_mutex);
    m_failure.reset();
    return true;
  }

  std::optional<std::string> failure() const override {
    std::lock_guard lock(m_mutex);
    return m_failure;
  }

 private:
  bool reportOnce(const char* why) {
    if (!m_reported.exchange(true)) {
      logWarning("app", std::string("zembrol.app sounds cannot play reason=") + why);
    }
    std::lock_guard lock(m_mutex);
    m_failure = why;
    return false;
  }

  ca_context* m_context = nullptr;
  std::atomic<bool> m_reported{false};
  mutable std::mutex m_mutex;
  std::optional<std::string> m_failure;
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
