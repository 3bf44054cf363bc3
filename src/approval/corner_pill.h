#pragma once
// CornerPill: the small capsule in the top-right corner of a screen without a notch. It names
// the agents at work (a dot and a short name each), or, while a request waits, says "Needs
// approval" and pulses; a click then opens the card. A pill that only reports work offers a
// close button. It only reads its model and calls the two callbacks. Main thread only.

#include <QColor>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "approval/agent_approval_card.h"
#include "approval/popup_panels.h"

class QTimer;

namespace zembrol {

class CornerPill final : public QWidget {
  Q_OBJECT
 public:
  // The pulse's period and the frame interval of its timer.
  static constexpr double kPulsePeriod = 1.8;
  static constexpr int kFrameIntervalMs = 33;

  // `context` gives the clock of the pulse, Reduce Motion and the palettes; `model` must
  // outlive the pill.
  CornerPill(PillModel& model, std::function<void()> expand, std::function<void()> close,
             ApprovalCardContext context, QWidget* parent = nullptr);
  ~CornerPill() override;

  // The first colour of each provider's palette, in the model's order.
  std::vector<QColor> providerColors() const;
  // Leading to trailing edge of `rect` through providerColors() at `opacity`; one provider
  // gives a flat colour, none a gradient without colours.
  QLinearGradient gradient(double opacity, const QRectF& rect) const;
  // The label of one entry.
  std::string title(AgentProvider provider) const;

  // Where things are drawn, in the pill's own coordinates.
  struct Layout {
    double scale = 1;
    QRectF capsule;
    std::vector<QRectF> dots;
    std::vector<QRectF> labels;
    QRectF closeButton;  // empty when not shown
    QSizeF size;         // the whole pill, margins included
  };
  // As drawn now: while the size scale changes, at the scale on its way (0.16 s ease-in-out).
  Layout layout() const;
  // At the model's scale: the size the pill takes.
  Layout layoutAt(double scale) const;
  // The scale change in progress, if any.
  QVariantAnimation* scaleMotion() const { return m_scaleMotion; }
  // The pulse now: 0 … 1, and 1 under Reduce Motion.
  double pulse() const;
  // The opacities the pulse drives while the pill asks for attention; fixed otherwise.
  struct Look {
    double dot = 1;
    double border = 0.7;
    double glow = 0.28;
  };
  Look look() const;
  bool isPulsing() const;
  bool isCloseButtonShown() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  enum class Target { none, capsule, closeButton };
  Target targetAt(const QPointF& point) const;
  void modelChanged();
  void updateTimer();
  void followScale();
  bool reduceMotion() const;

  // The slot's model; the pill may outlive its slot by a turn of the event loop, and then
  // reads an empty one of its own.
  const PillModel& model() const { return m_model ? *m_model : m_detached; }
  QPointer<PillModel> m_model;
  PillModel m_detached;
  std::function<void()> m_expand;
  std::function<void()> m_close;
  ApprovalCardContext m_context;
  QTimer* m_timer = nullptr;
  Target m_pressed = Target::none;
  double m_scale = 1;        // the model's, clamped
  double m_shownScale = 1;   // drawn at
  QPointer<QVariantAnimation> m_scaleMotion;
};

}  // namespace zembrol
