// The corner pill offscreen: its words, its clicks, its scale and its pulse, with pixels probed
// at points computed from its layout; every grab is saved under build/test-artifacts.
#include "approval/corner_pill.h"

#include <QAccessible>
#include <QHelpEvent>
#include <QTest>
#include <QPointer>
#include <QToolTip>
#include <QVariantAnimation>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "approval/panel_style.h"
#include "card_fixture.h"
#include "hud/frame_clock.h"
#include "model/agent_colors.h"
#include "model/localization.h"
#include "support/counting_paint_device.h"

namespace zembrol {
namespace {

using testing::colorNear;

// 2001-01-01 plus `seconds`: the pulse's phase is counted from there.
Date pulseTime(double seconds) {
  // The cast is needed because a duration in fractional seconds does not convert implicitly to a
  // coarser or integer tick; it cuts off what is below one tick. 978307200 is the Unix time of
  // 2001-01-01 UTC, so pulseTime(0.45) lies 0.45 s into the first period.
  return Date(std::chrono::duration_cast<Date::duration>(
      std::chrono::duration<double>(978307200 + seconds)));
}

// Drives a real CornerPill through its PillModel and counts its two callbacks. The clock,
// preferences and model are declared before the pill, so they outlive it when the fixture is
// destroyed.
class CornerPillTest : public ::testing::Test {
 protected:
  // Fills the model before the pill is built, so the pill starts in the requested state; tests
  // make later changes through `model`. A second call builds the new pill before the old one is
  // destroyed, and `expands` and `closes` carry on counting.
  CornerPill& show(std::vector<AgentProvider> providers, bool attention, double scale = 1.0) {
    model.setProviders(providers);
    model.setAttention(attention);
    model.setSizeScale(scale);
    ApprovalCardContext context;
    context.clock = &clock;
    context.preferences = &preferences;
    context.palette = [](AgentProvider p) { return iconPalette(p); };
    context.frames = frames;
    pill = std::make_unique<CornerPill>(
        model, [this] { ++expands; }, [this] { ++closes; }, context);
    // The pill is a window of its own here, with no parent layout to size it, so the test gives it
    // the size it asks for.
    pill->resize(pill->sizeHint());
    pill->show();
    QCoreApplication::processEvents();
    return *pill;
  }
  QImage grab(const std::string& name) {
    // The model may have changed since show(), and with it the size the pill wants; without this
    // the grab would have the old size. ARGB32 is not premultiplied, so the probes read colour and
    // alpha directly.
    pill->resize(pill->sizeHint());
    QImage image = pill->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const std::filesystem::path dir = ZEMBROL_TEST_ARTIFACTS_DIR;
    std::filesystem::create_directories(dir);
    image.save(QString::fromStdString((dir / (name + ".png")).string()));
    return image;
  }
  // Takes pill coordinates, as layout() gives them, and rounds to the nearest pixel. No events are
  // processed afterwards: the tests read the counters straight after the click.
  void clickAt(QPointF point) {
    QTest::mouseClick(pill.get(), Qt::LeftButton, {}, point.toPoint());
  }
  // The capsule's fill under a colour `c`: the dark base with the colour at 0.3 over it.
  static QColor fill(const QColor& c) {
    // Example: a channel at full strength gives 0.3 × 1 + 0.7 × 0.045 = 0.33, about 85 of 255.
    QColor tint = c;
    tint.setAlphaF(0.3f);
    return composited(tint, QColor::fromRgbF(0.045f, 0.045f, 0.05f));
  }
  // `c` is taken by value, so setting the alpha leaves constants such as kClaude opaque. The tests
  // chain it with fill(): a dot or border at some opacity over the tinted capsule.
  static QColor over(QColor c, double opacity, const QColor& below) {
    c.setAlphaF(static_cast<float>(opacity));
    return composited(c, below);
  }

