// The popup coordinator evaluates at every change of the requests and every 3 s: with the cards
// already built and nothing changed, one evaluate() must cost far under a millisecond. Measured
// with 10 and 20 pending requests, a notched screen and an external one, real card views and
// off-screen panels.

#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdlib>

#include "approval/approval_popup_coordinator.h"
#include "model/agent_colors.h"
#include "model/scheduler.h"
#include "platform/screens.h"

namespace zembrol {
namespace {

// Delayed steps never come due here: the cards are at rest before the timing starts.
class IdleScheduler final : public Scheduler {
 public:
  TimerId scheduleAfter(std::chrono::milliseconds, std::function<void()>) override { return ++m_next; }
  void cancel(TimerId) override {}
  void post(std::function<void()>) override {}

 private:
  TimerId m_next = 0;
};

// Ends every motion at once; the panels never reach a window system.
class StillPanel final : public PanelWindow {
 public:
  bool canType() const override { return true; }
  Rect frame() const override { return m_frame; }
  void setFrame(const Rect& frame, bool) override { m_frame = frame; }
  void setContentSize(Size size) override { m_frame.width = size.width, m_frame.height = size.height; }
  void animate(const PanelMotion& motion) override {
    if (motion.frame) m_frame = *motion.frame;
    if (motion.alpha) m_alpha = *motion.alpha;
  }
  double alphaValue() const override { return m_alpha; }
  void setAlphaValue(double alpha) override { m_alpha = alpha; }
  bool isVisible() const override { return m_visible; }
  bool isOnActiveSpace() const override { return true; }
  bool isKeyWindow() const override { return false; }
  void orderFrontRegardless() override { m_visible = true; }
  void orderOut() override { m_visible = false; }
  void close() override { m_visible = false; }
  int level() const override { return 101; }
  void setLevel(int) override {}
  bool isFloatingPanel() const override { return true; }
  void setFloatingPanel(bool) override {}
  bool ignoresMouseEvents() const override { return false; }
  void setIgnoresMouseEvents(bool) override {}
  void setContentView(QWidget* view) override { m_content.reset(view); }
  QWidget* contentView() const override { return m_content.get(); }

 private:
  Rect m_frame;
  double m_alpha = 1;
  bool m_visible = false;
  std::unique_ptr<QWidget> m_content;
};

void EvaluateWithNothingChanged(benchmark::State& state) {
  AgentRequestStore store;
  const Date start = systemClock().now() - std::chrono::minutes(5);
  for (int i = 0; i < state.range(0); ++i) {
    NormalizedAgentRequest r;
    r.id = "claude:" + std::to_string(i);
    r.provider = static_cast<AgentProvider>(i % 4);
    r.origin = AgentRequestOrigin::claudeHook;
    r.requestType = AgentRequestType::bashCommand;
    r.title = "Run command";
    r.summary = "npm run build -- --project packages/app-" + std::to_string(i);
    r.details = "The agent wants to run a command in its working folder.";
    r.risk = RequestRisk::medium;
    r.createdAt = start + std::chrono::seconds(i);
    r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::allowForSession(),
                            AgentDecision::deny()};
    store.upsert(std::move(r));
  }
  ScreenInfo laptop;
  laptop.name = "eDP-1";
  laptop.isBuiltIn = true;
  laptop.frame = {0, 0, 1512, 982};
  laptop.visibleFrame = {0, 0, 1512, 950};
  ScreenInfo external;
  external.name = "HDMI-1";
  external.frame = {1512, 0, 2560, 1440};
  external.visibleFrame = {1512, 0, 2560, 1415};
  StaticScreenSource screens({laptop, external});
  IdleScheduler scheduler;
  ApprovalPopupCoordinator::Environment env;
  env.makePanel = [] { return std::make_unique<StillPanel>(); };
  env.screens = &screens;
  env.scheduler = &scheduler;
  env.palette = [](AgentProvider p) { return iconPalette(p); };
  ApprovalPopupCoordinator coordinator(
      store,
      {[] { return ApprovalPopupMode::automaticallyShow; }, [] { return QueueLayoutMode::singleCard; }},
      [](const std::string&, const AgentDecision&) {}, std::move(env));
  coordinator.notchFrames = [] { return std::vector<Rect>{{681, 950, 150, 32}}; };
  coordinator.evaluate();  // builds both cards
  if (!coordinator.notchCard() || !coordinator.cornerCard("HDMI-1")) {
    state.SkipWithError("the cards were not built");
    return;
  }
  for (auto _ : state) coordinator.evaluate();
}
BENCHMARK(EvaluateWithNothingChanged)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
