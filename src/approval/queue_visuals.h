#pragma once
// Small pure pieces of the queue columns' look: the OKLab colour arithmetic behind the seam
// between two agents' columns, the seam's gradient stops, the short age of a request, and the
// spring the queue views move with.

#include <utility>
#include <vector>

#include <QColor>

#include "model/clock.h"

class QObject;
class QVariantAnimation;
class QWidget;

namespace zembrol {

struct OKLab {
  double l = 0;
  double a = 0;
  double b = 0;
};
struct LinearRGB {
  double red = 0;
  double green = 0;
  double blue = 0;
};

// sRGB components in [0, 1] to OKLab.
OKLab oklab(double red, double green, double blue);
// OKLab to sRGB components, each clamped to [0, 1].
LinearRGB srgb(double l, double a, double b);

// The blend of `a` and `b` at `fraction`, in OKLab, opacity mixed linearly; `a` unchanged when
// either colour is not a valid colour.
QColor oklabMix(const QColor& a, const QColor& b, double fraction);

// One stop of a gradient: colour at a location from 0 to 1.
using TintStop = std::pair<double, QColor>;
// A faint blend of `from` and `to` for the seam between two columns: one stop every `step`
// from `start` through `end` (included when hit exactly), transparent at both ends and at most
// 18 % of the blend's opacity in the middle. A zero or non-finite step gives no stops.
std::vector<TintStop> tintStops(const QColor& from, const QColor& to, double start, double end,
                                double step);

// How long ago `from` was at `to`: "now" up to 4 s (and when the clock stepped back), then
// "<n> s" up to 59 s, then whole minutes "<n> min", with no hours form. Localised.
std::string ageLabel(Date from, Date to);

// A queue view's motion: a spring (response 0.5 s, damping fraction 0.85), or 0.12 s
// ease-in-out under Reduce Motion. A new animation owned by `parent`.
QVariantAnimation* queueAnimation(QObject* parent, bool reduceMotion);

// One content giving way to another in the same place, at `progress` of a motion from 0 to 1:
// the old fades out over the first half and the new fades in over the second, so the texts of
// the two are never drawn over each other (a spring's overshoot keeps the new one whole).
struct FadeThrough {
  double outgoing = 1;
  double incoming = 0;
};
FadeThrough fadeThrough(double progress);

class SymbolButton;

// How a chevron turns when the expansion it shows changes.
enum class ChevronTurn {
  panelCurve,  // with the panel's curve, while the panel grows with it (notch style)
  easeInOut,   // on its own, ease-in-out over 0.2 s
};
// Turns `chevron` to 180 degrees (expanded) or back to 0 as a finite motion; none under
// Reduce Motion (the caller draws it at its end). Returns the motion, or null.
QVariantAnimation* turnChevron(SymbolButton* chevron, bool expanded, ChevronTurn turn,
                               bool reduceMotion);

// Starts a view's finite motion from 0 to 1, named "zembrol.motion" and deleted when it stops.
// Should `widget` hide first, the motion jumps to its end (its last value is still delivered)
// and stops: nothing ticks for a view nobody sees.
void startMotion(QVariantAnimation* animation, QWidget* widget);

}  // namespace zembrol
