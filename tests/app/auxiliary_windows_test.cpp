/*
 * Drives AuxiliaryWindows, which makes its windows through five factories and moves an activation
 * policy between accessory and regular as they open and close. Most tests put a recording policy
 * behind it and read back which changes were requested, including during a workspace switch, when
 * the policy must stay frozen. The later ones use QtActivationPolicy on real widgets, since its
 * effect shows in window flags, visibility and the active window. One separate test checks the
 * layout of the diagnostics report.
 */
#include "app/auxiliary_windows.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "hud/diagnostics_service.h"
#include "hud/diagnostics_view.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

#include "shell/mock_agent_service.h"
#include "shell/zembrol_settings.h"
#include "support/in_memory_user_defaults.h"
#include "support/qt_application.h"

namespace zembrol {
namespace {

// Logs each setPolicy call, even one that repeats the current value. The size of changes therefore
// counts requests rather than transitions, and a redundant request makes a test fail.
class FakePolicy final : public ActivationPolicyTarget {
 public:
  ActivationPolicy policy() const override { return current; }
  void setPolicy(ActivationPolicy policy) override {
    current = policy;
    changes.push_back(policy);
  }
  void activate() override { ++activations; }

  ActivationPolicy current = ActivationPolicy::accessory;
  std::vector<ActivationPolicy> changes;
  int activations = 0;
};

class AuxiliaryWindowsTest : public ::testing::Test {
 protected:
  AuxiliaryWindowsTest() { testing::qtApplication(); }

  // Declaration order matters: colors is built on defaults, settings on both, service on settings,
  // and windows refers to policy. As the last member, windows is also destroyed first, while what
  // its factories use is still alive.
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  MockAgentService service{settings};
  FakePolicy policy;
  int diagnosticsMade = 0;
  // The factories go by position: welcome, setup, settings, inspector, diagnostics. The last
  // counts its runs, so a test can tell a reused window from a new one.
  AuxiliaryWindows windows{
      {
          [] { return std::make_unique<WindowController>("Welcome to Zembrol"); },
          [] { return std::make_unique<WindowController>("Connect your agents"); },
          [] { return std::make_unique<WindowController>("Zembrol Settings"); },
          [this] { return std::make_unique<InspectorWindowController>(service, settings, [] {}); },
          [this] {
            ++diagnosticsMade;
            return std::make_unique<QWidget>();
          },
      },
      policy};
};

TEST_F(AuxiliaryWindowsTest, TheSettingsWindowMakesTheApplicationRegularUntilItCloses) {
  EXPECT_EQ(windows.settings().window(), nullptr);  // made on first show
  windows.showSettings();
  QWidget* window = windows.settings().window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Zembrol Settings");
  EXPECT_EQ(policy.current, ActivationPolicy::regular);
  EXPECT_EQ(policy.activations, 1);

  window->close();
  // Recomputed by hand, so the expectation doesn't depend on the close itself having reported
  // back.
  windows.updateActivationPolicy();
  EXPECT_EQ(policy.current, ActivationPolicy::accessory);

  windows.showSettings();  // the same window again
  EXPECT_EQ(windows.settings().window(), window);
}

TEST_F(AuxiliaryWindowsTest, TheInspectorAloneNeverMakesTheApplicationRegular) {
  windows.showInspector();
  EXPECT_TRUE(windows.inspector().isVisible());
  windows.updateActivationPolicy();
  // An empty log is stricter than checking the current value: even a request for accessory, which
  // is already in force, would fail here.
  EXPECT_TRUE(policy.changes.empty());
}

TEST_F(AuxiliaryWindowsTest, AWorkspaceSwitchHidesOnlyWhatWasVisibleAndBringsItBack) {
  windows.showSettings();
  windows.showInspector();
  // Hidden through the widget, not the controller, so the suppression has to look at the actual
  // visibility rather than remember the earlier showInspector().
  windows.inspector().window()->hide();  // visible before, not when the switch begins
  windows.suppressAuxiliaryWindows();
  EXPECT_FALSE(windows.settings().isVisible());

  // Frozen while suppressed: no policy change although nothing is visible.
  windows.updateActivationPolicy();
  EXPECT_EQ(policy.current, ActivationPolicy::regular);

  windows.restoreAuxiliaryWindows();
  EXPECT_TRUE(windows.settings().isVisible());
  EXPECT_FALSE(windows.inspector().isVisible());
  // The restore uses up the remembered flag, so it does not linger into the next switch.
  EXPECT_FALSE(windows.settings().wasVisibleBeforeSuppression);
  EXPECT_EQ(policy.current, ActivationPolicy::regular);
  // The one entry is the regular from showSettings(). The inspector, the suppression, the frozen
  // update and the restore added nothing.
  EXPECT_EQ(policy.changes.size(), 1u);
}

TEST_F(AuxiliaryWindowsTest, TheDiagnosticsWindowIsMadeOnceAndReused) {
  windows.openDiagnosticsWindow();
  // Hidden rather than closed, so the second open has an existing widget to bring back; a count of
  // 2 below would mean it was replaced.
  windows.diagnosticsWindow()->hide();
  windows.openDiagnosticsWindow();
  EXPECT_EQ(diagnosticsMade, 1);
  EXPECT_EQ(windows.diagnosticsWindow()->windowTitle(), "Zembrol Gesture Diagnostics");
  EXPECT_TRUE(windows.diagnosticsWindow()->isVisible());
  EXPECT_EQ(policy.current, ActivationPolicy::regular);
}

// The report's values stay in the window, however long an event's fields run.
TEST(DiagnosticsWindowTest, TheValuesStayInsideTheWindow) {
  testing::qtApplication();
  testing::ManualClock clock;
  testing::ManualScheduler scheduler(clock);
  DiagnosticsService::Services services;
  services.clock = &clock;
  services.scheduler = &scheduler;
  DiagnosticsService diagnostics(services);
  DiagnosticFields fields;
  // Twelve values of 50 characters make 600 before the field names are added, far too long for one
  // unwrapped line in the window.
  for (int i = 0; i < 12; ++i) {
    fields["screen" + std::to_string(i)] = "visible=true frame={{0, 0}, {1920, 1080}} level=25";
  }
  diagnostics.record("contour", "visibilitySnapshot", fields);
  FakePolicy policy;
  AuxiliaryWindows windows({[] { return std::make_unique<WindowController>("Welcome"); },
                            [] { return std::make_unique<WindowController>("Setup"); },
                            [] { return std::make_unique<WindowController>("Settings"); },
                            [] { return std::unique_ptr<InspectorWindowController>(); },
                            [&] { return std::make_unique<DiagnosticsView>(diagnostics); }},
                           policy);
  windows.openDiagnosticsWindow();
  QWidget* window = windows.diagnosticsWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  // The cast holds because the factory above returns the DiagnosticsView itself as the window. The
  // manual scheduler isn't advanced here, so the report is refreshed directly.
  static_cast<DiagnosticsView*>(window)->refresh();
  QTest::qWait(50);  // the layouts settle
  auto* sections = window->findChild<QScrollArea*>("sections");
  ASSERT_NE(sections, nullptr);
  // A scroll bar's maximum is 0 when the content is no wider than the viewport.
  EXPECT_EQ(sections->horizontalScrollBar()->maximum(), 0) << "the report scrolls sideways";
  for (const char* name : {"eventTap.permission", "lastGesture.eventType"}) {
    const QLabel* value = window->findChild<QLabel*>(name);
    ASSERT_NE(value, nullptr) << name;
    // The label's position is relative to its parent, so it is mapped to the window first.
    // QRect::right() is left + width - 1: a label at 100 that is 200 wide ends at 299.
    const QRect inWindow(value->mapTo(window, QPoint(0, 0)), value->size());
    EXPECT_LE(inWindow.right(), window->width()) << name << " lies off to the right";
  }
}

TEST_F(AuxiliaryWindowsTest, AnAccessorysWindowsStayVisibleButLeaveTheTaskbar) {
  QtActivationPolicy real;
  QWidget window;
  markOrdinaryWindow(window);
  window.show();
  real.setPolicy(ActivationPolicy::accessory);
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::Tool));
  // Qt hides a widget when its window flags change, so this fails if the policy doesn't show the
  // window again afterwards.
  EXPECT_TRUE(window.isVisible());
  real.setPolicy(ActivationPolicy::regular);
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::Tool));
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(real.policy(), ActivationPolicy::regular);
}

