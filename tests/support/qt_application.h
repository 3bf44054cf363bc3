#pragma once
// The one QApplication of a widget test program, made on first use (offscreen unless the test
// runs in the X session).

#include <QApplication>

namespace zembrol::testing {

inline QApplication& qtApplication() {
  // A test program whose main() made the application uses that one.
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "zembrol-tests";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

}  // namespace zembrol::testing
