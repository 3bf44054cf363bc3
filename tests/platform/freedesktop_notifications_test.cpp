// Runs under dbus-run-session: a private session bus of its own.
#include "platform/freedesktop_notifications.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <optional>

#include "activity/completion_notifier.h"
#include "support/fake_notification_server.h"

namespace zembrol {
namespace {

using testing::FakeNotificationServer;
using testing::processEventsUntil;

// The application's pairing: the notifier's banners go to the desktop's service.
CompletionNotifier::Poster posterOver(FreedesktopNotifications& notifications,
                                      std::vector<bool>& outcomes) {
  // Both arguments are captured by reference, so they must outlive the notifier that holds this
  // poster. Each post adds one outcome when its callback runs, which lets a test count finished
  // posts.
  return [&](const CompletionNotifier::Banner& banner) {
    notifications.post({banner.title, banner.body, banner.threadIdentifier, banner.sound},
                       [&](bool posted) { outcomes.push_back(posted); });
  };
}

TEST(FreedesktopNotificationsTest, AFinishedTurnBecomesOneNotifyCall) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.registered()) << "run under dbus-run-session";
  FreedesktopNotifications notifications;
  std::vector<bool> outcomes;
  CompletionNotifier notifier(posterOver(notifications, outcomes));

  // The 247 seconds are 4 * 60 + 7, hence "4m 07s" in the body, after the name and a middle dot.
  notifier.notify({AgentProvider::openCode, "s", "api", 247});
  // The answer comes through the event loop, so the recorded calls are read only after the
  // callback has run.
  ASSERT_TRUE(processEventsUntil([&] { return outcomes.size() == 1; }));
  EXPECT_EQ(outcomes, std::vector<bool>{true});
  const auto calls = server.notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].appName, "Zembrol");
  EXPECT_EQ(calls[0].summary, "OpenCode finished");
  EXPECT_EQ(calls[0].body, QString::fromUtf8("api \u00B7 4m 07s"));
  // In the notification protocol -1 leaves the display time to the server.
  EXPECT_EQ(calls[0].timeout, -1);
  EXPECT_EQ(calls[0].hints, (QVariantMap{{"x-zembrol-thread", QString("openCode")},
                                         {"sound-name", QString("complete")}}));
}

TEST(FreedesktopNotificationsTest, WithoutSoundTheServerIsAskedToStayQuiet) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.registered());
  FreedesktopNotifications notifications;
  std::vector<bool> outcomes;
  CompletionNotifier notifier(posterOver(notifications, outcomes));
  // With sound off, the suppress-sound hint replaces sound-name; the two are not sent together.
  notifier.soundEnabled = [] { return false; };

  // Without a name the body is the duration alone, with no separator. 3725 seconds are 1 h 2 min 5
  // s, and from an hour up the seconds are left out.
  notifier.notify({AgentProvider::codex, "t", std::nullopt, 3725});
  ASSERT_TRUE(processEventsUntil([&] { return outcomes.size() == 1; }));
  const auto calls = server.notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Codex finished");
  EXPECT_EQ(calls[0].body, "1h 02m");
  EXPECT_EQ(calls[0].hints,
            (QVariantMap{{"x-zembrol-thread", QString("codex")}, {"suppress-sound", true}}));
}

// No fake server is created here, so nothing on the private bus owns the service's name and the
// post must report false.
TEST(FreedesktopNotificationsTest, WithoutAServiceThePostEndsQuietly) {
  FreedesktopNotifications notifications;
  std::optional<bool> posted;
  notifications.post({"Codex finished", "1m 00s", "codex", true}, [&](bool ok) { posted = ok; });
  EXPECT_FALSE(posted.has_value());  // returned before the bus answered
  ASSERT_TRUE(processEventsUntil([&] { return posted.has_value(); }));
  EXPECT_FALSE(*posted);

  // Nor does a connection that never reached a bus hold anything up.
  FreedesktopNotifications nowhere(QStringLiteral("zembrol-no-such-connection"));
  // Cleared so that the false from the first post cannot pass for the second one's answer.
  posted.reset();
  nowhere.post({"Codex finished", "1m 00s", "codex", true}, [&](bool ok) { posted = ok; });
  // No events are processed in between: without a connection the callback runs before post
  // returns, unlike the case above.
  EXPECT_EQ(posted, false);
}

TEST(FreedesktopNotificationsTest, TheServiceCountsOnlyWhileItHasAnOwnerOnTheBus) {
  FreedesktopNotifications notifications;
  // Asks afresh on each call and waits for the answer. If none comes, the expectation fails and
  // false is returned in place of reading an empty optional.
  const auto check = [&] {
    std::optional<bool> answer;
    notifications.checkService([&](bool onBus) { answer = onBus; });
    EXPECT_TRUE(processEventsUntil([&] { return answer.has_value(); }));
    return answer.value_or(false);
  };
  EXPECT_FALSE(check()) << "no service yet";
  {
    // The inner scope ends the server's life before the last check, which shows that an earlier
    // yes is not remembered.
    FakeNotificationServer server;
    ASSERT_TRUE(server.registered());
    EXPECT_TRUE(check());
  }
  EXPECT_FALSE(check()) << "the service has gone";
}

}  // namespace
}  // namespace zembrol

// Qt needs an application object before D-Bus replies can be delivered through the event loop, so
// this program has its own main and keeps the object alive for the whole run.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
