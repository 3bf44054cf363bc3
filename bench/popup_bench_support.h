#pragma once
// What the popup benchmarks share: a scheduler whose delayed steps never come due, a panel that
// ends every motion at once and never reaches a window system, and a queue of requests.

#include <memory>
#include <string>

#include "hud/panel_window.h"
#include "model/agent_request_store.h"
#include "model/scheduler.h"

#include <QWidget>

namespace zembrol::bench {

// Delayed steps never come due here: the cards are at rest before the timing starts.
class IdleScheduler final : public Scheduler {
 public:
  TimerId scheduleAfter(std::chrono::milliseconds, std::function<void()>) override {
    return ++m_next;
  }
  void cancel(TimerId) override {}
  void post(std::function<void()>) override {}

 private:
  TimerId m_next = 0;
};

// Ends every motion at once; the panels never reach a window system.
class StillPanel final : public PanelWindow {
 public:
  bool canType() const override { return true; }
  Rect frame() const override { return m_frame; }
  void setFrame(const Rect& frame, bool) override { m_frame = frame; }
  void setContentSize(Size size) override {
    m_frame.width = size.width, m_frame.height = size.height;
  }
  void animate(const PanelMotion& motion) override {
    if (motion.frame) m_frame = *motion.frame;
    if (motion.alpha) m_alpha = *motion.alpha;
  }
  double alphaValue() const override { return m_alpha; }
  void setAlphaValue(double alpha) override { m_alpha = alpha; }
  bool isVisible() const override { return m_visible; }
  bool isOnActiveSpace() const override { return true; }
  bool isKeyWindow() const override { return false; }
  void orderFrontRegardless() override { m_visible = true; }
  void orderOut() override { m_visible = false; }
  void close() override { m_visible = false; }
  int level() const override { return 101; }
  void setLevel(int) override {}
  bool isFloatingPanel() const override { return true; }
  void setFloatingPanel(bool) override {}
  bool ignoresMouseEvents() const override { return false; }
  void setIgnoresMouseEvents(bool) override {}
  void setContentView(QWidget* view) override { m_content.reset(view); }
  QWidget* contentView() const override { return m_content.get(); }

 private:
  Rect m_frame;
  double m_alpha = 1;
  bool m_visible = false;
  std::unique_ptr<QWidget> m_content;
};

// `count` pending command requests of the four agents in turn, oldest first.
inline void addPendingRequests(AgentRequestStore& store, int count) {
  const Date start = systemClock().now() - std::chrono::minutes(5);
  for (int i = 0; i < count; ++i) {
    NormalizedAgentRequest r;
    r.id = "claude:" + std::to_string(i);
    r.provider = static_cast<AgentProvider>(i % 4);
    r.origin = AgentRequestOrigin::claudeHook;
    r.requestType = AgentRequestType::bashCommand;
    r.title = "Run command";
    r.summary = "npm run build -- --project packages/app-" + std::to_string(i);
    r.details = "The agent wants to run a command in its working folder.";
    r.risk = RequestRisk::medium;
    r.createdAt = start + std::chrono::seconds(i);
    r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::allowForSession(),
                            AgentDecision::deny()};
    store.upsert(std::move(r));
  }
}

}  // namespace zembrol::bench
