#pragma once
// What the setup window's and the guide's tests share: the real integration manager in a
// temporary HOME with the real hook helper beside a pretend program folder, a manual clock and
// scheduler, and fakes of what Linux has no place for in a test (the install checks, the
// touchpad access, the login item, the notification service, the desktop).

#include <map>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/zembrol_settings.h"
#include "connectors/codex_rollout_file_observer.h"
#include "connectors/opencode_server_bridge.h"
#include "hud/input_monitoring_access.h"
#include "integration/agent_integration_manager.h"
#include "platform/autostart_login_item.h"
#include "remote/remote_approval_model.h"
#include "support/http_test_server.h"
#include "support/in_memory_user_defaults.h"
#include "support/manual_scheduler.h"
#include "support/recording_workspace.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "windows/setup_environment.h"

namespace zembrol::testing {

namespace fs = std::filesystem;

class FakeLoginItem final : public LoginItem {
 public:
  bool on = false;
  std::optional<std::string> failure;  // the next changes fail with this
  std::vector<bool> requests;
  bool enabled() const override { return on; }
  std::optional<std::string> setEnabled(bool value) override {
    requests.push_back(value);
    if (failure) return failure;
    on = value;
    return std::nullopt;
  }
};

class FakeNotificationAuthorization final : public NotificationAuthorization {
 public:
  NotificationStatus status = NotificationStatus::notDetermined;
  bool answering = true;  // false: reads wait until answerReads()
  int requests = 0;
  std::vector<std::function<void(NotificationStatus)>> waiting;
  // Told of each request as it happens: what the settings held at that moment, for example.
  std::function<void()> onRequest;

  void readStatus(std::function<void(NotificationStatus)> done) override {
    if (answering) {
      done(status);
    } else {
      waiting.push_back(std::move(done));
    }
  }
  void requestAuthorization(std::function<void()> done) override {
    ++requests;
    if (onRequest) onRequest();
    done();
  }
  void answerReads() {
    auto pending = std::move(waiting);
    waiting.clear();
    for (auto& done : pending) done(status);
  }
};

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The one button of `dialog` with this text.
inline QPushButton* dialogButton(QMessageBox* dialog, const QString& text) {
  if (!dialog) return nullptr;
  for (QAbstractButton* button : dialog->buttons()) {
    if (button->text() == text) return qobject_cast<QPushButton*>(button);
  }
  return nullptr;
}

// OpenCode's server on 127.0.0.1 as far as the setup page depends on it: one session in
// `directory`, just updated, and that directory's lists of requests, empty or, while
// `tooLong`, longer than is read. Other routes are not found.
class OpenCodeListServer {
 public:
  OpenCodeListServer(std::string directory, Date updated)
      : m_directory(std::move(directory)),
        m_updated(std::chrono::duration_cast<std::chrono::milliseconds>(updated.time_since_epoch())
                      .count()),
        m_http("opencode list server",
               [this](const HttpRequest& request) { return answer(request); }) {}

  std::atomic<bool> tooLong{true};

  // Bridges that find this server alone, dating its sessions by `clock`.
  OpenCodeBridge::Factory bridgeFactory(const Clock& clock, const std::string& home) const {
    OpenCodeServerBridge::Options options;
    options.homeDirectory = home;
    options.clock = &clock;
    options.period = std::chrono::milliseconds(50);  // a failing list's pauses stay short
    const int port = m_http.port();
    options.scanPorts = [port](const CancellationToken&) {
      return std::optional(std::vector<tcplisteners::Listener>{
          {::getpid(), "opencode", ::getuid(), ::getuid(), 3, 1, false, "127.0.0.1", port}});
    };
    return OpenCodeServerBridge::factory(std::move(options));
  }
  // Requests for a list of requests so far.
  std::size_t listsAsked() const {
    std::size_t count = 0;
    for (const HttpRequest& request : m_http.requests()) {
      if (request.path() == "/api/permission/request" || request.path() == "/permission") ++count;
    }
    return count;
  }

 private:
  HttpResponse answer(const HttpRequest& request) {
    const std::string path = request.path();
    if (path == "/api/session") {
      const nlohmann::json session = {{"id", "ses_1"},
                                      {"location", {{"directory", m_directory}}},
                                      {"time", {{"created", m_updated}, {"updated", m_updated}}}};
      return {200,
              "application/json",
              {},
              nlohmann::json{{"data", nlohmann::json::array({session})}}.dump()};
    }
    const bool list = path == "/api/permission/request" || path == "/permission";
    if (list && tooLong) {
      return {200,
              "application/json",
              {},
              std::string(OpenCodeServerBridge::kMaximumListBytes + 1, ' ')};
    }
    if (path == "/api/permission/request") return {200, "application/json", {}, R"({"data":[]})"};
    if (path == "/permission") return {200, "application/json", {}, "[]"};
    return {404, "application/json", {}, "{}"};
  }

