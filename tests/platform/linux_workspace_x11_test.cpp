// The workspace against a real X server and window manager (the shared test X session):
// windows of other processes are brought forward through the window manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

#include <QImage>

#include "integration/agent_integration_manager.h"
#include "model/host_app_resolver.h"
#include "platform/linux_workspace.h"
#include "support/child_process.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"
#include "workspace_test_support.h"

namespace zembrol {
namespace {

using testing::ChildProcess;
using ::testing::Contains;
using testing::copyTestWindowAs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::readWholeFile;
using testing::recordedArguments;
using testing::TempDir;
using testing::waitUntil;
using testing::writeFile;
using testing::writeRecorder;

constexpr auto kPatience = std::chrono::seconds(20);

// A connection of the test's own, to look at what the window manager did.
class Display {
 public:
  Display() : m_connection(xcb_connect(nullptr, &m_screen)) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < m_screen; ++i) xcb_screen_next(&screens);
    m_root = screens.data;
  }
  ~Display() { xcb_disconnect(m_connection); }
  bool ok() const { return !xcb_connection_has_error(m_connection); }

  xcb_window_t activeWindow() {
    return windows("_NET_ACTIVE_WINDOW").value_or(std::vector<xcb_window_t>{0}).at(0);
  }
  // Bottom to top.
  std::vector<xcb_window_t> stacking() {
    return windows("_NET_CLIENT_LIST_STACKING").value_or(std::vector<xcb_window_t>{});
  }

  // Asks the window manager, as a pager would, to activate a window.
  void activate(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;
    xcb_send_event(m_connection, 0, m_root->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(m_connection);
  }

  // The whole screen as a PNG.
  bool screenshot(const std::filesystem::path& path) {
    const auto cookie = xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root->root, 0, 0,
                                      m_root->width_in_pixels, m_root->height_in_pixels, ~0u);
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(m_connection, cookie, nullptr), &std::free);
    if (!image || image->depth != 24) return false;
    const QImage shot(xcb_get_image_data(image.get()), m_root->width_in_pixels,
                      m_root->height_in_pixels, QImage::Format_RGB32);
    std::filesystem::create_directories(path.parent_path());
    return shot.copy().save(QString::fromStdString(path.string()), "PNG");
  }

 private:
  int m_screen = 0;
  xcb_connection_t* m_connection;
  xcb_screen_t* m_root = nullptr;

  xcb_atom_t atom(std::string_view name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            m_connection,
            xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(name.size()), name.data()),
            nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  std::optional<std::vector<xcb_window_t>> windows(std::string_view property) {
    const auto cookie =
        xcb_get_property(m_connection, 0, m_root->root, atom(property), XCB_ATOM_WINDOW, 0, 4096);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(m_connection, cookie, nullptr), &std::free);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
      return std::nullopt;
    const auto* values = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    return std::vector<xcb_window_t>(values,
                                     values + xcb_get_property_value_length(reply.get()) / 4);
  }
};

// A test window in a process of its own; its id once it is mapped.
struct TestWindow {
  std::unique_ptr<ChildProcess> process;
  xcb_window_t id = 0;
};

class LinuxWorkspaceX11Test : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path applications = dir.path() / "applications";
  Display display;
  LinuxWorkspace workspace{{LinuxWorkspace::Session::x11, {applications.string()}}};
  int started = 0;

  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run through scripts/x-session.sh (ctest does)";
    ASSERT_TRUE(display.ok());
  }

  TestWindow start(const std::string& program, std::vector<std::string> arguments) {
    const auto idFile = dir.path() / ("window-" + std::to_string(++started));
    arguments.insert(arguments.end(), {"--id-file", idFile.string()});
    TestWindow window;
    window.process = std::make_unique<ChildProcess>(program, arguments);
    const bool up = waitUntil([&] { return std::filesystem::exists(idFile); }, kPatience);
    EXPECT_TRUE(up) << program;
    if (up) window.id = static_cast<xcb_window_t>(std::stoul(readWholeFile(idFile), nullptr, 16));
    return window;
  }

  // Puts the other window in front, as the user working elsewhere would.
  void focusElsewhere(const TestWindow& other) {
    display.activate(other.id);
    ASSERT_TRUE(waitUntil([&] { return display.activeWindow() == other.id; }, kPatience));
  }

  // Active, and above the window that was in front (docks such as the tray stay above both).
  void expectFrontmost(const TestWindow& window, const TestWindow& before,
                       const std::string& screenshotName) {
    EXPECT_TRUE(waitUntil([&] { return display.activeWindow() == window.id; }, kPatience))
        << std::hex << "active 0x" << display.activeWindow() << ", wanted 0x" << window.id;
    const auto stack = display.stacking();
    const auto position = [&](xcb_window_t id) {
      return std::find(stack.begin(), stack.end(), id) - stack.begin();
    };
    ASSERT_LT(position(window.id), static_cast<long>(stack.size()));
    EXPECT_GT(position(window.id), position(before.id)) << "not raised above the other window";
    EXPECT_TRUE(
        display.screenshot(std::filesystem::path(ZEMBROL_TEST_ARTIFACTS_DIR) / screenshotName));
  }
};

