// A desktop keyring that holds its answer (its prompt open, waiting for the user), played by a
// Secret Service of this program's own on a private session bus (run under with_keyring.sh
// none): the program goes on serving hooks and parking requests meanwhile, a pairing waits
// for the keyring without holding the main thread and ends at its deadline, and stopping
// does not wait for the keyring.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/keyring_secret_store.h"
#include "platform/qt_scheduler.h"
#include "remote/remote_approval_model.h"
#include "support/child_process.h"
#include "support/event_loop_wait.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

std::string g_self;

// Takes every call and never answers it, as a keyring whose prompt stays open.
class HoldingService final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    message.setDelayedReply(true);
    m_held.push_back(message);
    std::fprintf(stderr, "held %s.%s\n", qPrintable(message.interface()),
                 qPrintable(message.member()));
    std::fflush(stderr);
    return true;
  }

 private:
  std::vector<QDBusMessage> m_held;
};

int holdSecretService() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  HoldingService service;
  if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), &service,
                                 QDBusConnection::SubPath) ||
      !bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
    std::fprintf(stderr, "no bus: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
  return QCoreApplication::exec();
}

class HeldKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_keyring.waitForError("ready", 15s)) << "the held keyring did not start";
  }
  void TearDown() override {
    m_keyring.kill(SIGTERM);
    m_keyring.wait();
  }
  // A model whose keyring calls run on a worker with `deadline`.
  std::unique_ptr<RemoteApprovalModel> pairingModel(std::chrono::milliseconds deadline) {
    auto model = std::make_unique<RemoteApprovalModel>(
        RemoteDeviceStorage::offThread(RemoteDeviceStorage::over(m_secrets), m_secrets, m_scheduler,
                                       deadline),
        m_scheduler);
    model->relayURL = [] { return std::optional<std::string>("https://relay.example.test"); };
    model->probeRelay = [](const std::string&, std::function<void(bool)> done) { done(true); };
    model->uploadPairing = [](const RemotePairing&, const OneTimePairingLink&,
                              std::function<void(std::optional<OneTimePairingClient::Failure>)>) {};
    model->cancelPairing = [](const OneTimePairingLink&) {};
    return model;
  }

  ChildProcess m_keyring{g_self, {"--hold-secret-service"}};
  KeyringSecretStore m_secrets;
  QtScheduler m_scheduler;
};

TEST_F(HeldKeyringTest, APairingWaitsForTheKeyringWhileTheMainThreadServes) {
  auto model = pairingModel(10min);
  const auto entry = model->addDevice(RemotePlatform::android, RemoteTransportKind::relay);
  ASSERT_TRUE(entry) << "the pairing goes on";
  EXPECT_TRUE(model->isWaitingForKeyring());
  ASSERT_TRUE(m_keyring.waitForError("held", 15s)) << "the keyring was never asked";

  // The keyring holds its answer; the main thread's timers go on.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  EXPECT_TRUE(testing::processEventsUntil([&] { return ticks >= 3; }, 15s));
  EXPECT_TRUE(model->isWaitingForKeyring()) << "\"Waiting for the keyring\" stays up";
  EXPECT_TRUE(model->devices().empty());
  EXPECT_FALSE(model->pairingProblem());
  // One pairing at a time: a second press asks nothing more.
  EXPECT_FALSE(model->addDevice(RemotePlatform::android, RemoteTransportKind::relay));

  // Going away does not wait for the user's answer: the held call is cancelled.
  model.reset();
}

TEST_F(HeldKeyringTest, AnUnansweredKeyringEndsThePairingAtItsDeadline) {
  auto model = pairingModel(300ms);
  ASSERT_TRUE(model->addDevice(RemotePlatform::android, RemoteTransportKind::relay));
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return model->pairingProblem().has_value(); }, 15s));
  EXPECT_FALSE(model->isWaitingForKeyring());
  EXPECT_EQ(model->pairingProblem(), std::string(RemoteApprovalModel::kKeyringSilentProblem));
  EXPECT_TRUE(model->devices().empty());
  EXPECT_FALSE(model->shownDeviceID());

  // The worker is free again: the next pairing reaches the keyring and ends the same way.
  ASSERT_TRUE(model->addDevice(RemotePlatform::android, RemoteTransportKind::relay));
  ASSERT_TRUE(
      testing::processEventsUntil([&] { return model->pairingProblem().has_value(); }, 15s));
  EXPECT_FALSE(model->isWaitingForKeyring());
  EXPECT_EQ(model->pairingProblem(), std::string(RemoteApprovalModel::kKeyringSilentProblem));
}

// The program itself: its start reads the paired phones from the keyring, which holds its
// answer; hooks are served and a permission request is parked meanwhile, and SIGTERM ends it.
TEST_F(HeldKeyringTest, TheProgramServesHooksWhileTheKeyringHoldsItsAnswer) {
  testing::TempDir home;
  const std::map<std::string, std::optional<std::string>> environment = {
      {"HOME", home.str()},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"QT_QPA_PLATFORM", "offscreen"}};
  const auto socket = home.path() / ".local/share/dev.zembrol.Zembrol/run/zembrol.sock";
  ChildProcess app(ZEMBROL_APP, {}, environment);
  ASSERT_TRUE(m_keyring.waitForError("held", 15s)) << "the program never asked the keyring";
  ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(socket); }, 15s))
      << "the program never opened its socket";

  const auto event =
      testing::runProcess(ZEMBROL_HOOK_HELPER, {"--provider", "claude"},
                          R"({"hook_event_name":"SessionStart","session_id":"s1"})", environment);
  EXPECT_FALSE(event.timedOut);
  EXPECT_TRUE(event.exited && event.exitStatus == 0) << event.err;

  ChildProcess parked(ZEMBROL_HOOK_HELPER, {"--provider", "claude"}, environment);
  parked.setInput(
      R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash","tool_use_id":"toolu_1","tool_input":{"command":"ls"}})");
  parked.flushInput();
  EXPECT_TRUE(app.waitForError("zembrol.broker request pending id=claude:toolu_1", 15s));

  app.kill(SIGTERM);
  const auto result = app.wait(15s);
  EXPECT_FALSE(result.timedOut) << "stopping waited for the keyring";
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  EXPECT_TRUE(parked.wait(15s).exited);
}

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  zembrol::g_self = argv[0];
  if (argc > 1 && std::strcmp(argv[1], "--hold-secret-service") == 0) {
    return zembrol::holdSecretService();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
