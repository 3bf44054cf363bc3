// How fast the HUD leaves the screen on a swipe: from the Space coordinator's "began" signal to
// the last contour panel ordered out, with 1 to 4 real panels shown. Run it in an X session
// (scripts/x-session.sh exec ... -- build/bin/hud_hide); without one it measures the off-screen
// platform. Target: median under 1 ms with 4 panels.

#include <QApplication>

#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "hud/diagnostics_service.h"
#include "hud/gesture_detectors.h"
#include "hud/hud_window_manager.h"
#include "hud/space_transition_coordinator.h"
#include "model/user_defaults.h"
#include "platform/qt_scheduler.h"

namespace zembrol {
namespace {

// A user-defaults store that holds nothing: the default window profile.
class NoDefaults final : public UserDefaults {
 public:
  DefaultsValue value(const std::string&) const override { return std::monostate{}; }

 protected:
  void write(const std::string&, DefaultsValue) override {}
};

ScreenGeometryList screens(int count) {
  ScreenGeometryList list;
  for (int i = 0; i < count; ++i) {
    ScreenInfo info;
    info.name = "screen-" + std::to_string(i);
    NotchGeometry g;
    g.screenID = info.name;
    g.mode = DisplayMode::topCapsule;
    g.hudRect = {100.0 + 300 * i, 700, 96, 12};
    list.push_back({info, g});
  }
  return list;
}

void BM_HideOnSwipeBegan(benchmark::State& state) {
  QtScheduler scheduler;
  DiagnosticsService::Services services;
  services.scheduler = &scheduler;
  DiagnosticsService diagnostics(std::move(services));
  NoDefaults defaults;
  HudWindowManager::Environment env;
  env.scheduler = &scheduler;
  env.defaults = &defaults;
  HudWindowManager manager(
      diagnostics, nullptr, nullptr, [] {}, std::move(env));
  manager.reconcile(screens(static_cast<int>(state.range(0))));
  QApplication::processEvents();
  GestureSignal began;
  began.gesture = {GesturePhase::began, kHorizontalAxis};
  for (auto _ : state) {
    state.PauseTiming();
    SpaceTransitionCoordinator coordinator(manager, diagnostics, scheduler,
                                           &systemMonotonicNanoseconds,
                                           [](std::function<void()>) { return nullptr; });
    coordinator.setState(TransitionState::visible);
    manager.restoreAfterSpaceTransition();
    QApplication::processEvents();
    began.callbackNanoseconds = systemMonotonicNanoseconds();
    state.ResumeTiming();
    coordinator.handleGesture(began);
    state.PauseTiming();
    coordinator.stop();
    state.ResumeTiming();
  }
  manager.teardown();
}
BENCHMARK(BM_HideOnSwipeBegan)
    ->DenseRange(1, 4)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(zembrol::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  return zembrol::bench::runBenchmarks(argc, argv);
}
