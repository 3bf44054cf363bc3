#pragma once
// What the popup benchmarks share: a scheduler whose delayed steps come due only when the
// benchmark says so, a panel that ends every motion at once and never reaches a window system,
// a factory that keeps a note of the panels it made, and a queue of requests.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hud/panel_window.h"
#include "model/agent_request_store.h"
#include "model/scheduler.h"

#include <QWidget>

namespace zembrol::bench {

// Delayed steps come due only through runDue(): the cards are at rest before the timing
// starts, and a benchmark runs the steps of one delay (the pointer monitor's tick) as the event
// loop would when their time comes.
class HeldScheduler final : public Scheduler {
 public:
  TimerId scheduleAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
    m_held.emplace(++m_next, Held{delay, std::move(work)});
    return m_next;
  }
  void cancel(TimerId id) override { m_held.erase(id); }
  void post(std::function<void()>) override {}

  // Runs the steps held with `delay` at the time of this call (not those they schedule);
  // how many ran.
  int runDue(std::chrono::milliseconds delay) {
    std::vector<std::function<void()>> due;
    for (auto it = m_held.begin(); it != m_held.end();) {
      if (it->second.delay == delay) {
        due.push_back(std::move(it->second.work));
        it = m_held.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& work : due) work();
    return static_cast<int>(due.size());
  }

 private:
  struct Held {
    std::chrono::milliseconds delay;
    std::function<void()> work;
  };
  std::map<TimerId, Held> m_held;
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

// Makes StillPanels and keeps a note of each (the coordinator owns them).
class PanelFactory {
 public:
  std::function<std::unique_ptr<PanelWindow>()> maker() {
    return [this] {
      auto panel = std::make_unique<StillPanel>();
      made.push_back(panel.get());
      return panel;
    };
  }
  std::vector<const StillPanel*> made;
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
