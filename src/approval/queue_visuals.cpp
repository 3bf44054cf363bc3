/*
 * Computes the colours, age texts and motions of the queue views. Colours go from sRGB through
 * OKLab and back, and the seam's gradient samples that blend one stop at a time. A motion is built
 * with its duration and easing first, then gets its listeners, and goes to startMotion last,
 * because that call may deliver the final value before it returns. From then on the animation
 * deletes itself once it has ended.
 */
#include "approval/queue_visuals.h"

#include <algorithm>
#include <cmath>

#include <QEasingCurve>
#include <QEvent>
#include <QVariantAnimation>
#include <QWidget>

#include "approval/approval_card_values.h"
#include "approval/panel_style.h"
#include "approval/panel_widgets.h"
#include "model/localization.h"

namespace zembrol {

namespace {

double toLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double fromLinear(double c) {
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// Spring of response 0.5 s and damping fraction 0.85, settled (within 0.1 %) after ~0.65 s.
constexpr double kSpringResponse = 0.5;
constexpr double kSpringDamping = 0.85;
constexpr int kSpringDurationMs = 650;
constexpr int kReducedMotionDurationMs = 120;
// A step so small that it would make more stops than any gradient needs ends the list there.
constexpr long long kMaxTintStops = 4096;

// Step response of an underdamped spring, used as an easing curve. It passes 1 by about 0.6 % near
// 0.47 s before settling, so whatever follows it must bear values slightly above 1. At full
// progress it returns exactly 1, since the formula would still leave a tiny remainder at 0.65 s.
qreal springProgress(qreal progress) {
  if (progress >= 1) return 1;
  const double omega = 2 * M_PI / kSpringResponse;
  const double zeta = kSpringDamping;
  const double damped = omega * std::sqrt(1 - zeta * zeta);
  const double t = progress * kSpringDurationMs / 1000.0;
  const double envelope = std::exp(-zeta * omega * t);
  return 1 - envelope * (std::cos(damped * t) + zeta * omega / damped * std::sin(damped * t));
}

}  // namespace

OKLab oklab(double red, double green, double blue) {
  const double r = toLinear(red), g = toLinear(green), b = toLinear(blue);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
          1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

LinearRGB srgb(double L, double a, double b) {
  const double l = std::pow(L + 0.3963377774 * a + 0.2158037573 * b, 3);
  const double m = std::pow(L - 0.1055613458 * a - 0.0638541728 * b, 3);
  const double s = std::pow(L - 0.0894841775 * a - 1.2914855480 * b, 3);
  // Clamped while still linear, because an OKLab blend can fall outside the sRGB range; the
  // result's members are gamma-encoded, ready for QColor.
  const auto encode = [](double c) { return fromLinear(std::clamp(c, 0.0, 1.0)); };
  return {encode(+4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
          encode(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
          encode(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)};
}

QColor oklabMix(const QColor& a, const QColor& b, double fraction) {
  if (!a.isValid() || !b.isValid()) return a;
  const QColor ca = a.toRgb();
  const QColor cb = b.toRgb();
  const OKLab la = oklab(ca.redF(), ca.greenF(), ca.blueF());
  const OKLab lb = oklab(cb.redF(), cb.greenF(), cb.blueF());
  // The fraction is not limited here: outside 0 to 1 it extrapolates, and only the finished
  // channels and the opacity are clamped.
  const auto lerp = [fraction](double x, double y) { return x + (y - x) * fraction; };
  const LinearRGB mixed = srgb(lerp(la.l, lb.l), lerp(la.a, lb.a), lerp(la.b, lb.b));
  return QColor::fromRgbF(static_cast<float>(mixed.red), static_cast<float>(mixed.green),
                          static_cast<float>(mixed.blue),
                          static_cast<float>(std::clamp(lerp(ca.alphaF(), cb.alphaF()), 0.0, 1.0)));
}

std::vector<TintStop> tintStops(const QColor& from, const QColor& to, double start, double end,
                                double step) {
  std::vector<TintStop> stops;
  if (!(step != 0) || !std::isfinite(step) || !std::isfinite(start) || !std::isfinite(end)) {
    return stops;
  }
  // Each location is computed from its index, so rounding errors do not add up along the list.
  // With start 0, end 1 and step 0.25 the stops lie at 0, 0.25, 0.5, 0.75 and 1.
  for (long long k = 0; k <= kMaxTintStops; ++k) {
    const double t = start + static_cast<double>(k) * step;
    // A negative step walks down from start to end; a step pointing away from the end gives no
    // stops.
    if (step > 0 ? t > end : t < end) break;
    QColor color = oklabMix(from, to, t);
    // The factor is a triangle over the location: 0 at 0, 0.09 at 0.25, 0.18 at 0.5, and 0 again
    // at 1. It turns negative outside 0 to 1, so start and end belong within that range.
    color.setAlphaF(static_cast<float>(color.alphaF() * (1 - std::abs(2 * t - 1)) * 0.18));
    stops.emplace_back(t, color);
  }
  return stops;
}

std::string ageLabel(Date from, Date to) {
  const double seconds = std::chrono::duration<double>(to - from).count();
  // Truncated toward zero; anything not a finite number reads as "now".
  const long long n = std::isfinite(seconds) ? static_cast<long long>(seconds) : 0;
  // Comparing whole seconds means 4.9 s is still "now" and 119 s is "1 min"; negative ages end
  // here too.
  if (n <= 4) return localized("now");
  if (n <= 59) return fillPlaceholders(localized("%lld s"), {std::to_string(n)});
  return fillPlaceholders(localized("%lld min"), {std::to_string(n / 60)});
}

FadeThrough fadeThrough(double progress) {
  // A progress that is not a number counts as finished, so the new content shows whole. Otherwise
  // 0.25 gives 0.5 and 0, 0.5 gives 0 and 0, and 0.75 gives 0 and 0.5.
  if (!std::isfinite(progress)) progress = 1;
  return {std::clamp(1 - 2 * progress, 0.0, 1.0), std::clamp(2 * progress - 1, 0.0, 1.0)};
}

QVariantAnimation* queueAnimation(QObject* parent, bool reduceMotion) {
  auto* animation = new QVariantAnimation(parent);
  if (reduceMotion) {
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setDuration(kReducedMotionDurationMs);
  } else {
    QEasingCurve spring;
    spring.setCustomType(springProgress);
    animation->setEasingCurve(spring);
    animation->setDuration(kSpringDurationMs);
  }
  return animation;
}

namespace {
// Ends a motion at once when the widget it moves hides.
class FinishOnHide : public QObject {
 public:
  FinishOnHide(QVariantAnimation* animation, QWidget* widget)
      : QObject(animation), m_animation(animation) {
    // The filter is a child of the animation, so it goes when the animation goes and its pointer
    // cannot outlive it.
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Hide && m_animation->state() != QAbstractAnimation::Stopped) {
      // Moving to the end before stopping delivers the final value; stopping alone would leave the
      // view halfway.
      m_animation->setCurrentTime(m_animation->totalDuration());
      m_animation->stop();
    }
    return false;
  }

 private:
  QVariantAnimation* m_animation;
};
}  // namespace

void startMotion(QVariantAnimation* animation, QWidget* widget) {
  animation->setObjectName(QStringLiteral("zembrol.motion"));
  // Only missing values are filled in, so a caller's own range, such as turnChevron's degrees, is
  // kept.
  if (animation->startValue().isNull()) animation->setStartValue(0.0);
  if (animation->endValue().isNull()) animation->setEndValue(1.0);
  if (widget) new FinishOnHide(animation, widget);
  if (widget && !widget->isVisible()) {
    // Nobody sees it: straight to the end.
    animation->setCurrentTime(animation->totalDuration());
    // The animation was never started, so the delete-when-stopped policy does not apply and it has
    // to be deleted here.
    animation->deleteLater();
    return;
  }
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QVariantAnimation* turnChevron(SymbolButton* chevron, bool expanded, ChevronTurn turn,
                               bool reduceMotion) {
  const double end = expanded ? 180.0 : 0.0;
  if (reduceMotion) {
    chevron->setRotation(end);
    return nullptr;
  }
  QVariantAnimation* motion = nullptr;
  if (turn == ChevronTurn::panelCurve) {
    motion = panelAnimation(chevron);
  } else {
    motion = new QVariantAnimation(chevron);
    motion->setDuration(200);
    motion->setEasingCurve(QEasingCurve::InOutQuad);
  }
  // The start is the opposite end: expanding runs from 0 to 180, collapsing from 180 to 0.
  motion->setStartValue(180.0 - end);
  motion->setEndValue(end);
  QObject::connect(motion, &QVariantAnimation::valueChanged, chevron,
                   [chevron](const QVariant& v) { chevron->setRotation(v.toDouble()); });
  // Must come before startMotion: for a hidden chevron that call sets the end angle at once, and
  // this line would turn it back.
  chevron->setRotation(180.0 - end);
  startMotion(motion, chevron);
  return motion;
}

}  // namespace zembrol
