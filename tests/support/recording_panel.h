#pragma once
// A panel that records what it is asked and ends every motion at once (the motion is kept in
// `motions`), so the popups' rules can be checked without a window system. It owns its
// content view like the real one.

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "hud/panel_window.h"

namespace zembrol::testing {

class RecordingPanel final : public PanelWindow {
 public:
  ~RecordingPanel() override {
    if (m_destroyed) *m_destroyed = true;
    if (m_whenDestroyed) m_whenDestroyed(this);
  }

  bool canType() const override { return true; }
  Rect frame() const override { return m_frame; }
  void setFrame(const Rect& frame, bool) override { m_frame = frame; }
  void setContentSize(Size size) override {
    m_frame.width = size.width, m_frame.height = size.height;
  }
  void animate(const PanelMotion& motion) override {
    motions.push_back(motion);
    if (motion.frame) m_frame = *motion.frame;
    if (motion.alpha) m_alpha = *motion.alpha;
  }
  double alphaValue() const override { return m_alpha; }
  void setAlphaValue(double alpha) override { m_alpha = alpha; }
  bool isVisible() const override { return m_visible; }
  bool isOnActiveSpace() const override {
    ++activeSpaceChecks;
    return onActiveSpace;
  }
  bool isKeyWindow() const override { return key; }
  void orderFrontRegardless() override {
    m_visible = true;
    ++orderFronts;
  }
  void orderOut() override {
    m_visible = false;
    ++orderOuts;
  }
  void close() override {
    m_visible = false;
    closed = true;
  }
  int level() const override { return m_level; }
  void setLevel(int level) override { m_level = level; }
  bool isFloatingPanel() const override { return m_floating; }
  void setFloatingPanel(bool floating) override { m_floating = floating; }
  bool ignoresMouseEvents() const override { return false; }
  void setIgnoresMouseEvents(bool) override {}
  void setContentView(QWidget* view) override { m_content.reset(view); }
  QWidget* contentView() const override { return m_content.get(); }

  // Set by the test.
  bool onActiveSpace = true;
  bool key = false;
  void watchDestruction(bool* destroyed) { m_destroyed = destroyed; }
  // Told as the panel goes (a shelf that keeps the live panels drops it).
  void whenDestroyed(std::function<void(RecordingPanel*)> told) {
    m_whenDestroyed = std::move(told);
  }
  // Recorded.
  std::vector<PanelMotion> motions;
  int orderFronts = 0;
  int orderOuts = 0;
  // Asked of a shown pill at each update of the corner pills.
  mutable int activeSpaceChecks = 0;
  bool closed = false;

 private:
  Rect m_frame{0, 0, 360, 120};
  double m_alpha = 1;
  bool m_visible = false;
  int m_level = 101;
  bool m_floating = true;
  std::unique_ptr<QWidget> m_content;
  bool* m_destroyed = nullptr;
  std::function<void(RecordingPanel*)> m_whenDestroyed;
};

}  // namespace zembrol::testing
