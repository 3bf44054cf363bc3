// Test entry for code that needs a GUI application object (the desktop's URL handler is one of
// its services), on the platform the test program was built for (off-screen or X11).

#include <cstdlib>

#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", ZEMBROL_QPA_PLATFORM, 1);
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
