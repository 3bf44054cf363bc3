// The whole application and the real Claude Code in the shared X session (and, for the first
// test, under XWayland on the headless Wayland desktop): `claude -p` asks to
// run its Bash tool, the request's card opens in the top-right corner of the screen, and a
// real click on one of its buttons answers the agent.

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <sstream>

#include "app/agent_services.h"
#include "app/app_lifecycle.h"
#include "app/app_lifecycle_test_api.h"
#include "app/quiet_desktop.h"
#include "app/sound_player.h"
#include "approval/agent_approval_card.h"
#include "approval/approval_popup_coordinator.h"
#include "approval/display_preferences.h"
#include "approval/popup_panels.h"
#include "claude_code_harness.h"
#include "hud/hud_panel.h"
#include "model/agent_colors.h"
#include "platform/qt_scheduler.h"
#include "platform/screens.h"
#include "support/in_memory_user_defaults.h"
#include "support/scoped_environment.h"
#include "support/wait_until.h"
#include "support/x_pointer.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::ClaudeCodeSandbox;
using testing::FakeAnthropicServer;
using testing::ProcessResult;

// The first element is the program and the rest its arguments, so the vector must not be empty. A
// failed command shows up just as missing output, since the exit status is dropped.
std::string run(const std::vector<std::string>& command) {
  return testing::runProcess(command[0], {command.begin() + 1, command.end()}, "").out;
}

class SilentPlayer final : public SoundPlayer {
 public:
  bool play(const std::filesystem::path&) override { return true; }
};

// The "Absolute upper-left" corner and size of a window, as the X server has it.
std::map<std::string, int> windowInfo(WId window) {
  std::map<std::string, int> values;
  std::istringstream lines(run({"/usr/bin/xwininfo", "-id", std::to_string(window)}));
  for (std::string line; std::getline(lines, line);) {
    // A line such as "  Width: 340" gives the key "Width" and the value 340: the key loses its
    // indent, and atoi skips the space after the colon. A value that is not a number becomes 0.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    values[key] = std::atoi(line.c_str() + colon + 1);
  }
  return values;
}

