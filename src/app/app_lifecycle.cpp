#include "app/app_lifecycle.h"

#include <QApplication>
#include <QLocale>
#include <QTimer>

#include "integration/agent_integration_manager.h"
#include "model/agent_action_wording.h"
#include "model/user_defaults.h"
#include "platform/qt_log_sink.h"
#include "platform/qt_scheduler.h"

namespace zembrol {

AppLifecycle::AppLifecycle(QObject* parent) : QObject(parent), m_scheduler(new QtScheduler(this)) {
  installQtLogSink();
  // The agents' button words follow the languages the user prefers.
  AgentActionWording::setEnvironment({[] {
    std::vector<std::string> languages;
    for (const QString& language : QLocale().uiLanguages()) languages.push_back(language.toStdString());
    return languages;
  }});
  // The application's one store of defaults; without a home folder, memory only.
  m_defaults = std::make_unique<JsonFileUserDefaults>(defaultUserDefaultsPath().value_or(""));
  AgentIntegrationManager::Services services;
  services.scheduler = m_scheduler;
  services.defaults = m_defaults.get();
  services.playAlertSound = [] { QApplication::beep(); };
  m_integrations = std::make_unique<AgentIntegrationManager>(std::move(services));
}

AppLifecycle::~AppLifecycle() = default;

void AppLifecycle::start() {
  // The per-user helper copy first (when it exists), then hooks that point at a moved helper.
  m_integrations->refreshInstalledHelper();
  m_integrations->repairInstalledHooks();
  m_integrations->startBroker();
  // No window shows the status yet: say it where the user started the app.
  const auto& status = m_integrations->claudeStatus();
  if (status.kind() == IntegrationConnectionStatus::Kind::degraded && status.text()) {
    qWarning("%s", status.text()->c_str());
  }
}

void AppLifecycle::terminate() {
  m_integrations->stop();
  // The manager releases parked requests in a task of its own; quit after it has run.
  QTimer::singleShot(0, this, [] { QApplication::quit(); });
}

}  // namespace zembrol
