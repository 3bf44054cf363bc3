#pragma once
// A paint device that draws nothing and counts what a painter asks of it: whether a frame
// strokes and fills shapes (rasterised anew each time) or only blits images. Header only, Qt Gui.

#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>

#include <memory>

namespace zembrol::testing {

struct PaintCounts {
  int paths = 0;   // strokes and fills of paths, polygons and rectangles
  int images = 0;  // images and pixmaps
  int ellipses = 0;
  int texts = 0;
};

class CountingPaintEngine final : public QPaintEngine {
 public:
  explicit CountingPaintEngine(PaintCounts& counts) : QPaintEngine(AllFeatures), m_counts(counts) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  Type type() const override { return User; }
  void drawPath(const QPainterPath&) override { ++m_counts.paths; }
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override { ++m_counts.paths; }
  void drawRects(const QRectF*, int) override { ++m_counts.paths; }
  void drawLines(const QLineF*, int) override { ++m_counts.paths; }
  void drawEllipse(const QRectF&) override { ++m_counts.ellipses; }
  void drawTextItem(const QPointF&, const QTextItem&) override { ++m_counts.texts; }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { ++m_counts.images; }
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {
    ++m_counts.images;
  }

 private:
  PaintCounts& m_counts;
};

class CountingPaintDevice final : public QPaintDevice {
 public:
  explicit CountingPaintDevice(QSize size)
      : m_size(size), m_engine(std::make_unique<CountingPaintEngine>(counts)) {}
  ~CountingPaintDevice() override = default;
  QPaintEngine* paintEngine() const override { return m_engine.get(); }
  PaintCounts counts;

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return m_size.width();
      case PdmHeight:
        return m_size.height();
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
      case PdmDepth:
        return 32;
      case PdmNumColors:
        return 0;
      case PdmWidthMM:
        return m_size.width() * 254 / 960;
      case PdmHeightMM:
        return m_size.height() * 254 / 960;
      default:
        return 0;  // what newer Qt versions add
    }
  }

 private:
  QSize m_size;
  std::unique_ptr<CountingPaintEngine> m_engine;
};

}  // namespace zembrol::testing
