#pragma once
// HudPanel: the borderless, transparent panel of every surface near the top of a screen (the
// HUD's contours, the approval cards). It stands above ordinary windows, is shown without
// taking the focus, follows the stored window profile and is placed wherever it is told,
// also over the desktop's panels. Only a panel that can type takes the keyboard and the
// mouse; the others let every click through. Main thread only.

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "hud/hud_window_profile.h"
#include "hud/panel_window.h"

class QVariantAnimation;
class QEasingCurve;

namespace zembrol {

class UserDefaults;

// The easing of each timing curve.
QEasingCurve panelEasing(PanelTiming timing);

class HudPanel final : public PanelWindow {
 public:
  // The profile is read from `defaults` now; the panel is made hidden at `contentRect`.
  HudPanel(const Rect& contentRect, bool canType, const UserDefaults& defaults);
  ~HudPanel() override;
  HudPanel(const HudPanel&) = delete;
  HudPanel& operator=(const HudPanel&) = delete;

  bool canType() const override { return m_canType; }
  // Never the main window: the panels have no menu or document of their own.
  bool canBecomeMainWindow() const { return false; }
  bool canBecomeKeyWindow() const { return m_canType; }

  Rect frame() const override;
  void setFrame(const Rect& frame, bool display) override;
  void setContentSize(Size size) override;
  void animate(const PanelMotion& motion) override;
  double alphaValue() const override { return m_alpha; }
  void setAlphaValue(double alpha) override;
  bool isVisible() const override;
  bool isOnActiveSpace() const override;
  bool isKeyWindow() const override;
  void orderFrontRegardless() override;
  void orderOut() override;
  void close() override;
  int level() const override { return m_level; }
  void setLevel(int level) override;
  bool isFloatingPanel() const override { return m_floating; }
  void setFloatingPanel(bool floating) override { m_floating = floating; }
  bool ignoresMouseEvents() const override { return m_ignoresMouseEvents; }
  void setIgnoresMouseEvents(bool ignores) override;
  void setContentView(QWidget* view) override;
  QWidget* contentView() const override;

  // Re-reads the stored profile: level, collection behaviour and sharing type.
  void applyWindowProfile(const UserDefaults& defaults);
  std::uint32_t collectionBehavior() const { return m_collectionBehavior; }
  WindowSharingType sharingType() const { return m_sharingType; }
  // The top-level window (tests read its flags and find its buttons).
  QWidget* window() const { return m_window.get(); }

 private:
  void applyWindowFlags();
  // Whether a move of the window as it is reaches the screen (see setFrame).
  bool movesWhileShown() const;
  void stopMotion();
  void setAlphaNow(double alpha);
  static void restack();

  std::unique_ptr<QWidget> m_window;
  bool m_canType = false;
  int m_level = windowLevel::mainMenu;
  std::uint32_t m_collectionBehavior = 0;
  WindowSharingType m_sharingType = WindowSharingType::readOnly;
  bool m_floating = false;
  bool m_ignoresMouseEvents = true;
  double m_alpha = 1;
  QPointer<QVariantAnimation> m_frameMotion;
  QPointer<QVariantAnimation> m_alphaMotion;
};

}  // namespace zembrol
