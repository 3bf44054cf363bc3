// Test entry for widget tests: one QApplication that lives in main(), so Qt's font and thread
// caches are torn down in order at exit (a function-static application outlives them, and the
// leak checker then reports Qt's own caches). Off-screen unless the caller chose a platform; the
// programs that run in the shared X session are built with ZEMBROL_QPA_PLATFORM "xcb", which
// holds whatever the caller chose.

#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
#ifdef ZEMBROL_QPA_PLATFORM
  ::setenv("QT_QPA_PLATFORM", ZEMBROL_QPA_PLATFORM, /*overwrite=*/1);
#else
  ::setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
#endif
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
