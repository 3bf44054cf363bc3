#pragma once
// Display frames on the main thread. DisplayFrameSource ticks once per frame of the display while
// started (the Space coordinator counts frames with it); FrameClock shares one source among the
// views whose animations run for as long as something waits (the glow's pulse, the corner
// pill's), so that pulses on several panels share their frames, and none run at all while no
// member is shown and moving.
//
// Main thread only.

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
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
  // The application's factory: nothing without a screen.
  static std::unique_ptr<DisplayFrameSource> make(std::function<void()> frame);
  // The same at no more than `maxRate` frames a second.
  static std::unique_ptr<DisplayFrameSource> makeCapped(std::function<void()> frame,
                                                        double maxRate);

 private:
  std::unique_ptr<QTimer> m_timer;
};

class FrameClock final : public QObject {
  Q_OBJECT
 public:
  // The display's rate, up to this. A pulse is a slow fade that may run for hours while a
  // request waits, and under X every frame of a panel costs a round trip to the server and a
  // redraw by the compositor: 30 frames a second draw it smoothly at half the cost of 60.
  static constexpr double kMaxFramesPerSecond = 30;

  // The application's: the system clock and the primary screen's rate, capped; made on first
  // use and owned by the application object.
  static FrameClock& shared();

  // `frames` makes the one source, on the first join; without a screen there are no frames.
  FrameClock(const Clock& clock, DisplayFrameSourceFactory frames, QObject* parent = nullptr);
  ~FrameClock() override;

  // `member`'s `frame` runs once per frame from now on (a second join replaces it), until it
  // leaves or is destroyed.
  void join(const QObject* member, std::function<void()> frame);
  void leave(const QObject* member);
  bool contains(const QObject* member) const;
  // Whether the source runs: exactly while anyone has joined.
  bool isTicking() const { return m_ticking; }
  // The members' time line, for the phases of their animations.
  MonotonicTime now() const { return m_clock.monotonicNow(); }
  // One frame: every member's callback, in the order they joined. The source calls it; tests
  // call it in its place.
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
  };
  std::vector<Member> m_members;
  bool m_ticking = false;
};

}  // namespace zembrol
