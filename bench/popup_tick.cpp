// The pointer monitor of the approval popups ticks eight times a second whenever anything is
// pending or an agent works: a tick that changes nothing must cost well under 0.1 ms. Measured
// with 20 pending requests on a notched laptop and two external screens, real card and pill
// views and off-screen panels: once with the three cards open and the pointer resting on a
// corner card, once with only the pills out (the cards wait to be opened) and the pointer away.
// The ticks come as on the event loop: the monitor's own scheduled step, run when due.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <QApplication>

#include <cstdlib>

#include "approval/approval_popup_coordinator.h"
#include "approval/popup_pointer_monitor.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "popup_bench_support.h"

namespace zembrol {
namespace {

ScreenInfo screen(std::string name, Rect frame, Rect visible) {
  ScreenInfo s;
  s.isBuiltIn = isBuiltInOutputName(name);
  s.name = std::move(name);
  s.frame = frame;
  s.visibleFrame = visible;
  return s;
}

void TickThatChangesNothing(benchmark::State& state) {
  const bool cardsOpen = state.range(0) != 0;
  AgentRequestStore store;
  bench::addPendingRequests(store, 20);
  StaticScreenSource screens({screen("eDP-1", {0, 0, 1512, 982}, {0, 0, 1512, 950}),
                              screen("HDMI-1", {1512, 0, 2560, 1440}, {1512, 0, 2560, 1415}),
                              screen("DP-1", {4072, 0, 1920, 1080}, {4072, 0, 1920, 1055})});
  bench::HeldScheduler scheduler;
  Point pointer{-10000, -10000};
  ApprovalPopupCoordinator::Environment env;
  env.makePanel = [] { return std::make_unique<bench::StillPanel>(); };
  env.makePillPanel = [] { return std::make_unique<bench::StillPanel>(); };
  env.pointer = [&pointer] { return pointer; };
  env.screens = &screens;
  env.scheduler = &scheduler;
  env.palette = [](AgentProvider p) { return iconPalette(p); };
  const ApprovalPopupMode mode =
      cardsOpen ? ApprovalPopupMode::automaticallyShow : ApprovalPopupMode::notifyOnly;
  ApprovalPopupCoordinator::Hooks hooks;
  hooks.notchFrames = [] { return std::vector<Rect>{{681, 950, 150, 32}}; };
  ApprovalPopupCoordinator coordinator(
      store,
      {[mode] { return mode; }, [] { return QueueLayoutMode::singleCard; }, [] { return true; },
       [] { return 1.0; }},
      [](const std::string&, const AgentDecision&) {}, std::move(env), std::move(hooks));
  coordinator.evaluate();
  const auto& corners = coordinator.corners();
  if (corners.size() != 2) {
    state.SkipWithError("two corner areas expected");
    return;
  }
  for (const auto& [id, slot] : corners) {
    const bool ok =
        cardsOpen ? slot->panel && slot->panel->isVisible() : slot->pill && slot->pill->isVisible();
    if (!ok) {
      state.SkipWithError(cardsOpen ? "the corner cards are not open" : "the pills are not out");
      return;
    }
  }
  if (cardsOpen) {
    const Rect card = corners.at("HDMI-1")->panel->frame();
    pointer = {card.midX(), card.midY()};  // keeps the cards from their idle collapse
  }
  // The monitor runs while requests wait: each tick it takes schedules the next, as on the
  // event loop.
  const auto tick = [&scheduler] { return scheduler.runDue(PopupPointerMonitor::kInterval); };
  if (tick() != 1) {  // the first tick settles what is left
    state.SkipWithError("the pointer monitor is not running");
    return;
  }
  for (auto _ : state) {
    if (tick() != 1) {
      state.SkipWithError("the pointer monitor stopped");
      return;
    }
  }
}
BENCHMARK(TickThatChangesNothing)
    ->ArgName("cardsOpen")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  return zembrol::bench::runBenchmarks(argc, argv);
}
