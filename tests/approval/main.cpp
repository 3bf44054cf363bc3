// The card tests run offscreen at device pixel ratio 1, with the agents' button words read
// from an empty private configuration folder.
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "model/agent_action_wording.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  zembrol::testing::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
  zembrol::AgentActionWording::setEnvironment({});
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
