#pragma once
// PopupPointerMonitor: looks at the pointer every 0.12 s while a request waits or an agent
// works. A card opened by pointing at the notch zone or resting on a pill hides soon after the
// pointer leaves it; a card that opened by itself collapses once nobody has touched it for the
// collapse interval; a countdown to the phone that has ended folds the cards once; a working
// pill shows its close button under the pointer. It owns the loop, the pointer and the time it
// reads, and asks the cards through PopupCards for everything else.
//
// Main thread only. The loop's timer holds it through a QPointer.

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "approval/popup_panels.h"
#include "model/agent_models.h"
#include "model/clock.h"
#include "model/escalation_info.h"
#include "model/geometry.h"
#include "model/scheduler.h"

namespace zembrol {

// What the monitor asks of the cards it watches.
class PopupCards {
 public:
  virtual ~PopupCards() = default;
  // No workspace switch under way and the HUD allowed: only then does a tick do anything.
  virtual bool mayShow() const = 0;
  virtual std::optional<NormalizedAgentRequest> currentRequest() const = 0;
  // The countdown to the phone that the card of `id` shows, if any.
  virtual std::optional<EscalationInfo> escalation(const std::string& id) const = 0;
  virtual std::vector<Rect> notchFrames() const = 0;
  // Seconds a card that opened by itself stays untouched before it collapses.
  virtual double collapseInterval() const = 0;
  // The notch card's panel and the corner slots (card, pill and pill model), once made.
  virtual const PanelWindow* notchPanel() const = 0;
  virtual std::vector<CornerSlot*> cornerSlots() const = 0;
  // Whether the cards on screen opened by themselves rather than for the pointer.
  virtual bool notchAutoOpened() const = 0;
  virtual bool cornersAutoOpened() const = 0;
  // Opens the cards for the pointer.
  virtual void openNotchCard(const NormalizedAgentRequest& request, const Rect& notchFrame) = 0;
  virtual void openCornerCards(const NormalizedAgentRequest& request) = 0;
  virtual void hideNotchCard(bool animated) = 0;
  virtual void hideCornerCards(bool animated) = 0;
  virtual void collapse(const std::string& id) = 0;
  virtual void updatePills() = 0;
};

class PopupPointerMonitor final : public QObject {
  Q_OBJECT
 public:
  // How often the monitor looks.
  static constexpr std::chrono::milliseconds kInterval{120};
  // How often it looks once the pointer has rested for kRestAfter with no card on screen (only
  // a pill to hover over, nothing timed under way): a waiting request may sit for hours.
  static constexpr std::chrono::milliseconds kRestingInterval{360};
  static constexpr std::chrono::milliseconds kRestAfter{960};

  // `clock`: none, the system clock. `pointer`: the pointer in the HUD's coordinates; none, the
  // real one.
  PopupPointerMonitor(PopupCards& cards, Scheduler& scheduler, const Clock* clock,
                      std::function<Point()> pointer, QObject* parent = nullptr);
  ~PopupPointerMonitor() override;

  // Starts the loop unless it runs.
  void start();
  // A stopped loop still takes its next tick, unless it must end at once (teardown: nothing may
  // come back on screen after it).
  void stop(bool atOnce);

  // What the cards tell the monitor.
  // A card opened, paged or was answered: the idle time starts again.
  void restartIdleTime();
  // A card starts to hide: the time the pointer left it no longer counts.
  void notchCardHides();
  void cornerCardsHide();
  // The user collapsed the cards: a pill under the pointer opens nothing until the pointer has
  // left every pill.
  void cardsCollapsed();

 private:
  struct Loop;
  void scheduleTick(const std::shared_ptr<Loop>& loop);
  void tick();
  void cornerTick(const NormalizedAgentRequest& request, Point pointer);
  void updatePillHover(Point pointer);
  bool inCornerCardZone(Point pointer) const;
  // The monitor's time: keeps counting while the machine sleeps.
  ContinuousTime now() const;
  Point pointer() const;
  // Notes where the pointer is; false once it has stayed put for kRestAfter.
  void notePointer(Point p);
  bool mayRest() const;

  PopupCards& m_cards;
  Scheduler& m_scheduler;
  const Clock* m_clock;
  std::function<Point()> m_pointer;
  std::shared_ptr<Loop> m_loop;
  ContinuousTime m_lastInteraction;
  std::optional<ContinuousTime> m_notchLeftAt;
  std::optional<ContinuousTime> m_cornerLeftAt;
  bool m_pillHoverArmed = true;
  std::optional<Point> m_lastPointer;
  ContinuousTime m_pointerMovedAt;
  // Requests whose card showed a countdown to the phone.
  std::set<std::string> m_escalationSeen;
};

}  // namespace zembrol
