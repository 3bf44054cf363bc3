// One glow frame's cost, four bright, pulsing agents in a 268 × 66 contour panel at scale 2 (the
// renderer's 216 × 40 view, margin 8, and its spill): with a new appearance applied (the layers
// drawn afresh), and as a frame of the pulse (their images blitted at the opacities of the
// moment).

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QVariantAnimation>

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "hud/hud_renderer_view.h"

namespace zembrol {
namespace {

struct GlowScene {
  GlowScene() {
    container.resize(268, 66);
    renderer = new HudRendererView();
    container.addRenderer(renderer);
    renderer->setBackingScale(2);
    renderer->setViewFrame({26, 26, 216, 40});
    renderer->setBottomRenderMargin(8);
    renderer->requestLayout();
    LiveGlowStyle style;
    for (AgentProvider provider : {AgentProvider::claudeCode, AgentProvider::codex,
                                   AgentProvider::openCode, AgentProvider::chatGPT}) {
      style.entries.push_back({provider, true, true});
    }
    renderer->setLiveGlow(style);
    image.setDevicePixelRatio(2);
  }
  void paint() {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer->paintScene(painter, QPointF(26, 66));
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  HudGlowContainer container;
  HudRendererView* renderer = nullptr;
  QImage image{536, 132, QImage::Format_ARGB32_Premultiplied};
};

void BM_GlowPulseFrame(benchmark::State& state) {
  GlowScene scene;
  const auto animations =
      scene.renderer->findChildren<QVariantAnimation*>(HudRendererView::kAnimationKey);
  int time = 0;
  for (auto _ : state) {
    time = (time + 33) % 1700;
    for (QVariantAnimation* animation : animations) animation->setCurrentTime(time);
    scene.paint();
  }
}
BENCHMARK(BM_GlowPulseFrame)->Unit(benchmark::kMicrosecond);

// A thickness a little different each time: every stroked layer has a new look.
void BM_GlowApplyAndPaint(benchmark::State& state) {
  GlowScene scene;
  int n = 0;
  for (auto _ : state) {
    scene.renderer->setGlowThickness(1.0 + 1e-6 * (++n % 1000));
    scene.paint();
  }
}
BENCHMARK(BM_GlowApplyAndPaint)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  return zembrol::bench::runBenchmarks(argc, argv);
}
