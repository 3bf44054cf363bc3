#pragma once
// Display frames on the main thread. DisplayFrameSource ticks once per frame of the display while
// started (the Space coordinator counts frames with it); FrameClock shares one source among the
// views whose animations run for as long as something waits (the glow's pulse, the corner
// pill's), so that pulses on several panels share their frames, each member gets them at the
// rate it asks for, and none run at all while no member is shown and moving.
//
// Main thread only.

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "model/clock.h"

class QTimer;

namespace zembrol {

// Ticks once per display frame on the main thread while started.
class DisplayFrameSource {
 public:
  virtual ~DisplayFrameSource() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The most frames a second anyone needs now; a source never runs faster than its display.
  virtual void setRate(double /*framesPerSecond*/) {}
};

// Makes a source that calls `frame` per display frame; nothing when there is no screen.
using DisplayFrameSourceFactory =
    std::function<std::unique_ptr<DisplayFrameSource>(std::function<void()> frame)>;

// A precise QTimer at the primary screen's refresh rate (60 Hz when it reports none).
class QtDisplayFrameSource final : public DisplayFrameSource {
 public:
  QtDisplayFrameSource(double refreshRate, std::function<void()> frame);
  ~QtDisplayFrameSource() override;
  void start() override;
  void stop() override;
  void setRate(double framesPerSecond) override;
  // The application's factory: nothing without a screen.
  static std::unique_ptr<DisplayFrameSource> make(std::function<void()> frame);
  // The same at no more than `maxRate` frames a second.
  static std::unique_ptr<DisplayFrameSource> makeCapped(std::function<void()> frame,
                                                        double maxRate);

 private:
  std::unique_ptr<QTimer> m_timer;
  double m_displayRate;
};

class FrameClock final : public QObject {
  Q_OBJECT
 public:
  // The display's rate, up to this. A pulse is a slow fade that may run for hours while a
  // request waits, and under X every frame of a panel costs a round trip to the server and a
  // redraw by the compositor: 30 frames a second draw it smoothly at half the cost of 60.
  static constexpr double kMaxFramesPerSecond = 30;
  // A slow opacity fade (a breathing pulse) looks as smooth at this, and each frame wakes the
  // application, the X server and the compositor.
  static constexpr double kPulseFramesPerSecond = 15;

  // The application's: the system clock and the primary screen's rate, capped; made on first
  // use and owned by the application object.
  static FrameClock& shared();

  // `frames` makes the one source, on the first join; without a screen there are no frames.
  FrameClock(const Clock& clock, DisplayFrameSourceFactory frames, QObject* parent = nullptr);
  ~FrameClock() override;

  // `member`'s `frame` runs from now on at up to `framesPerSecond` (a second join replaces
  // both), until it leaves or is destroyed. The source runs at the fastest member's rate; a
  // slower member sits out the frames that come before its own is due.
  void join(const QObject* member, std::function<void()> frame,
            double framesPerSecond = kMaxFramesPerSecond);
  void leave(const QObject* member);
  bool contains(const QObject* member) const;
  // Whether the source runs: exactly while anyone has joined.
  bool isTicking() const { return m_ticking; }
  // The rate asked of the source: the fastest member's, capped; 0 without members.
  double rate() const { return m_rate; }
  // The members' time line, for the phases of their animations.
  MonotonicTime now() const { return m_clock.monotonicNow(); }
  // One frame: the callback of every member whose frame is due, in the order they joined. The
  // source calls it; tests call it in its place.
  void tick();

 private:
  void updateSource();

  const Clock& m_clock;
  DisplayFrameSourceFactory m_factory;
  std::unique_ptr<DisplayFrameSource> m_source;
  struct Member {
    const QObject* object;
    std::function<void()> frame;
    QMetaObject::Connection gone;
    double rate = 0;  // frames a second
    MonotonicTime::duration interval{};
    std::optional<MonotonicTime> last;  // its last frame
  };
  std::vector<Member> m_members;
  bool m_ticking = false;
  double m_rate = 0;
};

}  // namespace zembrol
