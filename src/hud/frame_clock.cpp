/*
 * Spreads the ticks of one display-rate timer over any number of animated members. Joining or
 * leaving recomputes the fastest rate asked for and starts, retunes or stops the single source.
 * Each tick of the source comes back through tick(), which picks the members whose interval has
 * nearly passed and calls them. The member list is the state all of this shares, and callbacks may
 * change it while a tick is under way.
 */
#include "hud/frame_clock.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace zembrol {

namespace {

// Null when the platform lists no screens; both factories then return no source.
QScreen* frameScreen() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) return screen;
  const auto screens = QGuiApplication::screens();
  return screens.isEmpty() ? nullptr : screens.first();
}

}  // namespace

// The timer is also the connection's context object, so the callback goes away with it. Nothing
// fires until start().
QtDisplayFrameSource::QtDisplayFrameSource(double refreshRate, std::function<void()> frame)
    : m_timer(std::make_unique<QTimer>()), m_displayRate(refreshRate > 0 ? refreshRate : 60) {
  m_timer->setTimerType(Qt::PreciseTimer);
  setRate(m_displayRate);
  QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), std::move(frame));
}

void QtDisplayFrameSource::setRate(double framesPerSecond) {
  // A rate of zero or less means the full display rate, not a stopped timer.
  const double rate =
      framesPerSecond > 0 ? std::min(framesPerSecond, m_displayRate) : m_displayRate;
  // Whole milliseconds: 60 a second gives 16.67, rounded to 17; 30 gives 33. Rates above 2000
  // would round to 0, which makes a QTimer fire on every pass of the event loop, hence the floor
  // of 1.
  const int interval = std::max(1, static_cast<int>(std::lround(1000.0 / rate)));
  // Setting it restarts a running timer: only when it changes.
  if (interval != m_timer->interval()) m_timer->setInterval(interval);
}

QtDisplayFrameSource::~QtDisplayFrameSource() = default;

void QtDisplayFrameSource::start() { m_timer->start(); }
void QtDisplayFrameSource::stop() { m_timer->stop(); }

std::unique_ptr<DisplayFrameSource> QtDisplayFrameSource::make(std::function<void()> frame) {
  QScreen* screen = frameScreen();
  if (!screen) return nullptr;
  return std::make_unique<QtDisplayFrameSource>(screen->refreshRate(), std::move(frame));
}

std::unique_ptr<DisplayFrameSource> QtDisplayFrameSource::makeCapped(std::function<void()> frame,
                                                                     double maxRate) {
  QScreen* screen = frameScreen();
  if (!screen) return nullptr;
  // The fallback has to come before the cap: min(0, 30) would pass 0 on, and the constructor would
  // turn that into an uncapped 60.
  const double rate = screen->refreshRate() > 0 ? screen->refreshRate() : 60;
  return std::make_unique<QtDisplayFrameSource>(std::min(rate, maxRate), std::move(frame));
}

FrameClock& FrameClock::shared() {
  // The pointer clears itself when the application object deletes the clock, so a later call makes
  // a new one instead of returning a dangling reference.
  static QPointer<FrameClock> clock;
  if (!clock) {
    clock = new FrameClock(
        systemClock(),
        [](std::function<void()> frame) {
          return QtDisplayFrameSource::makeCapped(std::move(frame), kMaxFramesPerSecond);
        },
        QCoreApplication::instance());
  }
  return *clock;
}

FrameClock::FrameClock(const Clock& clock, DisplayFrameSourceFactory frames, QObject* parent)
    : QObject(parent), m_clock(clock), m_factory(std::move(frames)) {}

FrameClock::~FrameClock() {
  if (m_source) m_source->stop();
}

void FrameClock::join(const QObject* member, std::function<void()> frame, double framesPerSecond) {
  // The lower bound keeps 1 / rate finite: asking for 0 or less gives one frame a second.
  const double rate = std::clamp(framesPerSecond, 1.0, kMaxFramesPerSecond);
  const auto interval =
      std::chrono::duration_cast<MonotonicTime::duration>(std::chrono::duration<double>(1 / rate));
  const auto it = std::find_if(m_members.begin(), m_members.end(),
                               [member](const Member& entry) { return entry.object == member; });
  // Joining again keeps the member's place, its destroyed connection and the time of its last
  // frame, so it earns no extra early frame.
  if (it != m_members.end()) {
    it->frame = std::move(frame);
    it->rate = rate;
    it->interval = interval;
  } else {
    // A member that forgets to leave still does when it goes.
    auto gone = connect(member, &QObject::destroyed, this, [this, member] { leave(member); });
    // With no last frame, a new member is due at the very next tick.
    m_members.push_back({member, std::move(frame), gone, rate, interval, std::nullopt});
  }
  updateSource();
}

void FrameClock::leave(const QObject* member) {
  const auto it = std::find_if(m_members.begin(), m_members.end(),
                               [member](const Member& entry) { return entry.object == member; });
  if (it == m_members.end()) return;
  // Otherwise every leave and later join would add one more live connection to the same object.
  disconnect(it->gone);
  m_members.erase(it);
  updateSource();
}

bool FrameClock::contains(const QObject* member) const {
  return std::any_of(m_members.begin(), m_members.end(),
                     [member](const Member& entry) { return entry.object == member; });
}

void FrameClock::tick() {
  const MonotonicTime time = now();
  // Due a little early: a source's frames come at its interval give or take a little, and
  // one a hair early must not be skipped (a slow member would drop to half its rate).
  const auto due = [time](const Member& member) {
    // At 15 frames a second the interval is 66.7 ms and the threshold 60 ms. A 33 ms source ticks
    // at 33 (not due) and 66 (due), though 66 is still short of the full interval.
    return !member.last || time - *member.last >= member.interval * 9 / 10;
  };
  std::vector<const QObject*> called;
  for (Member& member : m_members) {
    if (!due(member)) continue;
    // Stamped before any callback runs, so a slow callback does not shift the members' schedule.
    member.last = time;
    called.push_back(member.object);
  }
  // A member may join or leave from its callback: walk a copy, and skip whoever left.
  const auto members = m_members;
  for (const Member& member : members) {
    // contains() asks the live list each time and compares addresses only, so a member destroyed
    // by an earlier callback is skipped without being touched.
    if (std::find(called.begin(), called.end(), member.object) != called.end() &&
        contains(member.object)) {
      member.frame();
    }
  }
}

void FrameClock::updateSource() {
  const bool wanted = !m_members.empty();
  m_rate = 0;
  for (const Member& member : m_members) m_rate = std::max(m_rate, member.rate);
  // A factory that returned nothing is asked again at the next join. Once made, the source is kept
  // and reused across stops.
  if (wanted && !m_source && m_factory) {
    const QPointer<FrameClock> self(this);
    m_source = m_factory([self] {
      if (self) self->tick();
    });
  }
  // Set before start(), so the first interval is already right. Skipped without members, since 0
  // would be read as the full display rate.
  if (m_source && wanted) m_source->setRate(m_rate);
  // Only a change between idle and ticking goes on: starting a running QTimer again would push
  // back its pending frame.
  if (!m_source || wanted == m_ticking) return;
  m_ticking = wanted;
  if (wanted) {
    m_source->start();
  } else {
    m_source->stop();
  }
}

}  // namespace zembrol
