// The Zembrol program on the shared headless Wayland desktop (weston): with XWayland there
// (DISPLAY set) its windows go through X, and without it the program still starts, serves a
// hook and logs why it shows no panels.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

struct Case {
  const char* what;
  bool withXWayland;
  const char* logSays;
};

// A Claude Code permission request as the helper hands it on, asking for the broker's receipt.
std::string permissionRequest() {
  std::string text = testing::envelopeText(
      "request", "wayland-request",
      R"({"hook_event_name":"PermissionRequest","session_id":"wayland","cwd":"/tmp",)"
      R"("tool_name":"Bash","tool_input":{"command":"ls"},"zembrol_provider":"claude",)"
      R"("zembrol_pid":1})");
  return text.insert(text.rfind('}'), R"(,"acknowledge":true)");
}

TEST(WaylandAppTest, TheProgramServesHooksWithAndWithoutXWayland) {
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "runs on the shared Wayland desktop";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "with its XWayland";
  const Case cases[] = {
      {"with XWayland", true,
       "zembrol.display Wayland session with XWayland: the windows go through X (Qt xcb)"},
      {"without XWayland", false,
       "zembrol.display no panels: a Wayland client cannot place its windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir home;
    const auto socket = home.path() / ".local/share/dev.zembrol.Zembrol/run/zembrol.sock";
    ChildProcess app(
        ZEMBROL_APP, {},
        {{"HOME", home.str()},
         {"XDG_DATA_HOME", std::nullopt},
         {"XDG_CONFIG_HOME", std::nullopt},
         {"QT_QPA_PLATFORM", std::nullopt},
         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
         {"DISPLAY",
          c.withXWayland ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt}});
    EXPECT_TRUE(app.waitForError(c.logSays, 20s)) << "the log does not say: " << c.logSays;
    // The socket's file comes with its bind, a moment before the broker listens on it.
    std::unique_ptr<testing::UnixClient> client;
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          client = std::make_unique<testing::UnixClient>(socket.string());
          return client->connected();
        },
        20s));
    ASSERT_TRUE(client->send(permissionRequest()));
    const auto receipt = client->readLine(10000);
    ASSERT_TRUE(receipt) << "no receipt for the hook";
    EXPECT_NE(receipt->find(R"("pending":true)"), std::string::npos) << *receipt;

    if (c.withXWayland) {
      // The welcome guide of a first run is an X window of the program's.
      const auto windows = [&] {
        return testing::runProcess("/usr/bin/xdotool",
                                   {"search", "--onlyvisible", "--pid", std::to_string(app.pid())},
                                   "")
            .out;
      };
      EXPECT_TRUE(testing::waitUntil([&] { return !windows().empty(); }, 20s))
          << "no window of the program's on XWayland";
    }
    client->close();
    app.kill(SIGTERM);
    const auto result = app.wait(20s);
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  }
}

}  // namespace
}  // namespace zembrol
