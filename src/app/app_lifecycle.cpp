#include "app/app_lifecycle.h"

#include <QApplication>
#include <QTimer>

#include "integration/agent_integration_manager.h"
#include "platform/qt_log_sink.h"
#include "platform/qt_scheduler.h"

namespace zembrol {

AppLifecycle::AppLifecycle(QObject* parent) : QObject(parent), m_scheduler(new QtScheduler(this)) {
  installQtLogSink();
  AgentIntegrationManager::Services services;
  services.scheduler = m_scheduler;
  services.playAlertSound = [] { QApplication::beep(); };
  m_integrations = std::make_unique<AgentIntegrationManager>(std::move(services));
}

AppLifecycle::~AppLifecycle() = default;

void AppLifecycle::start() {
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