TEST_F(LinuxWorkspaceX11Test, TheHostAppsWindowComesToTheFront) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;  // of the host app's window
  };
  // With _NET_WM_PID, from the instance's process (which keeps a helper child); without it,
  // by WM_CLASS.
  const Case cases[] = {{"by-pid", {"--fork"}}, {"by-class", {"--no-pid"}}};
  const std::string wezterm = copyTestWindowAs(dir.path() / "bin", "wezterm-gui");
  const std::string plain = copyTestWindowAs(dir.path() / "bin", "zembrol-test-window");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = {"--at", "80,80", "--color", "cc3333"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    TestWindow host = start(wezterm, flags);
    TestWindow other = start(plain, {"--at", "240,180", "--color", "3366cc"});
    ASSERT_TRUE(host.id && other.id);
    focusElsewhere(other);
    // The first running instance of the app is this test's.
    const auto running = workspace.runningApplications();
    const auto first = std::find_if(
        running.begin(), running.end(),
        [](const RunningApplication& app) { return app.bundleID == "org.wezfurlong.wezterm"; });
    ASSERT_NE(first, running.end());
    ASSERT_EQ(first->processID, host.process->pid());

    EXPECT_TRUE(activateHostApp(workspace, "org.wezfurlong.wezterm"));

    expectFrontmost(host, other, "workspace-activate-" + c.name + ".png");
  }
}

// What the running program does for "open in agent": the manager, given this workspace, brings
// the request's host app forward, for a request from OpenCode's server and for one seen in a
// Codex session alike.
TEST_F(LinuxWorkspaceX11Test, OpenInAgentBringsTheRequestsHostAppForward) {
  testing::ManualClock clock;
  testing::ManualScheduler scheduler(clock);
  AgentIntegrationManager::Services services;
  services.scheduler = &scheduler;
  services.clock = &clock;
  services.workspace = &workspace;
  services.homeDirectory = dir.str();
  AgentIntegrationManager manager(std::move(services));

  const std::string wezterm = copyTestWindowAs(dir.path() / "bin", "wezterm-gui");
  const std::string plain = copyTestWindowAs(dir.path() / "bin", "zembrol-test-window");
  TestWindow host = start(wezterm, {"--at", "80,80", "--color", "cc3333"});
  TestWindow other = start(plain, {"--at", "240,180", "--color", "3366cc"});
  ASSERT_TRUE(host.id && other.id);
  for (const auto& [id, origin] :
       {std::pair{"opencode:perm-1", AgentRequestOrigin::openCodeServer},
        std::pair{"codex-observed:call-1", AgentRequestOrigin::codexObserved}}) {
    SCOPED_TRACE(id);
    focusElsewhere(other);
    NormalizedAgentRequest request;
    request.id = id;
    request.providerRequestID = "x";
    request.sessionID = "session-1";
    request.origin = origin;
    request.title = "Permission request";
    request.createdAt = clock.now();
    request.availableDecisions = {AgentDecision::deny(), AgentDecision::openInAgent()};
    request.hostApp = HostApp{"WezTerm", "org.wezfurlong.wezterm"};
    manager.store().upsert(request);

    manager.submit(AgentDecision::openInAgent(), id);
    scheduler.runPending();

    expectFrontmost(host, other,
                    std::string("open-in-agent-") +
                        (origin == AgentRequestOrigin::openCodeServer ? "opencode" : "codex") +
                        ".png");
  }
  manager.stop();
  scheduler.runPending();
}