TEST_F(AuxiliaryWindowsTest, ThePolicyLeavesEveryWindowButTheOrdinaryOnesAsTheyAre) {
  QtActivationPolicy real;
  // A panel as the HUD makes one, and a plain window such as the tray icon's own.
  QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  QWidget plain(nullptr, Qt::Window | Qt::FramelessWindowHint);
  panel.show();
  plain.show();
  const Qt::WindowFlags panelFlags = panel.windowFlags(), plainFlags = plain.windowFlags();
  // The sequence covers a switch in both directions, so a flag changed one way and not put back
  // would also be caught.
  for (const ActivationPolicy policy :
       {ActivationPolicy::regular, ActivationPolicy::accessory, ActivationPolicy::regular}) {
    real.setPolicy(policy);
    EXPECT_EQ(panel.windowFlags(), panelFlags);
    EXPECT_EQ(plain.windowFlags(), plainFlags);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(plain.isVisible());
  }
  // The controllers' windows and the diagnostics window are the ordinary ones.
  windows.showSettings();
  windows.openDiagnosticsWindow();
  for (QWidget* ordinary : {windows.settings().window(), windows.diagnosticsWindow()}) {
    EXPECT_TRUE(isOrdinaryWindow(*ordinary));
  }
  // The fixture's windows report to the fake policy, so their flags change only through this call,
  // which finds them by their ordinary mark.
  real.setPolicy(ActivationPolicy::accessory);
  EXPECT_TRUE(windows.settings().window()->windowFlags().testFlag(Qt::Tool));
  EXPECT_TRUE(windows.diagnosticsWindow()->windowFlags().testFlag(Qt::Tool));
}

TEST_F(AuxiliaryWindowsTest, ActivatingBringsAnOrdinaryWindowForwardNeverAnotherOne) {
  QtActivationPolicy real;
  // The tray icon's own window is a plain visible top-level window too.
  QWidget plain(nullptr, Qt::Window | Qt::FramelessWindowHint);
  QWidget ordinary;
  markOrdinaryWindow(ordinary);
  for (QWidget* window : {&plain, &ordinary}) {
    // Keeps show() from activating either window, so that the activation seen below can come only
    // from activate().
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->show();
  }
  real.setPolicy(ActivationPolicy::accessory);  // as when the diagnostics window opens again
  ASSERT_EQ(QApplication::activeWindow(), nullptr);
  real.activate();
  // The window system grants activation asynchronously, hence the wait of up to two seconds
  // instead of an immediate check.
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &ordinary; }, 2000));
  EXPECT_NE(QApplication::activeWindow(), &plain);
}

}  // namespace
}  // namespace zembrol