  const std::string m_directory;
  const std::int64_t m_updated;
  HttpTestServer m_http;  // last: its threads read everything above
};

class SetupFixture : public ::testing::Test {
 protected:
  SetupFixture() : scheduler(clock) {
    fs::create_directories(appDir);
    fs::copy_file(ZEMBROL_HOOK_HELPER, appDir / "ZembrolHookHelper");
    fs::permissions(appDir / "ZembrolHookHelper", fs::perms::owner_all);
    devices.setDevices({});
  }
  ~SetupFixture() override {
    if (m_manager) m_manager->stop();
    scheduler.runPending();
  }

  AgentIntegrationManager& manager() {
    if (!m_manager) {
      AgentIntegrationManager::Services s;
      s.scheduler = &scheduler;
      s.clock = &clock;
      s.broker.applicationSupportDirectory = (home.path() / ".local/share").string();
      s.agentSearch.home = home.str();
      s.agentSearch.systemDirectories = {};
      s.loginShell.shell = "/bin/true";
      s.loginShell.environment["PATH"] = sessionPath.string();
      s.homeDirectory = home.str();
      s.workspace = &workspace;
      s.defaults = &defaults;
      if (openCodeBridgeFactory) {
        // Session watching runs while the Codex file observer does: the real one, over an
        // empty folder.
        s.rolloutObserverFactory = CodexRolloutFileObserver::factory();
        s.openCodeBridgeFactory = openCodeBridgeFactory;
      }
      m_manager = std::make_unique<AgentIntegrationManager>(std::move(s));
      m_manager->setApplicationDirectory(appDir.string());
    }
    return *m_manager;
  }

  SetupEnvironment environment() {
    SetupEnvironment e;
    e.scheduler = &scheduler;
    e.clock = &clock;
    e.workspace = &workspace;
    e.inputMonitoring = &inputMonitoring;
    e.loginItem = &loginItem;
    e.notifications = &notifications;
    e.detection = {[this] { return claudeInstalled; }, [this] { return codexInstalled; },
                   [this] { return openCodeInstalled; }};
    // As the shell does: what an earlier run heard counts too.
    e.lastHookEvent = [this](AgentProvider agent) -> std::optional<Date> {
      if (const auto it = heardBefore.find(agent); it != heardBefore.end()) return it->second;
      return manager().lastHookEventDate(agent);
    };
    e.relaunch = [this] { ++relaunches; };
    e.openNotificationSettings = [this] { ++notificationSettingsOpened; };
    return e;
  }

  fs::path claudeSettings() const { return home.path() / ".claude/settings.json"; }
  fs::path codexHooks() const { return home.path() / ".codex/hooks.json"; }
  fs::path openCodeConfig() const { return home.path() / ".config/opencode/opencode.json"; }

  // Runs what the manager posted (file reads, the helper's answer) until `done`.
  bool serveUntil(const std::function<bool()>& done) {
    return waitUntil(
        [&] {
          QApplication::processEvents();
          scheduler.runPending();
          return done();
        },
        std::chrono::seconds(20));
  }

  TempDir home;
  fs::path appDir = home.path() / "app";
  ManualClock clock;
  ManualScheduler scheduler;
  InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors, [this] { ++settingsChanges; }};
  int settingsChanges = 0;
  RecordingWorkspace workspace;
  bool accessGranted = false;
  InputMonitoringAccess inputMonitoring{
      defaults, {[this] { return accessGranted; }, [this] { ++accessPrompts; }, [] {}}};
  int accessPrompts = 0;
  FakeLoginItem loginItem;
  FakeNotificationAuthorization notifications;
  InMemorySecretStore secrets;
  RemoteApprovalModel devices{RemoteDeviceStorage::over(secrets), scheduler, clock};
  bool claudeInstalled = false;
  bool codexInstalled = false;
  bool openCodeInstalled = false;
  // The PATH the application was started with, the only one its (silent) login shell leaves.
  fs::path sessionPath = home.path() / "session-bin";
  int relaunches = 0;
  // Set before the manager is made: the OpenCode bridge that session watching runs.
  OpenCodeBridge::Factory openCodeBridgeFactory;
  // Each agent's last hook event as an earlier run remembered it.
  std::map<AgentProvider, Date> heardBefore;
  int notificationSettingsOpened = 0;

 private:
  std::unique_ptr<AgentIntegrationManager> m_manager;
};

}  // namespace zembrol::testing
