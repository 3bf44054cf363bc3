#pragma once
// What the HUD and the popups ask of a panel, in the HUD's coordinates (points, origin at the
// bottom-left, y up). HudPanel is the one on screen; tests give a recording one.

#include <chrono>
#include <optional>

#include "model/geometry.h"

class QWidget;

namespace zembrol {

// The timing curves of the panels' motion.
enum class PanelTiming {
  popupCurve,  // cubic (0.2, 0.9) (0.25, 1.0): quick start, soft landing
  easeIn,      // hides
  easeInOut,
  spring,  // response 0.5 s, damping fraction 0.85
};

// A move and/or fade over a duration.
struct PanelMotion {
  std::optional<Rect> frame;
  std::optional<double> alpha;
  std::chrono::milliseconds duration{0};
  PanelTiming timing = PanelTiming::popupCurve;
  friend bool operator==(const PanelMotion&, const PanelMotion&) = default;
};

class PanelWindow {
 public:
  virtual ~PanelWindow() = default;

  virtual bool canType() const = 0;
  virtual Rect frame() const = 0;
  // At once; stops any motion under way. `display` asks for a redraw now.
  virtual void setFrame(const Rect& frame, bool display) = 0;
  virtual void setContentSize(Size size) = 0;
  // Runs the motion from where the panel stands; any motion under way stops first.
  virtual void animate(const PanelMotion& motion) = 0;
  virtual double alphaValue() const = 0;
  virtual void setAlphaValue(double alpha) = 0;
  virtual bool isVisible() const = 0;
  virtual bool isOnActiveSpace() const = 0;
  // Holds the keyboard focus.
  virtual bool isKeyWindow() const = 0;
  // Shows the panel above others of its level without activating the application.
  virtual void orderFrontRegardless() = 0;
  virtual void orderOut() = 0;
  virtual void close() = 0;
  virtual int level() const = 0;
  virtual void setLevel(int level) = 0;
  virtual bool isFloatingPanel() const = 0;
  virtual void setFloatingPanel(bool floating) = 0;
  virtual bool ignoresMouseEvents() const = 0;
  virtual void setIgnoresMouseEvents(bool ignores) = 0;
  // The view shown, owned by the panel; a new one replaces (and deletes) the earlier.
  virtual void setContentView(QWidget* view) = 0;
  virtual QWidget* contentView() const = 0;
};

}  // namespace zembrol