TEST_F(LinuxWorkspaceX11Test, AnAppRunningWithoutAWindowIsStartedInstead) {
  const std::string plain = copyTestWindowAs(dir.path() / "bin", "zembrol-test-window");
  const std::string recorder = writeRecorder(dir.path() / "bin" / "wezterm");
  writeFile(
      applications / "org.wezfurlong.wezterm.desktop",
      "[Desktop Entry]\nType=Application\nExec=" + recorder + " start --always-new-process\n");
  TestWindow windowless =
      start(copyTestWindowAs(dir.path() / "bin", "wezterm-gui"), {"--no-window"});
  TestWindow other = start(plain, {"--at", "240,180"});
  ASSERT_TRUE(other.id);
  focusElsewhere(other);

  workspace.activate({"org.wezfurlong.wezterm", windowless.process->pid()});

  EXPECT_THAT(recordedArguments(recorder), ElementsAre("start", "--always-new-process"));
  EXPECT_EQ(display.activeWindow(), other.id);
}

TEST_F(LinuxWorkspaceX11Test, AnUnknownIdentifierDoesNothingAndIsReported) {
  TestWindow other = start(copyTestWindowAs(dir.path() / "bin", "zembrol-test-window"), {});
  ASSERT_TRUE(other.id);
  focusElsewhere(other);
  LogCapture log;

  EXPECT_FALSE(activateHostApp(workspace, "com.example.NotInstalled"));

  // Nothing was asked of the window manager, so nothing can still be on its way.
  EXPECT_EQ(display.activeWindow(), other.id);
  EXPECT_THAT(log.lines(),
              Contains(HasSubstr("neither running nor installed id=com.example.NotInstalled")));
  EXPECT_TRUE(display.screenshot(std::filesystem::path(ZEMBROL_TEST_ARTIFACTS_DIR) /
                                 "workspace-unknown-identifier.png"));
}

// Everything that is not a desktop entry goes to the desktop's URL handler; a fake xdg-open
// first on the search path stands in for it, so nothing real opens.
// (Under the X session: the off-screen platform has no URL handler to call.)
class UrlHandlerTest : public ::testing::Test {
 protected:
  TempDir dir;
  LinuxWorkspace workspace{{LinuxWorkspace::Session::x11, {}}};

  // Qt looks the handler up once per process: one fake for the whole suite.
  static void SetUpTestSuite() {
    s_bin = new TempDir;
    writeRecorder(s_bin->path() / "xdg-open");
    s_path = std::getenv("PATH");
    setenv("PATH", (s_bin->str() + ":" + s_path).c_str(), 1);
  }
  static void TearDownTestSuite() {
    setenv("PATH", s_path.c_str(), 1);
    delete s_bin;
  }
  void SetUp() override { std::filesystem::remove(handler() + ".out"); }
  static std::string handler() { return (s_bin->path() / "xdg-open").string(); }

 private:
  static inline TempDir* s_bin = nullptr;
  static inline std::string s_path;
};

TEST_F(UrlHandlerTest, OpensAWebAddressWithTheUrlHandler) {
  LogCapture log;
  // Not URLs at all: refused before anything is started.
  workspace.openApplication("no scheme here");
  workspace.openApplication("");

  workspace.openApplication("https://127.0.0.1:9/settings?tab=agents");

  EXPECT_THAT(recordedArguments(handler()), ElementsAre("https://127.0.0.1:9/settings?tab=agents"));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("refused url=no scheme here")));
}

TEST_F(UrlHandlerTest, OpensAnotherLocalFileAsADocument) {
  writeFile(dir.path() / "notes.txt", "x");

  workspace.openApplication((dir.path() / "notes.txt").string());

  EXPECT_THAT(recordedArguments(handler()),
              ElementsAre("file://" + (dir.path() / "notes.txt").string()));
}

}  // namespace
}  // namespace zembrol
