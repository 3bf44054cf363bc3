#pragma once
// SingleInstance: one Zembrol per user. The first start holds a lock in the broker's run folder
// and listens beside it; a later start finds the lock taken, asks the holder to show itself and
// leaves, so one tray icon and one glow speak for the agents. Main thread.

#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

class QLocalServer;

namespace zembrol {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Claim {
    first,     // this process is the one (or no folder could be had: it runs alone)
    shown,     // another runs and showed itself
    noAnswer,  // another runs and did not answer in time
  };

  // How long a later start waits for the first to answer; a first that is still launching
  // answers once its event loop turns.
  static constexpr std::chrono::milliseconds kAnswerDeadline{5000};
  // A connection that has not asked within this time is closed.
  static constexpr std::chrono::milliseconds kRequestDeadline{2000};
  static constexpr int kMaxConnections = 8;

  // `folder`: where the lock and the socket live; none: the instance runs alone.
  explicit SingleInstance(std::optional<std::filesystem::path> folder, QObject* parent = nullptr);
  ~SingleInstance() override;

  // <application support>/dev.zembrol.Zembrol/run, the broker socket's folder.
  static std::optional<std::filesystem::path> defaultFolder();

  // Takes the lock and listens, or asks the holder to show itself.
  Claim claim();
  // Lets go of the lock and the socket (a relaunch hands them to the new process).
  void release();
  bool holds() const { return m_lock >= 0; }

  // Called when a later start asks; a request that came before it was set is handed on when it
  // is set.
  void setOnShowRequested(std::function<void()> show);

 private:
  void accept();
  void showRequested();

  std::optional<std::filesystem::path> m_folder;
  int m_lock = -1;
  QLocalServer* m_server = nullptr;
  std::function<void()> m_onShow;
  bool m_showPending = false;
};

}  // namespace zembrol
