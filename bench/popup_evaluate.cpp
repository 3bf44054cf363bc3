// The popup coordinator evaluates at every change of the requests and every 3 s: with the cards
// already built and nothing changed, one evaluate() must cost far under a millisecond. Measured
// with 10 and 20 pending requests, a notched screen and an external one, real card views and
// off-screen panels.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <QApplication>

#include <algorithm>
#include <cstdlib>

#include "approval/approval_popup_coordinator.h"
#include "popup_bench_support.h"
#include "model/agent_colors.h"
#include "model/scheduler.h"
#include "platform/screens.h"

namespace zembrol {
namespace {

void EvaluateWithNothingChanged(benchmark::State& state) {
  AgentRequestStore store;
  bench::addPendingRequests(store, static_cast<int>(state.range(0)));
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
  bench::HeldScheduler scheduler;
  bench::PanelFactory cardPanels;
  ApprovalPopupCoordinator::Environment env;
  env.makePanel = cardPanels.maker();
  env.makePillPanel = [] { return std::make_unique<bench::StillPanel>(); };
  env.pointer = [] { return Point{-10000, -10000}; };
  env.screens = &screens;
  env.scheduler = &scheduler;
  env.palette = [](AgentProvider p) { return iconPalette(p); };
  ApprovalPopupCoordinator::Hooks hooks;
  hooks.notchFrames = [] { return std::vector<Rect>{{681, 950, 150, 32}}; };
  ApprovalPopupCoordinator coordinator(
      store,
      {[] { return ApprovalPopupMode::automaticallyShow; },
       [] { return QueueLayoutMode::singleCard; }, [] { return true; }, [] { return 1.0; }},
      [](const std::string&, const AgentDecision&) {}, std::move(env), std::move(hooks));
  coordinator.evaluate();  // builds both cards: under the notch and in the external corner
  const auto shown = [](const bench::StillPanel* panel) {
    return panel->isVisible() && panel->contentView();
  };
  if (cardPanels.made.size() != 2 ||
      !std::all_of(cardPanels.made.begin(), cardPanels.made.end(), shown) ||
      !coordinator.cornerCard("HDMI-1")) {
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
  return zembrol::bench::runBenchmarks(argc, argv);
}
