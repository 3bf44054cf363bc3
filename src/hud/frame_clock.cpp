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

QScreen* frameScreen() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) return screen;
  const auto screens = QGuiApplication::screens();
  return screens.isEmpty() ? nullptr : screens.first();
}

}  // namespace

QtDisplayFrameSource::QtDisplayFrameSource(double refreshRate, std::function<void()> frame)
    : m_timer(std::make_unique<QTimer>()) {
  const double rate = refreshRate > 0 ? refreshRate : 60;
  m_timer->setTimerType(Qt::PreciseTimer);
  m_timer->setInterval(std::max(1, static_cast<int>(std::lround(1000.0 / rate))));
  QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), std::move(frame));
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
  const double rate = screen->refreshRate() > 0 ? screen->refreshRate() : 60;
  return std::make_unique<QtDisplayFrameSource>(std::min(rate, maxRate), std::move(frame));
}

FrameClock& FrameClock::shared() {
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

void FrameClock::join(const QObject* member, std::function<void()> frame) {
  const auto it = std::find_if(m_members.begin(), m_members.end(),
                               [member](const Member& entry) { return entry.object == member; });
  if (it != m_members.end()) {
    it->frame = std::move(frame);
    return;
  }
  // A member that forgets to leave still does when it goes.
  auto gone = connect(member, &QObject::destroyed, this, [this, member] { leave(member); });
  m_members.push_back({member, std::move(frame), gone});
  updateSource();
}

void FrameClock::leave(const QObject* member) {
  const auto it = std::find_if(m_members.begin(), m_members.end(),
                               [member](const Member& entry) { return entry.object == member; });
  if (it == m_members.end()) return;
  disconnect(it->gone);
  m_members.erase(it);
  updateSource();
}

bool FrameClock::contains(const QObject* member) const {
  return std::any_of(m_members.begin(), m_members.end(),
                     [member](const Member& entry) { return entry.object == member; });
}

void FrameClock::tick() {
  // A member may join or leave from its callback: walk a copy, and skip whoever left.
  const auto members = m_members;
  for (const Member& member : members) {
    if (contains(member.object)) member.frame();
  }
}

void FrameClock::updateSource() {
  const bool wanted = !m_members.empty();
  if (wanted && !m_source && m_factory) {
    const QPointer<FrameClock> self(this);
    m_source = m_factory([self] {
      if (self) self->tick();
    });
  }
  if (!m_source || wanted == m_ticking) return;
  m_ticking = wanted;
  if (wanted) {
    m_source->start();
  } else {
    m_source->stop();
  }
}

}  // namespace zembrol
