#pragma once
// ExternalPillSizePreview: a sample of the collapsed pill shown on displays without a notch
// ("Needs approval" beside the Codex dot), drawn at the size scale the user is choosing.
//
// Main thread.

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QWidget>

class QPainter;
class QVariantAnimation;

namespace zembrol {

// The sample's sizes at one scale, in points.
struct PillPreviewMetrics {
  double dotSize = 0;          // the dot's diameter
  double spacing = 0;          // between the dot and the text
  double textSize = 0;         // the label's font size
  double horizontalInset = 0;  // left and right of the content
  double verticalInset = 0;    // above and below the content
  double borderWidth = 0;      // the capsule's outline, never under 0.8
  double shadowRadius = 0;     // the coloured shadow around the capsule
};

PillPreviewMetrics pillPreviewMetrics(double scale);

class ExternalPillSizePreview : public QWidget {
  Q_OBJECT
 public:
  // Space kept above and below the capsule.
  static constexpr double kVerticalMargin = 8;

  ExternalPillSizePreview(double scale, const QColor& color, QWidget* parent = nullptr);

  // The scale asked for; while visible the drawing eases to it over 0.16 s.
  double scale() const { return m_scale; }
  void setScale(double scale);
  // The scale drawn now (differs from scale() only during the change).
  double shownScale() const { return m_shown; }
  bool isAnimating() const;

  // The agent colour the dot, tint, border and shadow are drawn in.
  const QColor& color() const { return m_color; }
  void setColor(const QColor& color);

  PillPreviewMetrics metrics() const { return pillPreviewMetrics(m_shown); }
  QFont labelFont() const;
  // Where the capsule and the dot are drawn, in widget coordinates.
  QRectF capsuleRect() const;
  QRectF dotRect() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QSizeF capsuleSize() const;
  void paintSample(QPainter& painter) const;

  double m_scale;
  double m_shown;
  QColor m_color;
  QVariantAnimation* m_animation;
};

}  // namespace zembrol
