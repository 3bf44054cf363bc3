// One glow frame's cost: applying the appearance, then painting four bright, pulsing agents in
// a 268 × 66 contour panel at scale 2 (the renderer's 216 × 40 view, margin 8, and its spill).

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "hud/hud_renderer_view.h"

namespace zembrol {
namespace {

void BM_GlowApplyAndPaint(benchmark::State& state) {
  HudGlowContainer container;
  container.resize(268, 66);
  auto* renderer = new HudRendererView();
  container.addRenderer(renderer);
  renderer->setBackingScale(2);
  renderer->setViewFrame({26, 26, 216, 40});
  renderer->setBottomRenderMargin(8);
  renderer->requestLayout();
  LiveGlowStyle style;
  for (AgentProvider provider : {AgentProvider::claudeCode, AgentProvider::codex, AgentProvider::openCode,
                                 AgentProvider::chatGPT}) {
    style.entries.push_back({provider, true, true});
  }
  renderer->setLiveGlow(style);
  QImage image(536, 132, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  for (auto _ : state) {
    renderer->applyAppearance();
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer->paintScene(painter, QPointF(26, 66));
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_GlowApplyAndPaint)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zembrol

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
