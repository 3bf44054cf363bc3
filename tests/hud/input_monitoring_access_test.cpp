/*
 * Checks how the application asks for access to input devices, how it restarts itself, and how it
 * probes for readable event nodes. The access object gets its permission check, prompt and help
 * page as callbacks, so the tests count calls instead of touching the system. What must outlast
 * one run lives in the user defaults, which the fixture shares between the access objects it
 * makes.
 */
#include "hud/input_monitoring_access.h"

#include <gtest/gtest.h>

#include "support/files_and_processes.h"
#include "support/in_memory_user_defaults.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

class InputMonitoringAccessTest : public ::testing::Test {
 protected:
  // One run of the application over the same defaults.
  InputMonitoringAccess run() {
    // The callbacks capture the fixture, so permission is read when asked for and a test can
    // change it under a living object. Such an object must not outlive the fixture.
    return InputMonitoringAccess(
        defaults, {[this] { return permission; }, [this] { ++prompts; }, [this] { ++helpPages; }});
  }
  testing::InMemoryUserDefaults defaults;
  bool permission = false;
  int prompts = 0;
  int helpPages = 0;
};

// The first call that returns true also stores the flag, which is why a new object over the same
// defaults stays quiet.
TEST_F(InputMonitoringAccessTest, ReminderOnlyOnceWhileAccessIsMissing) {
  EXPECT_TRUE(run().shouldShowReminder());
  EXPECT_FALSE(run().shouldShowReminder());
  auto access = run();
  EXPECT_FALSE(access.shouldShowReminder());
  EXPECT_TRUE(defaults.boolForKey("inputMonitoring.reminded"));
}

TEST_F(InputMonitoringAccessTest, NoReminderWithAccessAndTheFlagStaysAbsent) {
  permission = true;
  EXPECT_FALSE(run().shouldShowReminder());
  // An absent value is not the same as a stored false: with access granted, the check must write
  // nothing at all.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(defaults.value("inputMonitoring.reminded")));
}

TEST_F(InputMonitoringAccessTest, RequestPromptsOnceThenOpensTheHelpPage) {
  auto first = run();
  first.requestAccess();
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(helpPages, 0);
  EXPECT_TRUE(defaults.boolForKey("inputMonitoring.asked"));
  first.requestAccess();
  run().requestAccess();  // a later run
  EXPECT_EQ(prompts, 1);
  // Three requests give one prompt and two help pages, the second of them from a new object that
  // finds the asked flag stored.
  EXPECT_EQ(helpPages, 2);
}

TEST_F(InputMonitoringAccessTest, AccessAtLaunchIsASnapshot) {
  auto access = run();
  EXPECT_FALSE(access.grantedAtLaunch());
  permission = true;
  EXPECT_FALSE(access.grantedAtLaunch());
  EXPECT_TRUE(access.granted());
  EXPECT_TRUE(run().grantedAtLaunch());
}

// Stopping comes before the start in both cases. If the start fails, the old instance resumes
// instead of quitting, so one instance is left working.
TEST(InputMonitoringRelaunch, StopsFirstAndQuitsOnlyWhenTheNewInstanceStarted) {
  for (bool starts : {true, false}) {
    std::vector<std::string> steps;
    const InputMonitoringAccess::Relaunch relaunch{[&] { steps.push_back("stop"); },
                                                   [&] {
                                                     steps.push_back("start");
                                                     return starts;
                                                   },
                                                   [&] { steps.push_back("quit"); },
                                                   [&] { steps.push_back("resume"); }};
    EXPECT_EQ(InputMonitoringAccess::relaunchApplication(relaunch), starts);
    EXPECT_EQ(steps, starts ? (std::vector<std::string>{"stop", "start", "quit"})
                            : (std::vector<std::string>{"stop", "start", "resume"}));
  }
}

TEST(EvdevProbe, NeedsAReadableEventNode) {
  testing::TempDir dir;
  EXPECT_FALSE(evdevNodesReadable(dir.str()));
  EXPECT_FALSE(evdevNodesReadable((dir.path() / "missing").string()));
  // This file can be read too, so it is the name that rules it out.
  testing::writeFile(dir.path() / "mouse0", "");
  EXPECT_FALSE(evdevNodesReadable(dir.str()));
  testing::writeFile(dir.path() / "event3", "");
  EXPECT_TRUE(evdevNodesReadable(dir.str()));
}

}  // namespace
}  // namespace zembrol
