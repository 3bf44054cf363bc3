/*
 * Sounds wait in a short queue until a worker thread takes them one at a time and hands each to
 * the start function it was given. The result of the latest start is kept under the same mutex as
 * the queue, so a caller reads it without waiting for the sound service. The desktop player is
 * this same worker around a libcanberra context that is created with the first sound. The folder
 * lookup at the end stands apart and only asks the file system.
 */
#include "app/sound_player.h"

#include <canberra.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "model/log.h"

namespace zembrol {

namespace {

// Sounds that may wait for the player's thread; more are dropped.
constexpr std::size_t kMaximumWaitingSounds = 4;

class ThreadedSoundPlayer final : public SoundPlayer {
 public:
  explicit ThreadedSoundPlayer(SoundStart start) : m_start(std::move(start)) {
    m_thread = std::thread([this] { run(); });
  }
  // Waiting sounds are discarded, but join() waits out a start already under way, so destruction
  // can last as long as that call.
  ~ThreadedSoundPlayer() override {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
      m_waiting.clear();
    }
    m_wake.notify_all();
    m_thread.join();
  }

  // The result speaks of the last finished start, not of this file: it is true before any start
  // has ended, and also when this file is dropped because four already wait.
  bool play(const std::filesystem::path& file) override {
    std::lock_guard lock(m_mutex);
    if (m_waiting.size() < kMaximumWaitingSounds) m_waiting.push_back(file);
    m_wake.notify_all();
    return !m_failure;
  }

  std::optional<SoundFailure> failure() const override {
    std::lock_guard lock(m_mutex);
    return m_failure;
  }

 private:
  void run() {
    for (;;) {
      std::filesystem::path file;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
        if (m_stopping) return;
        file = std::move(m_waiting.front());
        m_waiting.pop_front();
      }
      // The mutex is free during the start, so play() and failure() do not wait for a slow one.
      const std::optional<SoundFailure> failure = m_start(file);
      {
        std::lock_guard lock(m_mutex);
        // Only a change is announced: noDevice, noDevice, then success sends two signals. The lock
        // ends before the emit, because a directly connected slot may call failure(), which takes
        // the same mutex.
        if (m_failure == failure) continue;
        m_failure = failure;
      }
      emit failureChanged();
    }
  }

  const SoundStart m_start;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::filesystem::path> m_waiting;
  bool m_stopping = false;
  std::optional<SoundFailure> m_failure;
  std::thread m_thread;  // last: it reads everything above
};

// What the user is told for libcanberra's code; its own text goes to the log only. Without a
// sound server it reports the file as not found, though the file is there.
SoundFailure failureOf(int result) {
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

// libcanberra's context, made and used on the player's thread only.
class CanberraContext {
 public:
  ~CanberraContext() {
    if (m_context) ca_context_destroy(m_context);
  }

  std::optional<SoundFailure> play(const std::filesystem::path& file) {
    if (!m_tried) {
      // Marked before the attempt, so a failed creation is not repeated; later sounds go straight
      // to noDevice.
      m_tried = true;
      if (ca_context_create(&m_context) != CA_SUCCESS) m_context = nullptr;
    }
    if (!m_context) return reportOnce("no sound context", SoundFailure::noDevice);
    const int result = ca_context_play(m_context, 0, CA_PROP_MEDIA_FILENAME, file.c_str(),
                                       CA_PROP_MEDIA_ROLE, "event", nullptr);
    if (result != CA_SUCCESS) return reportOnce(ca_strerror(result), failureOf(result));
    return std::nullopt;
  }

 private:
  SoundFailure reportOnce(const char* why, SoundFailure failure) {
    if (!m_reported) {
      m_reported = true;
      logWarning("app", std::string("zembrol.app sounds cannot play reason=") + why);
    }
    return failure;
  }

  ca_context* m_context = nullptr;
  bool m_tried = false;
  bool m_reported = false;
};

}  // namespace

std::unique_ptr<SoundPlayer> makeThreadedSoundPlayer(SoundStart start) {
  return std::make_unique<ThreadedSoundPlayer>(std::move(start));
}

std::unique_ptr<SoundPlayer> makeCanberraSoundPlayer() {
  auto context = std::make_shared<CanberraContext>();
  return makeThreadedSoundPlayer(
      [context](const std::filesystem::path& file) { return context->play(file); });
}

std::filesystem::path applicationSoundFolder(const std::filesystem::path& programDirectory) {
  std::error_code error;
  const auto installed = programDirectory / ".." / "share" / "zembrol" / "sounds";
  // With the error code a failed check does not throw and counts as absent. From /usr/bin the
  // installed folder becomes /usr/share/zembrol/sounds.
  if (std::filesystem::is_directory(installed, error)) return installed.lexically_normal();
  return programDirectory / "sounds";
}

}  // namespace zembrol