  testing::ManualClock clock;
  FixedDisplayPreferences preferences;
  // Must be set before show(), which hands it to the pill. A test that points it at a local
  // FrameClock has to reset the pill before that clock goes out of scope, as the fixture's pill
  // would otherwise outlive it.
  FrameClock* frames = nullptr;  // none: the shared one
  PillModel model;
  std::unique_ptr<CornerPill> pill;
  int expands = 0;
  int closes = 0;
};

// The first palette colour is the one the dot, the border and the tint of the capsule are compared
// with.
const QColor kClaude = toQColor(iconPalette(AgentProvider::claudeCode)[0]);

TEST_F(CornerPillTest, LabelsNameTheAgentsOrAskForApproval) {
  const struct {
    AgentProvider provider;
    const char* label;
  } cases[] = {{AgentProvider::claudeCode, "Claude"},
               {AgentProvider::codex, "Codex"},
               {AgentProvider::openCode, "OpenCode"},
               {AgentProvider::chatGPT, "ChatGPT"}};
  show({AgentProvider::claudeCode, AgentProvider::codex, AgentProvider::openCode,
        AgentProvider::chatGPT},
       false);
  for (const auto& c : cases) EXPECT_EQ(pill->title(c.provider), c.label);
  EXPECT_EQ(pill->titles(), (std::vector<std::string>{"Claude", "Codex", "OpenCode", "ChatGPT"}));
  // With four agents shown, the title for each one leaves out its name, unlike the case of a
  // single agent in the next test.
  model.setAttention(true);
  model.setWaitingCount(1);
  for (const auto& c : cases) EXPECT_EQ(pill->title(c.provider), "Needs approval");
  // Asking: every waiting agent's dot side by side, then one label that counts the requests.
  model.setWaitingCount(5);
  EXPECT_EQ(pill->titles(), (std::vector<std::string>{"5 need approval"}));
  const CornerPill::Layout l = pill->layout();
  // These two assertions guard the indexing below, which reads dots[3] and labels[0].
  ASSERT_EQ(l.dots.size(), 4u);
  ASSERT_EQ(l.labels.size(), 1u);
  for (std::size_t i = 1; i < l.dots.size(); ++i)
    EXPECT_LT(l.dots[i - 1].right(), l.dots[i].left());
  EXPECT_LT(l.dots[3].right(), l.labels[0].left());
  EXPECT_LE(l.labels[0].right(), l.capsule.right());
  grab("pill-four-agents-attention");
}

// The pill names the agent that waits, on screen and to a screen reader.
TEST_F(CornerPillTest, ItNamesTheAgentThatWaitsForTheEyeAndForAScreenReader) {
  // Asks for the accessible interface anew each time, so it reads the name as it stands after the
  // last model change. A missing interface yields a text that fails the comparison instead of a
  // null dereference.
  const auto spoken = [this] {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(pill.get());
    return node ? node->text(QAccessible::Name).toStdString() : std::string("(no node)");
  };
  show({AgentProvider::claudeCode}, true);
  model.setWaitingCount(1);
  EXPECT_EQ(pill->titles(), (std::vector<std::string>{"Claude needs approval"}));
  EXPECT_EQ(spoken(), "Claude Code needs approval");
  grab("pill-claude-needs-approval");
  // From two requests on, the wording changes from a sentence to a count after the name. The
  // spoken form uses the full "Claude Code" and says "requests", where the pill has the short
  // "Claude".
  model.setWaitingCount(2);
  EXPECT_EQ(pill->titles(), (std::vector<std::string>{"Claude: 2 need approval"}));
  EXPECT_EQ(spoken(), "Claude Code: 2 requests need approval");

  // With two agents the label drops the names and keeps only the count, while the spoken name
  // still lists both.
  model.setProviders({AgentProvider::claudeCode, AgentProvider::codex});
  model.setWaitingCount(3);
  EXPECT_EQ(pill->titles(), (std::vector<std::string>{"3 need approval"}));
  EXPECT_EQ(spoken(), "Claude Code and Codex: 3 requests need approval");
  // The waiting count is still 3: without attention it has no part in the spoken name.
  model.setAttention(false);
  EXPECT_EQ(spoken(), "Claude Code and Codex at work");
}

TEST_F(CornerPillTest, ItsWordsComeFromTheStringTable) {
  // Brackets mark each string that went through the translator, so text that bypassed it would
  // show up bare. The expected single pair around "Codex needs approval" also shows that the
  // agent's name is not translated separately.
  setTranslator([](std::string_view english) { return "[" + std::string(english) + "]"; });
  show({AgentProvider::codex}, true);
  const std::string asking = pill->title(AgentProvider::codex);
  // Attention has to go first, because the close button does not show while the pill asks for
  // approval.
  model.setAttention(false);
  model.setShowClose(true);
  QCoreApplication::processEvents();
  ASSERT_TRUE(pill->isCloseButtonShown());
  const QPoint button = pill->layout().closeButton.center().toPoint();
  // Sending the help event directly brings up the tooltip without waiting for a hover delay. It
  // takes the position twice, in the pill's own and in global coordinates.
  QHelpEvent help(QEvent::ToolTip, button, pill->mapToGlobal(button));
  QCoreApplication::sendEvent(pill.get(), &help);
  const QString tip = QToolTip::text();
  QToolTip::hideText();
  // The translator is shared beyond this fixture, so it is put back before the comparisons; both
  // texts were copied while it was active.
  setTranslator({});
  EXPECT_EQ(asking, "[Codex needs approval]");
  EXPECT_EQ(tip, "[Hide until agent state changes]");
}

TEST_F(CornerPillTest, WithAttentionAClickExpandsAndNoCloseButtonShows) {
  show({AgentProvider::claudeCode}, true);
  model.setShowClose(true);
  // The model asks for the close button, but attention outranks it: the button is hidden and its
  // rectangle is empty, so there is nothing to hit.
  EXPECT_FALSE(pill->isCloseButtonShown());
  EXPECT_TRUE(pill->layout().closeButton.isEmpty());
  const QRectF capsule = pill->layout().capsule;
  // Where the close button would stand: a click there is a click on nothing but the margin.
  clickAt(capsule.topLeft() + QPointF(0, 0));
  EXPECT_EQ(closes, 0);
  clickAt(capsule.center());
  // Exactly one: the earlier click at the capsule's corner did not expand the pill either.
  EXPECT_EQ(expands, 1);
  grab("pill-attention");
}

TEST_F(CornerPillTest, WithoutAttentionTheCapsuleIgnoresClicksAndTheCloseButtonCloses) {
  show({AgentProvider::codex, AgentProvider::claudeCode}, false);
  clickAt(pill->layout().capsule.center());
  EXPECT_EQ(expands, 0);
  EXPECT_TRUE(pill->layout().closeButton.isEmpty());
  model.setShowClose(true);
  const QRectF button = pill->layout().closeButton;
  ASSERT_FALSE(button.isEmpty());
  // 15 × 15 over the capsule's top-left corner, 5 points up and left of it.
  EXPECT_EQ(button, QRectF(pill->layout().capsule.topLeft() - QPointF(5, 5), QSizeF(15, 15)));
  const QImage image = grab("pill-close-button");
  // Three pixels below the centre is well inside the 15-point button. The expected grey is (51,
  // 51, 56): 0.2 × 255 and 0.22 × 255.
  EXPECT_TRUE(colorNear(image.pixelColor(button.center().toPoint() + QPoint(0, 3)),
                        QColor::fromRgbF(0.2f, 0.2f, 0.22f), 4));
  // The button's centre lies 2.5 points inside the capsule's rectangle, where the two overlap; the
  // click must go to the button alone.
  clickAt(button.center());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(expands, 0);
}

TEST_F(CornerPillTest, TheScaleIsHeldBetweenThreeQuartersAndOneAndAHalf) {
  // NaN is a case of its own: every ordering comparison with it is false, so a plain clamp would
  // let it through. It has to end at the lower limit.
  const struct {
    double stored;
    double same;
  } cases[] = {{0.5, 0.75}, {2.0, 1.5}, {std::nan(""), 0.75}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    show({AgentProvider::claudeCode, AgentProvider::codex}, false, c.stored);
    // The images are compared whole, size included. Attention is off, so no pulse can make the two
    // grabs differ.
    const QImage clamped = grab("pill-scale-stored");
    model.setSizeScale(c.same);
    EXPECT_EQ(clamped, grab("pill-scale-limit"));
  }
  show({AgentProvider::claudeCode}, false, 1.5);
  const CornerPill::Layout l = pill->layout();
  // The scale multiplies every measure: a dot of 7 points becomes 10.5 and a margin of 14 becomes
  // 21, which counts twice in the total width, hence 42.
  EXPECT_DOUBLE_EQ(l.dots[0].width(), 10.5);
  EXPECT_DOUBLE_EQ(l.capsule.left(), 21);
  EXPECT_DOUBLE_EQ(l.size.width(), l.capsule.width() + 42);
}

TEST_F(CornerPillTest, UnderReduceMotionThePillStandsStillAtFullStrength) {
  preferences.set({.reduceMotion = true});
  show({AgentProvider::claudeCode}, true);
  EXPECT_FALSE(pill->isPulsing());
  EXPECT_DOUBLE_EQ(pill->pulse(), 1);
  // A pill that stands still keeps the strongest values of the pulse, not the weaker ones it has
  // without attention.
  const CornerPill::Look look = pill->look();
  EXPECT_DOUBLE_EQ(look.dot, 1);
  EXPECT_DOUBLE_EQ(look.border, 0.95);
  EXPECT_DOUBLE_EQ(look.glow, 0.6);
  const CornerPill::Layout l = pill->layout();
  const QImage image = grab("pill-reduce-motion");
  EXPECT_TRUE(colorNear(image.pixelColor(l.dots[0].center().toPoint()), kClaude));
  // The border's midpoint on the top edge.
  const QPoint border(static_cast<int>(l.capsule.center().x()), static_cast<int>(l.capsule.top()));
  EXPECT_TRUE(colorNear(image.pixelColor(border), over(kClaude, 0.95, fill(kClaude)), 4));
  // The glow reaches outside the capsule and fades before the pill's edge.
  EXPECT_GT(qAlpha(image.pixel(border.x(), border.y() - 2)), 20);
  // The margin around the capsule must hold the whole glow; alpha left in the top row would mean
  // that the glow is cut off at the pill's edge.
  EXPECT_EQ(qAlpha(image.pixel(border.x(), 0)), 0);
}

TEST_F(CornerPillTest, ThePulseFollowsTheClockAndStopsWithoutAttention) {
  show({AgentProvider::claudeCode}, true);
  EXPECT_TRUE(pill->isPulsing());
  // Ten whole periods of 1.8 s, then 1.35 / 1.8 = 0.75 of the next. The dot's opacity runs from
  // 0.35 here up to 1 at the high point.
  clock.setNow(pulseTime(1.8 * 10 + 1.35));  // three quarters into a period: the low point
  EXPECT_NEAR(pill->pulse(), 0, 1e-6);
  EXPECT_NEAR(pill->look().dot, 0.35, 1e-6);
  // Taken once and used for both grabs: the pulse changes opacities, not positions.
  const CornerPill::Layout l = pill->layout();
  QImage image = grab("pill-pulse-low");
  EXPECT_TRUE(colorNear(image.pixelColor(l.dots[0].center().toPoint()),
                        over(kClaude, 0.35, fill(kClaude)), 4));
  clock.setNow(pulseTime(1.8 * 10 + 0.45));  // the high point
  EXPECT_NEAR(pill->look().border, 0.95, 1e-6);
  image = grab("pill-pulse-high");
  EXPECT_TRUE(colorNear(image.pixelColor(l.dots[0].center().toPoint()), kClaude));

  model.setAttention(false);
  EXPECT_FALSE(pill->isPulsing());
  // Without attention the border and glow rest at fixed values of their own, below the 0.95 and
  // 0.6 of a pill that asks.
  EXPECT_DOUBLE_EQ(pill->look().border, 0.7);
  EXPECT_DOUBLE_EQ(pill->look().glow, 0.28);
  model.setAttention(true);
  preferences.set({.reduceMotion = true});
  EXPECT_FALSE(pill->isPulsing());
  // Hidden before motion is allowed again and with attention still on, so being hidden is the only
  // reason left not to pulse.
  pill->hide();
  preferences.set({});
  EXPECT_FALSE(pill->isPulsing()) << "a hidden pill does not redraw";
}

// A new size scale: the pill takes its new size at once and draws its way there with a 0.16 s
// ease-in-out; under Reduce Motion, or hidden, it is drawn at the new scale at once.
TEST_F(CornerPillTest, ANewSizeScaleIsDrawnOnItsWayOverAnEaseInOutOfSixteenHundredths) {
  show({AgentProvider::codex}, false, 1.0);
  const QSize small = pill->sizeHint();
  model.setSizeScale(1.5);
  EXPECT_GT(pill->sizeHint().width(), small.width()) << "the new size at once";
  // A QPointer turns null when the animation is deleted, which the check after hiding relies on.
  QPointer<QVariantAnimation> motion = pill->scaleMotion();
  ASSERT_NE(motion, nullptr);
  EXPECT_EQ(motion->objectName(), "zembrol.motion");
  EXPECT_EQ(motion->duration(), 160);
  EXPECT_EQ(motion->easingCurve().type(), QEasingCurve::InOutQuad);
  // The animation runs on real time, not on the manual clock. Paused, it moves only by
  // setCurrentTime(), so the scales read below are exact.
  motion->pause();
  motion->setCurrentTime(0);
  EXPECT_DOUBLE_EQ(pill->layout().scale, 1.0);
  // 80 of 160 ms is half the way, where the ease also stands at 0.5: 1.0 + 0.5 × (1.5 − 1.0) =
  // 1.25.
  motion->setCurrentTime(80);
  EXPECT_DOUBLE_EQ(pill->layout().scale, 1.25) << "halfway of a symmetric ease";
  pill->hide();
  EXPECT_DOUBLE_EQ(pill->layout().scale, 1.5) << "hidden, it ends at once";
  // No event loop runs here to carry out a deleteLater(), so the deferred deletions are delivered
  // by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(motion.isNull());

  // Shown again, so that Reduce Motion alone accounts for the missing animation.
  pill->show();
  preferences.set({.reduceMotion = true});
  model.setSizeScale(0.75);
  EXPECT_EQ(pill->scaleMotion(), nullptr);
  EXPECT_DOUBLE_EQ(pill->layout().scale, 0.75);
}

TEST_F(CornerPillTest, APulseFrameBlitsWhatThePulseOnlyFades) {
  show({AgentProvider::claudeCode, AgentProvider::codex}, true);
  // Two moments of different strength, a sixth and a half of the way through the period: the cost
  // of a frame must not depend on the phase. Each gets a fresh device, so the counts are those of
  // one frame.
  for (double at : {0.3, 0.9}) {
    clock.setNow(pulseTime(at));
    testing::CountingPaintDevice device(pill->size());
    pill->render(&device);
    EXPECT_EQ(device.counts.paths, 0) << "no stroke or fill is rasterised for a frame";
    EXPECT_EQ(device.counts.images, 3) << "the glow, the capsule with its labels, the border";
    EXPECT_EQ(device.counts.ellipses, 2) << "the dots";
    EXPECT_EQ(device.counts.texts, 0);
  }
}

TEST_F(CornerPillTest, ThePulseRedrawsOnlyWhenItsLookChanges) {
  // A display source that never delivers a frame by itself; frames come only from the test's calls
  // to tick().
  struct HeldFrames final : DisplayFrameSource {
    void start() override {}
    void stop() override {}
  };
  FrameClock held(clock, [](std::function<void()>) { return std::make_unique<HeldFrames>(); });
  frames = &held;
  show({AgentProvider::claudeCode}, true);
  ASSERT_TRUE(held.contains(pill.get()));
  // Counts the pill's paint events. Returning false passes each event on, so the pill still paints
  // as usual.
  struct : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      count += event->type() == QEvent::Paint;
      return false;
    }
  } paints;
  pill->installEventFilter(&paints);
  // A repaint request is only posted, so the events have to be processed before the count is read.
  // It returns the running total, which is why the checks compare with an earlier value.
  const auto frame = [&] {
    held.tick();
    QCoreApplication::processEvents();
    return paints.count;
  };
  const int shown = frame();
  EXPECT_EQ(frame(), shown) << "the clock has not moved";
  // 67 ms is just over a fifteenth of a second (66.7 ms).
  clock.advance(std::chrono::milliseconds(67));  // one frame of a pulse
  EXPECT_EQ(frame(), shown + 1);
  // Calls the pill directly, past the frame clock's pacing, so that only the comparison of looks
  // decides whether it redraws.
  const auto pulseFrame = [&] {
    pill->pulseFrame();
    QCoreApplication::processEvents();
    return paints.count;
  };
  clock.setNow(pulseTime(0.45));  // the high point, where the pulse is flattest
  const int top = pulseFrame();
  // 200 µs is 1/9000 of the 1.8 s period. The call before has already drawn the look of the high
  // point, so a further paint could come only from this step.
  clock.setNow(pulseTime(0.45) + std::chrono::microseconds(200));
  EXPECT_EQ(pulseFrame(), top) << "a change under 1/255 is not drawn";
  pill->hide();
  EXPECT_FALSE(held.contains(pill.get()));
  pill.reset();  // before its frame clock
}