// Runs the application on the test's thread and the agent on another. A test calls startClaude,
// then waitForCornerCard, which also sets the m_card that button and expectInTheCorner depend on,
// and ends with waitForClaude.
class ClaudeCodePopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion leaves SetUp here, but TearDown still runs, which is why it
    // checks m_app and m_claude first.
    if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
    const auto& install = testing::installClaudeCode();
    ASSERT_TRUE(install.claude) << install.failure;
    m_home.emplace("HOME", m_sandbox.home().string());
    m_dataHome.emplace("XDG_DATA_HOME", nullptr);
    m_configHome.emplace("XDG_CONFIG_HOME", nullptr);

    defaults.setBool("setup.completed", true);  // no guide window over the card
    // The real event loop, screens and panels of the X session; the rest of the desktop quiet.
    AppLifecycle::Options options = desktop.options();
    // This scheduler follows real time, unlike a manual one, so the tests wait with timeouts
    // instead of moving a clock.
    options.scheduler = &scheduler;
    options.screens = &screens;
    options.glow.makePanel = [this](const Rect& contentRect) {
      return std::make_unique<HudPanel>(contentRect, false, defaults);
    };
    options.cards.makePanel = [this] { return makeHudPanel(defaults); };
    options.cards.makePillPanel = [this] { return makePillPanel(defaults); };
    options.defaults = &defaults;
    options.colors = &colors;
    // The real machine's services, inside the sandbox.
    options.services = desktopAgentServices(scheduler, desktop.workspace, defaults, "");
    // A reference into options, so these changes must be made before options is moved into the
    // application.
    AgentIntegrationManager::Services& s = options.services;
    s.broker.applicationSupportDirectory = m_sandbox.applicationSupportDirectory();
    s.agentSearch.home = m_sandbox.home().string();
    s.loginShell.shell = "/bin/true";
    // OpenCode servers other tests run on this machine stay out of this one.
    s.openCodeBridgeFactory = nullptr;
    options.tray.soundPlayer = std::make_unique<SilentPlayer>();
    options.cards.preferences = &preferences;
    options.tray.showStatusItem = false;
    options.quitApplication = [] {};
    m_app = std::make_unique<AppLifecycle>(std::move(options));
    m_app->launch();
    ASSERT_TRUE(inside(*m_app).integrations().brokerRunning());
  }
  void TearDown() override {
    if (m_app) m_app->terminate();
    // The future is still valid when a test stopped before waitForClaude. Waiting here keeps the
    // agent's thread from outliving the sandbox and model it uses.
    if (m_claude.valid()) m_claude.wait();
    QCoreApplication::processEvents();
  }

  bool serveUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return testing::waitUntil(
        [&] {
          // The application lives on this thread, so its events must be handled between checks; a
          // plain blocking wait would leave the agent's request unserved.
          QCoreApplication::processEvents();
          return condition();
        },
        timeout);
  }

  void startClaude() {
    // runPrint blocks until the agent exits, so it needs its own thread. The install result is
    // already cached by SetUp, which also checked that the path is there.
    m_claude = std::async(std::launch::async, [this] {
      return m_sandbox.runPrint(*testing::installClaudeCode().claude, "Create the marker file.",
                                m_model);
    });
  }
  ProcessResult waitForClaude() {
    // The 150 s are longer than runPrint's default deadline of 120 s, so a stuck agent is killed
    // before this wait gives up. The get below empties the future, so call this once per
    // startClaude.
    EXPECT_TRUE(
        serveUntil([&] { return m_claude.wait_for(0s) == std::future_status::ready; }, 150s));
    return m_claude.get();
  }

  // The card of the screen's corner area once it has come to rest.
  HudPanel* waitForCornerCard() {
    HudPanel* found = nullptr;
    const bool shown = serveUntil(
        [&] {
          for (const auto& [id, slot] : inside(*m_app).cards().popup().corners()) {
            auto* panel = dynamic_cast<HudPanel*>(slot->panel.get());
            // Full opacity means the fade-in is over; a click or a screenshot before that could
            // meet a card still in motion.
            if (panel && panel->isVisible() && panel->alphaValue() == 1 && slot->hosting &&
                slot->hosting->card()) {
              found = panel;
              m_card = slot->hosting->card();
            }
          }
          return found != nullptr;
        },
        120s);
    // Not fatal here, as the function returns a value: callers must check for null before they use
    // the panel or m_card.
    EXPECT_TRUE(shown) << "no card appeared";
    return found;
  }

  std::optional<NormalizedAgentRequest> request() {
    // Returns a copy of the first request, so a later state is seen by calling this again, not by
    // keeping an earlier result.
    const auto& requests = inside(*m_app).integrations().store().requests();
    if (requests.empty()) return std::nullopt;
    return requests.front();
  }

  QAbstractButton* button(const QString& name) {
    for (QAbstractButton* b : m_card->findChildren<QAbstractButton*>()) {
      // Matches the accessible name or the label, and passes over buttons hidden within the card.
      // With no match the null goes on to realClick, which reports it.
      if ((b->accessibleName() == name || b->text() == name) && b->isVisibleTo(m_card)) return b;
    }
    return nullptr;
  }
  void realClick(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    // The click goes through the X pointer, so it needs screen coordinates, not the button's own.
    const QPoint at = b->mapToGlobal(b->rect().center());
    ASSERT_TRUE(testing::clickAt(at.x(), at.y()))
        << "the pointer did not get to " << at.x() << "," << at.y();
  }
  void screenshot(const std::string& name) {
    std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS_DIR);
    run({"/usr/bin/import", "-window", "root",
         std::string(ZEMBROL_TEST_ARTIFACTS_DIR) + "/" + name});
  }

  // Where the card must stand: 12 px in from the right and the top of the available area.
  void expectInTheCorner(HudPanel& panel) {
    // QRect::right() is the last pixel inside, hence the + 1 below. With an area 1920 wide from x
    // = 0 and a card 340 wide, the left edge is 1919 + 1 - 12 - 340 = 1568.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const int width = m_card->width();
    std::map<std::string, int> info;
    const bool placed = serveUntil(
        [&] {
          // Asked again on each pass, since the X server may apply a move after Qt has reported
          // it. The last answer stays in info for the failure message.
          info = windowInfo(panel.window()->winId());
          return info["Absolute upper-left X"] == available.right() + 1 - 12 - width &&
                 info["Absolute upper-left Y"] == available.top() + 12;
        },
        10s);
    EXPECT_TRUE(placed) << "card at (" << info["Absolute upper-left X"] << ", "
                        << info["Absolute upper-left Y"] << ") in an available area of "
                        << available.x() << "," << available.y() << " " << available.width() << "x"
                        << available.height();
    EXPECT_EQ(info["Width"], width);
  }

  ClaudeCodeSandbox m_sandbox;
  // The application's HOME, set once the agent is installed (its cache is in the real one).
  std::optional<testing::ScopedEnvironmentVariable> m_home, m_dataHome, m_configHome;
  // The initializers build on each other: the marker needs the sandbox, the command the marker,
  // and the model the command. Keep this order of declaration.
  const std::filesystem::path m_marker = m_sandbox.project() / "zembrol-marker";
  const std::string m_command = "touch " + m_marker.string();
  FakeAnthropicServer m_model{{"Bash",
                               {{"command", m_command}, {"description", "Create the marker file"}},
                               "Marker step finished."}};
  testing::QuietDesktop desktop;
  QtScheduler scheduler;
  QtScreenSource screens;
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  FixedDisplayPreferences preferences;
  // Declared after the scheduler, screens, defaults, colors and preferences it holds pointers to,
  // so it is destroyed before them.
  std::unique_ptr<AppLifecycle> m_app;
  std::future<ProcessResult> m_claude;
  AgentApprovalCard* m_card = nullptr;
};

