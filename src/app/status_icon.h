#pragma once
// What the tray shows: the notch-shaped icon (an outline while no agent glows, filled with the
// glowing agents' colours while any does), and the texts and dot of one session row of the
// tray menu. Stateless; main thread (QPainter on images).

#include <QColor>
#include <QImage>
#include <QString>

#include <vector>

#include "activity/live_activity_tracker.h"

class QPainter;
class QRectF;

namespace zembrol {

// The icon's size in points; images are drawn at `scale` pixels per point.
inline constexpr int kStatusIconPoints = 18;

struct StatusIconImage {
  QImage image;
  // A monochrome outline the tray may tint; otherwise the image is drawn as it is.
  bool isTemplate = false;
};

// `active`: the live glow has entries; `attention`: one of them is bright; `colors`: the
// glowing agents' primary colours, in glow order.
StatusIconImage statusIcon(bool active, bool attention, const std::vector<QColor>& colors,
                           qreal scale = 1);

// How a session row's detail is coloured.
enum class SessionDetailTone { alert, secondary, tertiary };

struct SessionRowTexts {
  QString title;   // "Codex · Zembrol"
  QString detail;  // "working 1m", "idle 1h 02m ago", "waiting for you"
  SessionDetailTone tone = SessionDetailTone::secondary;
};

SessionRowTexts sessionRowTexts(const LiveActivityTracker::SessionSnapshot& session, Date now);

// The 8-point dot inside `rect` (inset by one point), faint for an idle session.
bool sessionDot(QPainter& painter, const QColor& color, bool idle, const QRectF& rect);

// "0s", "59s", "1m", "59m", "1h 02m": seconds truncated toward zero; negative reads "0s".
QString formatDuration(double seconds);

}  // namespace zembrol