// The pulse is a slow fade: however fast the display's frames come, the pill asks for no
// more than the pulse's frames, and redraws at most once for each.
TEST_F(CornerPillTest, ASecondOfPulseRedrawsAtThePulsesRateNotTheDisplays) {
  // Delivers no frames either, but writes the rate that the frame clock asks for into the test's
  // variable.
  struct RateSource final : DisplayFrameSource {
    explicit RateSource(double& rate) : rate(rate) {}
    void start() override {}
    void stop() override {}
    void setRate(double framesPerSecond) override { rate = framesPerSecond; }
    double& rate;
  };
  double asked = 0;
  FrameClock display(clock,
                     [&](std::function<void()>) { return std::make_unique<RateSource>(asked); });
  frames = &display;
  show({AgentProvider::claudeCode}, true);
  ASSERT_TRUE(display.contains(pill.get()));
  EXPECT_LE(asked, FrameClock::kPulseFramesPerSecond) << "the source runs no faster";
  struct : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      count += event->type() == QEvent::Paint;
      return false;
    }
  } paints;
  pill->installEventFilter(&paints);
  // Paints still pending from show() are delivered first, so they do not count towards the second
  // measured below.
  QCoreApplication::processEvents();
  const int before = paints.count;
  // One second of a 60 Hz display, through the middle of the pulse where every frame changes
  // the look.
  clock.setNow(pulseTime(0.9 - 0.5));
  // 60 steps of 16.667 ms take the pulse from 0.4 s to 1.4 s, from just before its high point at
  // 0.45 to just after its low point at 1.35.
  for (int i = 0; i < 60; ++i) {
    clock.advance(std::chrono::microseconds(16667));
    display.tick();
    QCoreApplication::processEvents();
  }
  const int redraws = paints.count - before;
  // 60 display frames against at most 15 redraws: about one in four may reach the screen. The
  // lower bound leaves room for frames near the turning points, where the look hardly changes.
  EXPECT_LE(redraws, 15);
  EXPECT_GE(redraws, 12) << "still moving smoothly";
  pill->hide();
  pill.reset();  // before its frame clock
}