TEST_F(ClaudeCodePopupTest, AllowOnceOnTheCardRunsTheCommand) {
  startClaude();
  HudPanel* panel = waitForCornerCard();
  ASSERT_NE(panel, nullptr);
  expectInTheCorner(*panel);
  // Taken before the click, while the card is still up.
  screenshot("popup-claude-code-card.png");
  EXPECT_EQ(m_card->inputs().request.summary, m_command);

  // The click is the sole answer given in this test, so the marker file proves that it travelled
  // from the card back to the agent.
  realClick(button("Allow once"));
  const ProcessResult result = waitForClaude();
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;
  EXPECT_TRUE(std::filesystem::exists(m_marker));
  ASSERT_TRUE(request());
  EXPECT_EQ(request()->state, AgentRequestState::answered);
  serveUntil([&] { return !panel->isVisible(); }, 5s);
  EXPECT_FALSE(panel->isVisible()) << "the answered request's card goes";
}

TEST_F(ClaudeCodePopupTest, DenyOnTheCardBlocksTheCommand) {
  startClaude();
  HudPanel* panel = waitForCornerCard();
  ASSERT_NE(panel, nullptr);
  realClick(button("Deny"));
  const ProcessResult result = waitForClaude();
  // A denial is no failed run: the agent passes the refusal to the model, gets its closing text
  // and still exits with 0.
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.out << result.err;
  EXPECT_FALSE(std::filesystem::exists(m_marker));
  ASSERT_TRUE(request());
  EXPECT_EQ(request()->state, AgentRequestState::answered);
}

TEST_F(ClaudeCodePopupTest, CollapseHidesTheCardAndLeavesTheRequestPending) {
  startClaude();
  HudPanel* panel = waitForCornerCard();
  ASSERT_NE(panel, nullptr);
  realClick(button("Collapse"));
  EXPECT_TRUE(serveUntil([&] { return !panel->isVisible(); }, 10s)) << "the card stayed";
  ASSERT_TRUE(request());
  // Pending shows that hiding the card gave no answer; the agent is still waiting at this point.
  EXPECT_EQ(request()->state, AgentRequestState::pending);
  // A later evaluate does not bring it back by itself.
  inside(*m_app).cards().popup().evaluate();
  // The condition is never true, so this handles events for the full 300 ms and gives a wrongly
  // reopened card time to show.
  serveUntil([] { return false; }, 300ms);
  EXPECT_FALSE(panel->isVisible());
  screenshot("popup-claude-code-collapsed.png");

  // Answered elsewhere, so that the agent finishes.
  inside(*m_app).integrations().submit(AgentDecision::deny(), request()->id);
  // The marker is checked after the agent has exited, when the command can no longer run late.
  waitForClaude();
  EXPECT_FALSE(std::filesystem::exists(m_marker));
}

}  // namespace
}  // namespace zembrol
