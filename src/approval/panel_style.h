#pragma once
// The shared look of the approval interface: panel colours, the two colour functions, the
// panel background rule, button kinds, fonts and the panel animation (the escalation record
// comes from the model).
// Main thread only (QFont and QPainter).

#include <chrono>
#include <functional>

#include <QColor>
#include <QEasingCurve>
#include <QFont>

#include "model/agent_colors.h"
#include "model/agent_models.h"
#include "model/clock.h"
#include "model/escalation_info.h"

class QPainter;
class QPainterPath;
class QRectF;
class QVariantAnimation;
class QObject;
class QWidget;

namespace zembrol {

struct DisplayPreferences;

QColor toQColor(const RGBColor& color);

// Panel colours (sRGB, opaque).
QColor panelBaseColor();             // 11/10/9, nearBlack
QColor panelPrimaryText();           // 245/240/230
QColor panelSecondaryText();         // 163/161/156
QColor panelRiskColor();             // 227/92/87, softRed
QColor panelRiskTextHighContrast();  // 255/194/191

// The colour moved toward white by `fraction` (0 keeps it, 1 gives white), opacity included.
QColor blendedWithWhite(const QColor& color, double fraction);
// `color` (alpha a) painted over the opaque `base`: base × (1 − a) + color × a, opaque.
// A colour that is not valid comes back as `color` itself.
QColor composited(const QColor& color, const QColor& base);

// The risk text colour of the card's risk row.
QColor panelRiskText(bool increaseContrast);

// Timing curve (0.2, 0.9) (0.25, 1.0) over 0.3 s: the notch card's expansion.
QEasingCurve panelEasingCurve();
inline constexpr std::chrono::milliseconds kPanelAnimationDuration{300};
// A new animation with that curve and duration, owned by `parent`.
QVariantAnimation* panelAnimation(QObject* parent);

// The background of every panel control. Linux has no glass: without Reduce Transparency the
// control gets glassFill whether its window is active or not.
void panelBackground(QPainter& painter, const QPainterPath& shape, const QColor& tint,
                     const QColor& solid, const DisplayPreferences& preferences);

// An agent's colours over a panel's base within `frame` (a card, or one column of the queue): a
// diagonal wash from the palette's second colour to its third, then soft glows of the fourth and
// fifth low in the frame. The painter's state is left as it was.
void paintAgentWash(QPainter& painter, const QRectF& frame, const ColorPalette& palette);

// Groups controls that share one glass surface. Linux has no glass: the content is returned
// as it is, enabled or not.
QWidget* glassContainer(bool enabled, int spacing, QWidget* content);

// Panel fonts: `size` is in Qt logical pixels, so 13.5 gives 13.5 px text on any screen DPI.
QFont panelFont(double size, QFont::Weight weight = QFont::Normal);
QFont panelMonospacedFont(double size);
// Qt 6.4 cannot switch a font to tabular figures: a font whose ten digits share one advance is
// kept as it is, any other gets the fixed-pitch system family at its size and weight, so that
// counts and clocks do not jitter as they change.
QFont withMonospacedDigits(QFont font);
QFont panelDigitsFont(double size, QFont::Weight weight = QFont::Normal);

// The look of a panel button.
class PanelButtonKind {
 public:
  enum class Case { primary, tinted, deny, skip };
  static PanelButtonKind primary(AgentProvider provider) { return {Case::primary, provider}; }
  static PanelButtonKind tinted(AgentProvider provider) { return {Case::tinted, provider}; }
  static PanelButtonKind deny() { return {Case::deny, AgentProvider::claudeCode}; }
  static PanelButtonKind skip() { return {Case::skip, AgentProvider::claudeCode}; }

  Case kind() const { return m_case; }
  // Meaningful for primary and tinted only.
  AgentProvider provider() const { return m_provider; }

  friend bool operator==(const PanelButtonKind& a, const PanelButtonKind& b) {
    if (a.m_case != b.m_case) return false;
    return (a.m_case != Case::primary && a.m_case != Case::tinted) || a.m_provider == b.m_provider;
  }

 private:
  PanelButtonKind(Case c, AgentProvider p) : m_case(c), m_provider(p) {}
  Case m_case;
  AgentProvider m_provider;
};

// The colours of one button kind; p3 is the deep colour of the kind's provider's palette.
struct PanelButtonColors {
  QColor text;
  QColor tint;   // glass and material
  QColor solid;  // Reduce Transparency
};
PanelButtonColors panelButtonColors(const PanelButtonKind& kind, const ColorPalette& palette);

// The provider's palette as the user chose it (the colour store's resolved palette).
using PaletteSource = std::function<ColorPalette(AgentProvider)>;
PaletteSource storedPalettes();

}  // namespace zembrol
