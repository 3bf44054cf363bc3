#pragma once
// CornerPill: the small capsule in the top-right corner of a screen without a notch. It names
// the agents at work (a dot and a short name each), or, while a request waits, says "Needs
// approval" and pulses; a click then opens the card. A pill that only reports work offers a
// close button. It only reads its model and calls the two callbacks. Main thread only.
//
// The pulse follows the clock; while it is shown, the pill is a member of the frame clock and
// redraws only when an opacity as drawn changes. What the pulse only fades (the glow and the
// border) is drawn once per look into images, and blitted at its opacity.

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "approval/agent_approval_card.h"
#include "approval/popup_panels.h"

namespace zembrol {

class CornerPill final : public QWidget {
  Q_OBJECT
 public:
  // The pulse's period.
  static constexpr double kPulsePeriod = 1.8;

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
  // The label of one entry: the agent's first word; asking for attention, the one label that
  // follows every waiting agent's dot ("Claude needs approval" for one agent, else how many
  // wait).
  std::string title(AgentProvider provider) const;
  std::string attentionTitle() const;
  // What a screen reader says: every agent by its full name, and whether it waits or works.
  std::string accessibleText() const;
  // The labels drawn, in order.
  std::vector<std::string> titles() const;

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
  // Whether the frame clock moves the pulse: while shown and asking for attention, unless
  // Reduce Motion is on.
  bool isPulsing() const;
  // One frame of the frame clock: redraws when the look as drawn (in 1/255 steps) changes.
  void pulseFrame();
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
  void updatePulse();
  void followScale();
  bool reduceMotion() const;
  FrameClock& frameClock() const;
  static std::array<int, 3> drawnLook(const Look& look);

  // What the pulse does not change or only fades, drawn at full strength for one layout,
  // scale, colours and titles: the glow, the capsule with its labels, the border.
  struct Parts {
    QSize size;
    double dpr = 0;
    QRectF capsule;
    std::vector<QColor> colors;
    std::vector<std::string> titles;
    QImage glow;
    QImage capsuleAndLabels;
    QImage border;
  };
  const Parts& parts(const Layout& l, double dpr) const;

  // The slot's model; the pill may outlive its slot by a turn of the event loop, and then
  // reads an empty one of its own.
  const PillModel& model() const { return m_model ? *m_model : m_detached; }
  QPointer<PillModel> m_model;
  PillModel m_detached;
  std::function<void()> m_expand;
  std::function<void()> m_close;
  ApprovalCardContext m_context;
  QPointer<FrameClock> m_pulseClock;  // while pulsing
  std::array<int, 3> m_drawnLook{};
  mutable Parts m_parts;
  Target m_pressed = Target::none;
  double m_scale = 1;       // the model's, clamped
  double m_shownScale = 1;  // drawn at
  QPointer<QVariantAnimation> m_scaleMotion;
};

}  // namespace zembrol
