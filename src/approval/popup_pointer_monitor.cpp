/*
 * Polls the pointer with a timer that rearms itself and turns what it finds into calls that open,
 * hide or collapse the cards. One tick handles the close buttons of the pills first, then the
 * corner cards, then the notch card, and only afterwards is the delay to the next tick chosen.
 * Both kinds of card share m_lastInteraction, so touching one also holds off the idle collapse of
 * the other, while each kind has its own leave time for the hover grace. The cards have to report
 * openings, hides and collapses back through the small notification methods, or old times would
 * count against the next card.
 */
#include "approval/popup_pointer_monitor.h"

#include <QCursor>
#include <QPointer>

#include <algorithm>

#include "platform/screens.h"

namespace zembrol {

namespace {

// The pointer zones.
constexpr double kNotchZoneX = 16;
constexpr double kNotchZoneY = 6;
constexpr double kCardZone = 4;
// The pill insets are negated where they are used, so they shrink the frame: a 130 × 28 pill panel
// opens cards from its inner 110 × 8 and shows its close button over its inner 122 × 20.
constexpr double kPillOpenInset = 10;
constexpr double kPillCloseInset = 4;
constexpr std::chrono::milliseconds kHoverGrace{
    350};  // a hover-opened card outlives the pointer by this

bool shows(const PanelWindow* panel) { return panel && panel->isVisible(); }

}  // namespace

// The loop's handle: a cancelled loop ends after its next tick.
struct PopupPointerMonitor::Loop {
  bool cancelled = false;
  Scheduler::TimerId timer = 0;
};

PopupPointerMonitor::PopupPointerMonitor(PopupCards& cards, Scheduler& scheduler,
                                         const Clock* clock, std::function<Point()> pointer,
                                         QObject* parent)
    : QObject(parent),
      m_cards(cards),
      m_scheduler(scheduler),
      m_clock(clock),
      m_pointer(std::move(pointer)) {
  m_lastInteraction = now();
}

PopupPointerMonitor::~PopupPointerMonitor() = default;

ContinuousTime PopupPointerMonitor::now() const {
  return (m_clock ? *m_clock : systemClock()).continuousNow();
}

Point PopupPointerMonitor::pointer() const {
  if (m_pointer) return m_pointer();
  return pointFromQt(QPointF(QCursor::pos()), primaryScreenGeometry());
}

void PopupPointerMonitor::restartIdleTime() { m_lastInteraction = now(); }
// Without this a later card would inherit the old leave time and could hide on its first tick
// without the pointer.
void PopupPointerMonitor::notchCardHides() { m_notchLeftAt.reset(); }
void PopupPointerMonitor::cornerCardsHide() { m_cornerLeftAt.reset(); }
void PopupPointerMonitor::cardsCollapsed() { m_pillHoverArmed = false; }

// ---- The loop ----

void PopupPointerMonitor::start() {
  if (m_loop) return;
  // With no last position mayRest() answers false, so a new loop begins at the short interval. A
  // loop stopped earlier keeps its own Loop object and flag, so starting again does not revive it.
  m_lastPointer.reset();
  m_loop = std::make_shared<Loop>();
  scheduleTick(m_loop);
}

void PopupPointerMonitor::scheduleTick(const std::shared_ptr<Loop>& loop) {
  const QPointer<PopupPointerMonitor> self(this);
  loop->timer = m_scheduler.scheduleAfter(mayRest() ? kRestingInterval : kInterval, [self, loop] {
    if (!self) return;
    self->tick();
    // The tick calls out to the cards, which may destroy the monitor or stop the loop, so both are
    // checked again before rearming.
    if (self && !loop->cancelled) self->scheduleTick(loop);
  });
}

void PopupPointerMonitor::stop(bool atOnce) {
  if (!m_loop) return;
  m_loop->cancelled = true;
  if (atOnce) m_scheduler.cancel(m_loop->timer);
  m_loop.reset();
}

bool PopupPointerMonitor::mayRest() const {
  // The pointer rests after 960 ms, which is eight ticks of 120 ms without a move; the next delay
  // is then 360 ms. A move seen by a slow tick brings the delay back to 120 ms.
  if (!m_lastPointer || now() - m_pointerMovedAt < kRestAfter) return false;
  if (m_notchLeftAt || m_cornerLeftAt) return false;
  if (shows(m_cards.notchPanel())) return false;
  const std::vector<CornerSlot*> corners = m_cards.cornerSlots();
  return std::none_of(corners.begin(), corners.end(),
                      [](const CornerSlot* slot) { return shows(slot->panel.get()); });
}

void PopupPointerMonitor::notePointer(Point p) {
  if (m_lastPointer && *m_lastPointer == p) return;
  m_lastPointer = p;
  m_pointerMovedAt = now();
}

// ---- One look ----

bool PopupPointerMonitor::inCornerCardZone(Point p) const {
  const std::vector<CornerSlot*> corners = m_cards.cornerSlots();
  return std::any_of(corners.begin(), corners.end(), [&](const CornerSlot* slot) {
    const PanelWindow* panel = slot->panel.get();
    return shows(panel) && panel->frame().outset(kCardZone, kCardZone).contains(p);
  });
}

void PopupPointerMonitor::updatePillHover(Point p) {
  for (CornerSlot* slot : m_cards.cornerSlots()) {
    const bool show = shows(slot->pill.get()) &&
                      slot->pill->frame().outset(-kPillCloseInset, -kPillCloseInset).contains(p) &&
                      !slot->pillModel.attention();
    // Written on every tick for every slot, so a pill that was hidden or began asking for
    // attention loses its close button too.
    slot->pillModel.setShowClose(show);
  }
}

void PopupPointerMonitor::tick() {
  if (!m_cards.mayShow()) {
    // Forgetting the position keeps the loop at the short interval while cards may not show, and
    // makes the first look afterwards count as a move.
    m_lastPointer.reset();
    return;
  }
  const Point p = pointer();
  notePointer(p);
  updatePillHover(p);
  const std::optional<NormalizedAgentRequest> current = m_cards.currentRequest();
  if (!current || current->origin == AgentRequestOrigin::preview) {
    m_cards.hideNotchCard(true);
    m_cards.hideCornerCards(true);
    m_cards.updatePills();
    return;
  }
  // Runs before the notch part because it may renew m_lastInteraction, which the idle check below
  // reads.
  cornerTick(*current, p);
  const PanelWindow* notch = m_cards.notchPanel();  // made once, kept until teardown
  if (shows(notch) && !notch->isOnActiveSpace()) m_cards.hideNotchCard(false);

  std::optional<Rect> zone;
  for (const Rect& frame : m_cards.notchFrames()) {
    if (frame.outset(kNotchZoneX, kNotchZoneY).contains(p)) {
      zone = frame;
      break;
    }
  }
  const bool inZone = zone.has_value();
  const bool cardVisible = shows(notch);
  const bool inCard = cardVisible && notch->frame().outset(kCardZone, kCardZone).contains(p);
  const ContinuousTime t = now();

  // A countdown to the phone that was shown and has ended: the request went to the phone.
  if (m_cards.escalation(current->id)) {
    m_escalationSeen.insert(current->id);
  } else if (m_escalationSeen.erase(current->id) > 0) {
    // erase() finds the id only once for each countdown seen, so the cards fold at most once when
    // it ends. If the pointer is on a card or the notch zone at that moment they stay open, and
    // this is not tried again.
    const std::vector<CornerSlot*> corners = m_cards.cornerSlots();
    const bool cornersShow =
        std::any_of(corners.begin(), corners.end(),
                    [](const CornerSlot* slot) { return shows(slot->panel.get()); });
    const bool pointedAt = inCornerCardZone(p) || inZone || inCard;
    if (!pointedAt && (cardVisible || cornersShow)) m_cards.collapse(current->id);
  }

  if (cardVisible && (inZone || inCard || notch->isKeyWindow())) {
    m_lastInteraction = t;
    m_notchLeftAt.reset();
  } else if (cardVisible && m_cards.notchAutoOpened()) {
    if (std::chrono::duration<double>(t - m_lastInteraction).count() >=
        m_cards.collapseInterval()) {
      m_cards.collapse(current->id);
    }
  } else if (cardVisible) {
    // The first tick outside only notes the time. With ticks every 120 ms the card stays at 120
    // and 240 ms and hides at 360 ms, the first one past the 350 ms grace.
    if (!m_notchLeftAt) m_notchLeftAt = t;
    if (t - *m_notchLeftAt > kHoverGrace) m_cards.hideNotchCard(true);
  } else if (zone) {
    m_cards.openNotchCard(*current, *zone);
  }
}

void PopupPointerMonitor::cornerTick(const NormalizedAgentRequest& request, Point p) {
  const std::vector<CornerSlot*> before = m_cards.cornerSlots();
  const bool offSpace = std::any_of(before.begin(), before.end(), [](const CornerSlot* slot) {
    const PanelWindow* panel = slot->panel.get();
    return shows(panel) && !panel->isOnActiveSpace();
  });
  if (offSpace) m_cards.hideCornerCards(false);
  // The hide may have brought pills into new slots.
  const std::vector<CornerSlot*> corners = m_cards.cornerSlots();
  const ContinuousTime t = now();
  if (inCornerCardZone(p)) {
    m_lastInteraction = t;
    m_cornerLeftAt.reset();
    m_cards.updatePills();
    return;
  }
  const bool cardsShow = std::any_of(corners.begin(), corners.end(), [](const CornerSlot* slot) {
    return shows(slot->panel.get());
  });
  if (cardsShow) {
    const bool focused = std::any_of(corners.begin(), corners.end(), [](const CornerSlot* slot) {
      const PanelWindow* panel = slot->panel.get();
      return panel && panel->isKeyWindow();
    });
    // Keyboard focus counts as a touch, so a card being typed in stays open wherever the pointer
    // is.
    if (focused) {
      m_lastInteraction = t;
      m_cornerLeftAt.reset();
    } else if (m_cards.cornersAutoOpened()) {
      if (std::chrono::duration<double>(t - m_lastInteraction).count() >=
          m_cards.collapseInterval()) {
        m_cards.collapse(request.id);
      }
    } else {
      if (!m_cornerLeftAt) m_cornerLeftAt = t;
      if (t - *m_cornerLeftAt > kHoverGrace) m_cards.hideCornerCards(true);
    }
    m_cards.updatePills();
    return;
  }
  const bool hovering = std::any_of(corners.begin(), corners.end(), [&](const CornerSlot* slot) {
    const PanelWindow* pill = slot->pill.get();
    return shows(pill) && pill->frame().outset(-kPillOpenInset, -kPillOpenInset).contains(p);
  });
  if (!hovering) {
    // Arming happens only with no corner card on screen and the pointer off every pill's opening
    // area. After a collapse the pointer may still lie on the pill that appears, and it would
    // reopen the cards at once if the flag were not cleared.
    m_pillHoverArmed = true;
  } else if (m_pillHoverArmed) {
    m_cards.openCornerCards(request);
  }
  m_cards.updatePills();
}

}  // namespace zembrol
