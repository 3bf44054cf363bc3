// Zembrol: sits beside the AI coding agents and answers their hook requests.

#include <QApplication>
#include <QLoggingCategory>

#include "app/hook_endpoint.h"
#include "platform/unix_signals.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Zembrol");
  QApplication::setOrganizationDomain("zembrol.dev");
  QApplication::setQuitOnLastWindowClosed(false);
  QLoggingCategory::setFilterRules("dev.zembrol.*.info=true");

  zembrol::TerminationSignals termination;
  QObject::connect(&termination, &zembrol::TerminationSignals::terminationRequested, &app,
                   [] { QCoreApplication::quit(); });

  zembrol::HookEndpoint endpoint;
  // A broker that cannot start leaves the application running, degraded: the status says why.
  endpoint.start();

  const int status = QApplication::exec();
  endpoint.stop();
  return status;
}
