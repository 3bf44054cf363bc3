#include "app/status_icon.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>

namespace zembrol {
namespace {

using namespace std::chrono_literals;
constexpr qreal kScale = 4;  // pixels per point, so probes land well inside each region

// The pixel at point (x, y) of the icon, y measured downwards from the top.
QColor at(const QImage& image, qreal x, qreal y) {
  return image.pixelColor(static_cast<int>(x * kScale), static_cast<int>(y * kScale));
}

void keep(const QImage& image, const QString& name) {
  const QString folder = QStringLiteral(ZEMBROL_TEST_ARTIFACTS);
  QDir().mkpath(folder);
  image.save(folder + "/" + name + ".png");
}

// A point inside the filled bar (x 3.2-14.8, y 6.25-11.75 from the top), away from the outline.
constexpr qreal kInsideY = 8.0;

TEST(StatusIconTest, WithoutGlowingAgentsItIsABlackTemplateOutline) {
  for (const auto& [active, colors] :
       {std::pair{false, std::vector<QColor>{Qt::red}}, std::pair{true, std::vector<QColor>{}}}) {
    const StatusIconImage icon = statusIcon(active, true, colors, kScale);
    EXPECT_TRUE(icon.isTemplate);
    EXPECT_EQ(icon.image.width(), 18 * kScale);
    EXPECT_EQ(at(icon.image, 9, kInsideY).alpha(), 0);  // the inside stays empty
    EXPECT_EQ(at(icon.image, 9, 3).alpha(), 0);         // the top is open
    const QColor side = at(icon.image, 3.2, kInsideY);  // the left side is drawn
    EXPECT_GT(side.alpha(), 200);
    EXPECT_LT(side.red() + side.green() + side.blue(), 60);
  }
  keep(statusIcon(false, false, {}, kScale).image, "status-icon-template");
}

TEST(StatusIconTest, GlowingAgentsShareTheShapeInEqualStripesLeftToRight) {
  const std::vector<QColor> colors{QColor(220, 40, 40), QColor(40, 200, 60), QColor(40, 60, 220)};
  const StatusIconImage icon = statusIcon(true, true, colors, kScale);
  keep(icon.image, "status-icon-three-agents");
  EXPECT_FALSE(icon.isTemplate);
  // Stripe i of 3 spans x 6i to 6(i+1); probe the middle of the part inside the bar.
  const qreal probes[] = {4.6, 9.0, 13.4};
  const auto dominant = [](const QColor& c) {
    if (c.red() > c.green() && c.red() > c.blue()) return 0;
    if (c.green() > c.red() && c.green() > c.blue()) return 1;
    return 2;
  };
  for (int i = 0; i < 3; ++i) {
    const QColor pixel = at(icon.image, probes[i], kInsideY);
    EXPECT_EQ(dominant(pixel), i) << "stripe " << i;
    EXPECT_EQ(pixel.alpha(), 255) << "stripe " << i;
  }
  // The outline is white and framed the shape; outside the shape nothing is drawn.
  const QColor side = at(icon.image, 14.8, kInsideY);
  EXPECT_GT(std::min({side.red(), side.green(), side.blue()}), 200);
  EXPECT_EQ(at(icon.image, 1, kInsideY).alpha(), 0);
  EXPECT_EQ(at(icon.image, 9, 2).alpha(), 0);
}

TEST(StatusIconTest, WithoutAttentionTheColoursAreTranslucentAndTheOutlineIsNot) {
  const StatusIconImage calm = statusIcon(true, false, {QColor(40, 60, 220)}, kScale);
  keep(calm.image, "status-icon-one-agent-calm");
  EXPECT_NEAR(at(calm.image, 9, kInsideY).alpha(), 0.72 * 255, 3);
  EXPECT_EQ(at(calm.image, 14.8, kInsideY).alpha(), 255);
  // One colour fills the whole width of the bar, light at the bottom, full at the top.
  const QColor left = at(calm.image, 4.2, kInsideY);
  const QColor right = at(calm.image, 13.8, kInsideY);
  EXPECT_EQ(left, right);
  const QColor top = at(calm.image, 9, 6.6);
  const QColor bottom = at(calm.image, 9, 11.2);
  EXPECT_GT(bottom.red(), top.red());
}

TEST(StatusIconTest, SessionRowsNameTheAgentAndHowLongItHasBeenInItsState) {
  const Date now = Date(std::chrono::hours(500000));
  using State = LiveActivityTracker::SessionSnapshot::State;
  struct Case {
    AgentProvider provider;
    std::optional<std::string> project;
    State state;
    std::chrono::seconds ago;
    QString title, detail;
    SessionDetailTone tone;
  };
  const Case cases[] = {
      {AgentProvider::codex, "Zembrol", State::working, 90s, "Codex \u00B7 Zembrol", "working 1m",
       SessionDetailTone::secondary},
      {AgentProvider::claudeCode, std::nullopt, State::idle, 3725s, "Claude Code",
       "idle 1h 02m ago", SessionDetailTone::tertiary},
      {AgentProvider::codex, "", State::waiting, 9999s, "Codex", "waiting for you",
       SessionDetailTone::alert},
  };
  for (const Case& c : cases) {
    LiveActivityTracker::SessionSnapshot session;
    session.provider = c.provider;
    session.project = c.project;
    session.state = c.state;
    session.since = now - c.ago;
    const SessionRowTexts texts = sessionRowTexts(session, now);
    EXPECT_EQ(texts.title, c.title);
    EXPECT_EQ(texts.detail, c.detail);
    EXPECT_EQ(texts.tone, c.tone);
  }
}

TEST(StatusIconTest, DurationsAreShortAndNeverNegative) {
  const std::pair<double, const char*> cases[] = {
      {-5, "0s"},       {0, "0s"},        {59.9, "59s"},    {61, "1m"},       {3599, "59m"},
      {3600, "1h 00m"}, {3725, "1h 02m"}, {7200, "2h 00m"}, {1.0 / 0.0, "0s"}};
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(formatDuration(seconds), QString(text)) << seconds;
  }
}

TEST(StatusIconTest, TheSessionDotIsAnEightPointCircleFaintWhenIdle) {
  for (const bool idle : {false, true}) {
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.scale(4, 4);
    EXPECT_TRUE(sessionDot(painter, QColor(0, 128, 255), idle, QRectF(0, 0, 10, 10)));
    painter.end();
    EXPECT_NEAR(image.pixelColor(20, 20).alpha(), idle ? 0.35 * 255 : 255, 2);
    EXPECT_EQ(image.pixelColor(2, 20).alpha(), 0);  // the one-point inset stays empty
  }
}

}  // namespace
}  // namespace zembrol
