#pragma once
// AppLifecycle: owns the application's long-lived objects and starts and stops them in order.
// For now that is the integration manager and the hook socket it serves.

#include <memory>

#include <QObject>

namespace zembrol {

class AgentIntegrationManager;
class QtScheduler;
class UserDefaults;

class AppLifecycle : public QObject {
  Q_OBJECT
 public:
  explicit AppLifecycle(QObject* parent = nullptr);
  ~AppLifecycle() override;

  void start();
  // Stops the integrations, then quits the event loop once parked hook requests are released.
  void terminate();

  AgentIntegrationManager& integrations() { return *m_integrations; }

 private:
  QtScheduler* m_scheduler;
  std::unique_ptr<UserDefaults> m_defaults;
  std::unique_ptr<AgentIntegrationManager> m_integrations;
};

}  // namespace zembrol