TEST_F(CornerPillTest, OneAgentIsAFlatColourAndNoneAnEmptyCapsule) {
  show({AgentProvider::codex}, false);
  CornerPill::Layout l = pill->layout();
  QImage image = grab("pill-one-agent");
  // One capsule height in from either end, the probes are clear of the rounded ends and lie on the
  // straight top border.
  const int left = static_cast<int>(l.capsule.left() + l.capsule.height());
  const int right = static_cast<int>(l.capsule.right() - l.capsule.height());
  const int top = static_cast<int>(l.capsule.top());
  EXPECT_TRUE(colorNear(image.pixelColor(left, top), image.pixelColor(right, top), 1));

  model.setProviders({AgentProvider::claudeCode, AgentProvider::codex});
  l = pill->layout();
  image = grab("pill-two-agents");
  const QColor codex = toQColor(iconPalette(AgentProvider::codex)[0]);
  // The border at either end of the capsule takes that end's colour.
  const int middle = static_cast<int>(l.capsule.center().y());
  const QColor atLeft = image.pixelColor(static_cast<int>(l.capsule.left()), middle);
  // QRectF::right() is the left edge plus the width, one past the last column of pixels, hence the
  // 1 taken off.
  const QColor atRight = image.pixelColor(static_cast<int>(l.capsule.right()) - 1, middle);
  EXPECT_TRUE(colorNear(atLeft, over(kClaude, 0.7, fill(kClaude)), 8));
  EXPECT_TRUE(colorNear(atRight, over(codex, 0.7, fill(codex)), 8));

  model.setProviders({});
  EXPECT_TRUE(pill->providerColors().empty());
  // With no agent the capsule has no size and only the margins remain: 14 points on each side at
  // scale 1.
  EXPECT_EQ(pill->sizeHint(), QSize(28, 28));
  image = grab("pill-no-agent");
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x)
      ASSERT_EQ(qAlpha(image.pixel(x, y)), 0) << x << "," << y;
  }
}

}  // namespace
}  // namespace zembrol
