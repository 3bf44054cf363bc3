// The queue columns on screen (offscreen): a request cell's rows, ring, expansion and actions;
// a column's cells, hairlines, footer and overflow; the container's columns, chip, collapse
// button, outline and heights. Texts are read as assistive technology reads them.

#include <QAccessible>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>

#include "card_fixture.h"
#include "support/accessible_text.h"
#include "support/digit_widths.h"

#include "approval/approval_card_values.h"
#include "approval/panel_widgets.h"
#include "approval/queue_columns.h"
#include "approval/queue_visuals.h"
#include "model/agent_action_wording.h"
#include "model/display_text.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::colorNear;
using testing::optionAnswer;
using P = AgentProvider;

using testing::accessibleText;

// The colour comes in by value, so the caller's colour keeps its own alpha. The tests use it to
// spell out a translucent fill before laying it over the panel base with composited.
QColor withAlpha(QColor c, double a) {
  c.setAlphaF(static_cast<float>(a));
  return c;
}

// Everything a cell depends on lives here: a hand-driven clock and scheduler, the display
// preferences, the escalation it asks for and the list its decisions go into. The cell is the last
// member, so it is destroyed first, while the clock, scheduler and preferences its context points
// at still exist. The column and container fixtures build on this one and keep their view in the
// derived class for the same effect.
class QueueTest : public ::testing::Test {
 protected:
  // The context holds plain pointers to fixture members, so a view made with it must not outlive
  // the fixture. Time moves when a test advances the clock or scheduler, not with real time.
  ApprovalCardContext context() {
    ApprovalCardContext c;
    c.clock = &clock;
    c.scheduler = &scheduler;
    c.preferences = &preferences;
    c.palette = [](AgentProvider p) { return iconPalette(p); };
    return c;
  }
  // Deferred deletions are sent by hand first, because processEvents called outside a running
  // event loop leaves them queued. Widgets replaced by a rebuild are then gone before a test
  // searches the tree, and the layout and paint events follow. A child pointer fetched before this
  // call can dangle after it if the child was replaced.
  void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  // The age is in seconds before the manual clock's present: an age of 75 gives a request created
  // 75 s ago. The three decisions matter to the tests below: allow once and deny become buttons,
  // while the session permission goes to the menu or, at high risk, is dropped.
  NormalizedAgentRequest command(std::string id, P provider = P::claudeCode,
                                 RequestRisk risk = RequestRisk::low, int age = 0) {
    NormalizedAgentRequest r;
    r.id = std::move(id);
    r.provider = provider;
    r.projectName = "zembrol";
    r.requestType = AgentRequestType::bashCommand;
    r.title = "Command";
    r.summary = "ls -la";
    r.risk = risk;
    r.origin = AgentRequestOrigin::claudeHook;
    r.createdAt = clock.now() - std::chrono::seconds(age);
    r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::allowForSession(),
                            AgentDecision::deny()};
    return r;
  }
  // Built from a command, so the decisions must be cleared first or the allow and deny entries
  // would stand among the answers. Each option becomes one answer and a cancel follows, which the
  // cell shows as its skip button: two options give three decisions. The id is "q" for every
  // question.
  NormalizedAgentRequest question(std::vector<std::string> options,
                                  RequestRisk risk = RequestRisk::low) {
    NormalizedAgentRequest r = command("q");
    r.requestType = AgentRequestType::singleChoice;
    r.title = "Question";
    r.summary = "Which one?";
    r.risk = risk;
    r.availableDecisions.clear();
    for (const std::string& o : options)
      r.availableDecisions.push_back(optionAnswer("Which one?", JSONValue(o)));
    r.availableDecisions.push_back(AgentDecision::cancel());
    return r;
  }

  // Replaces the fixture's cell, so pointers to the previous cell or its children are invalid
  // after this call. Preferences and escalation meant for the first drawing have to be set before
  // it. With internal set, the cell animates its own expansion, as in the notch style.
  QueueRequestCell& showCell(NormalizedAgentRequest request, bool internal = false) {
    QueueCellInputs in;
    in.request = std::move(request);
    in.width = 248;
    // Reads the fixture's member at each call, not a value captured when the cell was built.
    in.escalation = [this] { return escalation; };
    in.decide = [this](const AgentDecision& d) { decisions.push_back(d); };
    in.animateExpansionInternally = internal;
    cell = std::make_unique<QueueRequestCell>(std::move(in), context());
    cell->show();
    settle();
    return *cell;
  }
  // Finds by object name but skips widgets hidden inside the root, so a null result means "not
  // shown", not merely "never created". isVisibleTo looks at the chain up to the root and not
  // beyond, so the search also works while the root itself is hidden.
  template <class T = QWidget>
  T* child(QWidget* root, const char* name) {
    for (T* w : root->findChildren<T*>(name)) {
      if (w->isVisibleTo(root)) return w;
    }
    return nullptr;
  }
  // Gives the buttons in reading order, top to bottom and then left to right, which the
  // index-based checks rely on: in a command's row, 0 is deny and 1 is allow once. findChildren
  // follows the object tree and not the layout, hence the sort. Positions are mapped to the root
  // so that buttons under different parents can be compared.
  std::vector<QueueCellButton*> buttons(QWidget* root) {
    std::vector<QueueCellButton*> found;
    for (QueueCellButton* b : root->findChildren<QueueCellButton*>()) {
      if (b->isVisibleTo(root)) found.push_back(b);
    }
    std::sort(found.begin(), found.end(), [&](QWidget* a, QWidget* b) {
      const QPoint pa = a->mapTo(root, QPoint()), pb = b->mapTo(root, QPoint());
      return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    return found;
  }
  std::vector<std::string> titles(QWidget* root) {
    std::vector<std::string> out;
    for (QueueCellButton* b : buttons(root)) out.push_back(b->text().toStdString());
    return out;
  }
  // The assertion leaves this helper and not the calling test, so a missing button is reported and
  // the test goes on. The click settles at the end, so a button that its own click removes, such
  // as a column's footer, must not be used afterwards.
  void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    settle();
  }
  // Settles first so that the picture shows the finished state. ARGB32 stores colour and alpha
  // unmultiplied, which lets the tests compare pixelColor with a translucent fill directly. A
  // second grab with the same name replaces the saved picture.
  QImage grab(QWidget* w, const std::string& name) {
    settle();
    QImage image = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const std::filesystem::path dir = ZEMBROL_TEST_ARTIFACTS_DIR;
    std::filesystem::create_directories(dir);
    image.save(QString::fromStdString((dir / (name + ".png")).string()));
    return image;
  }

  // Must stay above the scheduler, which is constructed from it: members are initialised in the
  // order they are declared.
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  FixedDisplayPreferences preferences;
  std::optional<EscalationInfo> escalation;
  // Collects across cells, since showCell does not empty it. Tests that loop over several requests
  // clear it at the start of each round.
  std::vector<AgentDecision> decisions;
  std::unique_ptr<QueueRequestCell> cell;
};

// The field is a pointer to member, so one helper fetches whichever word a test names. Expected
// titles then follow the wording table instead of repeating its strings here.
std::string words(P provider, const std::string AgentActionWording::Words::*field) {
  return AgentActionWording::words(provider, systemClock().now()).*field;
}

// ---- Cell ----

// Claude Code's, Codex's and OpenCode's permission asks read alike side by side; the request
// keeps the agent's own title, which routes the answer.
TEST_F(QueueTest, PermissionAsksOfEveryAgentReadAsOneTerm) {
  for (const auto& [provider, title] : {std::pair{P::claudeCode, "Permission required"},
                                        std::pair{P::openCode, "Permission request"},
                                        std::pair{P::codex, "Permission requested"}}) {
    SCOPED_TRACE(title);
    NormalizedAgentRequest request = command("p", provider);
    request.title = title;
    showCell(request);
    auto* shown = child<ElidedLabel>(cell.get(), "requestTitle");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text().toStdString(), "Permission request");
    EXPECT_EQ(request.title, title);
  }
  // A title that is not one of the permission phrases passes through unchanged.
  EXPECT_EQ(shownRequestTitle("Command"), "Command");
}

TEST_F(QueueTest, TheSecondRowIsTheBadgeForRiskTheTitleForCommandsAndNothingForQuestions) {
  struct Case {
    const char* what;
    NormalizedAgentRequest request;
    bool badge;
    bool title;
  };
  // The table crosses both kinds of request with low and raised risk. Risk wins: a risky command
  // loses its title to the badge, and a plain question gets neither. High and destructive count
  // alike here; the loop after this one tells them apart by their wording.
  const Case cases[] = {
      {"a risky question", question({"Yes", "No"}, RequestRisk::high), true, false},
      {"a plain question", question({"Yes", "No"}), false, false},
      {"a command", command("c"), false, true},
      {"a risky command", command("c", P::claudeCode, RequestRisk::destructive), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    showCell(c.request);
    EXPECT_EQ(child(cell.get(), "riskBadge") != nullptr, c.badge);
    EXPECT_EQ(child(cell.get(), "requestTitle") != nullptr, c.title);
  }
  // Without the classifier's reasons the badge names the risk.
  for (const auto& [risk, text] : {std::pair{RequestRisk::high, "High-risk action"},
                                   std::pair{RequestRisk::destructive, "Destructive action"}}) {
    showCell(command("c", P::claudeCode, risk));
    auto* reasons = child<ElidedLabel>(cell.get(), "riskReasons");
    ASSERT_NE(reasons, nullptr);
    EXPECT_EQ(reasons->text().toStdString(), text);
  }
}

TEST_F(QueueTest, TheCellIsSpokenAsOneSummaryAndItsChevronSaysWhatItDoes) {
  clock.advance(3600s);
  NormalizedAgentRequest r = command("c", P::claudeCode, RequestRisk::high, 75);
  showCell(r);
  // The parts are the project, the age, the command, the risk with its reason, and the actions in
  // button order, deny first. The request is 75 s old, which is cut to whole minutes as "1 min".
  // The session permission is not spoken although the request carries it, because a high-risk cell
  // does not offer it.
  const std::string expected = "zembrol, 1 min, ls -la, high risk: High-risk action, Actions: " +
                               words(P::claudeCode, &AgentActionWording::Words::deny) + ", " +
                               words(P::claudeCode, &AgentActionWording::Words::allowOnce);
  EXPECT_EQ(accessibleText(cell.get()).toStdString(), expected);
  EXPECT_EQ(child<ElidedLabel>(cell.get(), "ageLabel")->text(), "1 min");
  // 75 s plus 45 s is exactly 120 s, the first moment that reads as two minutes.
  scheduler.advance(45s);  // the age ticks with the clock
  EXPECT_EQ(child<ElidedLabel>(cell.get(), "ageLabel")->text(), "2 min");

  auto* chevron = child<QAbstractButton>(cell.get(), "expandChevron");
  EXPECT_EQ(accessibleText(chevron), "Show in full");
  // Set before the click so that the expansion takes effect without a delay to run through the
  // scheduler. The chevron is looked up again afterwards, because a toggle can put a new widget in
  // its place.
  preferences.set({.reduceMotion = true});
  click(child<QAbstractButton>(cell.get(), "expandChevron"));
  EXPECT_EQ(accessibleText(child<QAbstractButton>(cell.get(), "expandChevron")), "Show less");
}

TEST_F(QueueTest, TheRingEmptiesTowardsTheDeadlineAndStaysEmpty) {
  const auto ringOf = [](QueueRequestCell* c) {
    return c->findChild<EscalationRing*>("escalationRing");
  };
  showCell(command("c"));
  EXPECT_EQ(ringOf(cell.get())->fraction(), std::nullopt) << "no escalation: a faint circle";

  // The fraction is the time left over the total: 10 s of 20 s gives 0.5, and 5 s later 5/20 gives
  // 0.25. Another 20 s puts the clock 15 s past the deadline, where the value is held at 0 instead
  // of turning negative.
  escalation = EscalationInfo{clock.now() + 10s, 20s};
  showCell(command("c"));
  EXPECT_DOUBLE_EQ(*ringOf(cell.get())->fraction(), 0.5);
  scheduler.advance(5s);
  EXPECT_DOUBLE_EQ(*ringOf(cell.get())->fraction(), 0.25);
  scheduler.advance(20s);
  EXPECT_EQ(*ringOf(cell.get())->fraction(), 0) << "after the deadline";

  // A total of zero would mean dividing by zero; the ring counts as empty instead. That differs
  // from having no escalation, where the fraction has no value at all.
  escalation = EscalationInfo{clock.now() + 10s, 0s};
  showCell(command("c"));
  EXPECT_EQ(*ringOf(cell.get())->fraction(), 0) << "no total";
}

TEST_F(QueueTest, AHiddenCellDoesNotTickAndIsRightAgainWhenShown) {
  clock.advance(3600s);
  escalation = EscalationInfo{clock.now() + 10s, 20s};
  showCell(command("c", P::claudeCode, RequestRisk::high, 75));
  EXPECT_EQ(scheduler.scheduledTimers(), 2u) << "the age and the ring";
  cell->hide();
  EXPECT_EQ(scheduler.scheduledTimers(), 0u);
  // With no timer left, the age label stays stale through these 105 s. Showing the cell has to
  // refresh it at once rather than at the next tick: 75 s plus 105 s is 180 s, so "3 min". The 10
  // s deadline has passed as well, so the ring reads 0.
  scheduler.advance(105s);
  EXPECT_EQ(child<ElidedLabel>(cell.get(), "ageLabel")->text(), "1 min") << "as it was hidden";
  cell->show();
  EXPECT_EQ(child<ElidedLabel>(cell.get(), "ageLabel")->text(), "3 min");
  EXPECT_EQ(*cell->findChild<EscalationRing*>("escalationRing")->fraction(), 0);
  EXPECT_EQ(scheduler.scheduledTimers(), 2u);
}

TEST_F(QueueTest, ACollapsedPlanShowsTwoLinesCutAtTheTailOtherQuestionsOneCutInTheMiddle) {
  const std::string longText =
      "First explain the plan in detail, then rename every module of the project and move the "
      "tests into their own folder, finally rewrite the build so that it ends here";
  NormalizedAgentRequest plan = question({"Yes", "No"});
  plan.requestType = AgentRequestType::planApproval;
  plan.summary = longText;
  showCell(plan);
  const QString planText = child<PanelText>(cell.get(), "questionText")->toPlainText();
  // The cell breaks the lines itself and puts a newline between them, so two shown lines contain
  // one newline. The ellipsis at the very end shows that the second line was cut at its tail.
  EXPECT_EQ(planText.count('\n'), 1) << planText.toStdString();
  EXPECT_TRUE(planText.endsWith(QChar(0x2026))) << "cut at the tail";
  EXPECT_TRUE(planText.startsWith("First explain"));

  NormalizedAgentRequest other = question({"Yes", "No"});
  other.summary = longText;
  showCell(other);
  const QString otherText = child<PanelText>(cell.get(), "questionText")->toPlainText();
  EXPECT_EQ(otherText.count('\n'), 0);
  EXPECT_TRUE(otherText.contains(QChar(0x2026)));
  EXPECT_TRUE(otherText.startsWith("First")) << "cut in the middle";
  EXPECT_TRUE(otherText.endsWith("ends here"));

  // Expanding gives back the whole text, so the shortening affects what is drawn and not the
  // request. The second on the scheduler lets the delayed content appear.
  click(child<QAbstractButton>(cell.get(), "expandChevron"));
  scheduler.advance(1s);
  EXPECT_EQ(child<PanelText>(cell.get(), "questionText")->toPlainText().toStdString(), longText);
}

TEST_F(QueueTest, CollapsingAndReExpandingQuicklyLeavesTheCellExpanded) {
  showCell(command("c"));
  EXPECT_EQ(cell->expansionTransitionGeneration(), 1) << "the first appearance resets";
  // Expanding has two steps. The layout grows at once while the content stays transparent, and a
  // task already pending on the scheduler then shows the content. Until that task runs, isExpanded
  // and isExpandedContentVisible disagree.
  cell->toggleExpanded();
  EXPECT_TRUE(cell->isExpanded());
  EXPECT_FALSE(cell->isExpandedContentVisible());
  EXPECT_EQ(cell->expansionFadeOpacity(), 0) << "faded until the content shows";
  scheduler.runPending();
  EXPECT_TRUE(cell->isExpandedContentVisible());

  cell->toggleExpanded();  // collapse: the content fades, the layout follows 0.14 s later
  EXPECT_TRUE(cell->isExpanded());
  scheduler.advance(100ms);
  // The collapse was due at 140 ms and this comes at 100 ms. Advancing another 500 ms passes the
  // due time, so the checks below fail if the overtaken collapse still lands.
  cell->toggleExpanded();  // expand again before the collapse lands
  scheduler.advance(500ms);
  EXPECT_TRUE(cell->isExpanded());
  EXPECT_TRUE(cell->isExpandedContentVisible());

  // Without an interruption the collapse lands at exactly 140 ms, which shows that the earlier
  // cell stayed open because of the second toggle and not for want of time.
  cell->toggleExpanded();
  scheduler.advance(140ms);
  EXPECT_FALSE(cell->isExpanded());

  // A new request resets the transient state but keeps the expansion.
  cell->toggleExpanded();
  // Lets the content appear before the request is swapped. Otherwise it would be hidden already,
  // and the last check could not show that the new request hides it again.
  scheduler.runPending();
  const int generation = cell->expansionTransitionGeneration();
  QueueCellInputs in = cell->inputs();
  in.request = command("other");
  cell->setInputs(in);
  EXPECT_EQ(cell->expansionTransitionGeneration(), generation + 1);
  EXPECT_TRUE(cell->isExpanded());
  EXPECT_FALSE(cell->isExpandedContentVisible());
}

// Outside the notch style: the chevron turns over 0.2 s ease-in-out each time the expansion
// changes, and the faded content sits 3 points higher until it shows. Reduce Motion: no turn.
TEST_F(QueueTest, TheChevronTurnsInATenthAndAHalfAndTheFadedContentIsLiftedThreePoints) {
  showCell(command("c"));
  cell->toggleExpanded();
  auto* chevron = child<SymbolButton>(cell.get(), "expandChevron");
  ASSERT_NE(chevron, nullptr);
  // The cell owns the animation and may delete it when it ends or when the chevron is rebuilt. A
  // QPointer turns null in that case, so the ASSERT_NE checks never look at a dead object.
  QPointer<QVariantAnimation> turn = chevron->findChild<QVariantAnimation*>("zembrol.motion");
  ASSERT_NE(turn, nullptr);
  EXPECT_EQ(turn->duration(), 200);
  EXPECT_EQ(turn->easingCurve().type(), QEasingCurve::InOutQuad);
  // Paused, the turn no longer follows real time and moves as setCurrentTime says. Ease-in-out is
  // symmetric, so 100 of 200 ms is half the way: 90 of 180 degrees.
  turn->pause();
  turn->setCurrentTime(100);
  EXPECT_DOUBLE_EQ(chevron->rotation(), 90);
  turn->setCurrentTime(200);
  EXPECT_DOUBLE_EQ(chevron->rotation(), 180);

  QWidget* actions = child(cell.get(), "actionsArea");
  ASSERT_NE(actions, nullptr);
  auto* fade = qobject_cast<ExpansionFadeEffect*>(actions->graphicsEffect());
  ASSERT_NE(fade, nullptr);
  EXPECT_EQ(fade->opacity(), 0);
  EXPECT_EQ(fade->offset(), -3);
  // The lift follows the opacity as -3 times what is still missing: -3 at opacity 0, -1.5 at 0.5.
  // One call sets both, so they cannot drift apart.
  fade->setFade(0.5);
  EXPECT_EQ(fade->offset(), -1.5);

  cell->toggleExpanded();
  // The turn back starts when the layout folds, 140 ms after the toggle, and belongs to a new
  // chevron, so both the button and its animation are looked up again.
  scheduler.advance(140ms);  // the collapse lands: the new chevron turns back
  ASSERT_FALSE(cell->isExpanded());
  chevron = child<SymbolButton>(cell.get(), "expandChevron");
  turn = chevron->findChild<QVariantAnimation*>("zembrol.motion");
  ASSERT_NE(turn, nullptr);
  EXPECT_EQ(turn->startValue().toDouble(), 180);
  EXPECT_EQ(turn->endValue().toDouble(), 0);
  // Hiding must finish the turn at its end value. A chevron left halfway would still be crooked
  // when the cell is shown again.
  cell->hide();
  EXPECT_DOUBLE_EQ(chevron->rotation(), 0) << "hidden, the turn ends at once";

  preferences.set({.reduceMotion = true});
  showCell(command("c"));
  cell->toggleExpanded();
  chevron = child<SymbolButton>(cell.get(), "expandChevron");
  EXPECT_EQ(chevron->findChild<QVariantAnimation*>("zembrol.motion"), nullptr);
  EXPECT_DOUBLE_EQ(chevron->rotation(), 180);
}

TEST_F(QueueTest, InTheNotchStyleTheCellTogglesWithThePanelCurveAndNoFade) {
  showCell(command("c"), /*internal=*/true);
  cell->toggleExpanded();
  EXPECT_TRUE(cell->isExpanded());
  // Full opacity straight after the toggle: here the height is what animates, so the content needs
  // no hidden phase.
  EXPECT_EQ(cell->expansionFadeOpacity(), 1);
  auto* animation = cell->findChild<QVariantAnimation*>("zembrol.motion");
  ASSERT_NE(animation, nullptr);
  EXPECT_EQ(animation->easingCurve(), panelEasingCurve());
  EXPECT_EQ(animation->duration(), 300);
  // The fixture's escalation is unset, so no ring timer is counted here.
  EXPECT_EQ(scheduler.scheduledTimers(), 1u) << "only the age tick: no delayed collapse or reveal";
}

TEST_F(QueueTest, TheRiskBorderIsSoftRedAndStrongerUnderIncreaseContrast) {
  for (const bool contrast : {false, true}) {
    SCOPED_TRACE(contrast ? "increase contrast" : "standard");
    preferences.set({.increaseContrast = contrast});
    showCell(question({"Yes", "No"}, RequestRisk::high));
    const QImage image =
        grab(cell.get(), contrast ? "queue-cell-risky-contrast" : "queue-cell-risky");
    // The leftmost pixel at mid-height lies on the border, clear of the rounded corners. The
    // contrast setting raises its alpha from 0.95 to 1 and leaves the colour as it was.
    const QColor edge = image.pixelColor(0, image.height() / 2);
    EXPECT_TRUE(colorNear(edge, panelRiskColor(), 4));
    EXPECT_NEAR(edge.alphaF(), contrast ? 1.0 : 0.95, 0.02);
    auto* reasons = child<ElidedLabel>(cell.get(), "riskReasons");
    ASSERT_NE(reasons, nullptr);
    const QImage badge = grab(reasons, "queue-cell-badge");
    // Finds the text colour without knowing where the letters fall. Pixels at a letter's edge mix
    // with the darker badge behind it, so the brightest opaque pixel is one the text covers fully.
    // Brightness is red plus green; blue is not weighed.
    QColor brightest(0, 0, 0);
    for (int y = 0; y < badge.height(); ++y) {
      for (int x = 0; x < badge.width(); ++x) {
        const QColor p = badge.pixelColor(x, y);
        if (p.alpha() == 255 && p.red() + p.green() > brightest.red() + brightest.green())
          brightest = p;
      }
    }
    EXPECT_TRUE(colorNear(brightest, panelRiskText(contrast), 6));
  }
  showCell(command("c"));
  const QImage calm = grab(cell.get(), "queue-cell-calm");
  // The limit is 0.1 and not 0 because a calm cell still has a faint fill of its own.
  EXPECT_LT(calm.pixelColor(0, calm.height() / 2).alphaF(), 0.1) << "no border without risk";
}

// ---- Actions ----

TEST_F(QueueTest, InlineActionsFollowTheRequestKind) {
  NormalizedAgentRequest three = question({"Red", "Green", "Blue"});
  // Placed at the front on purpose: a cell that simply took the first two decisions would show the
  // typed answer as a button.
  three.availableDecisions.insert(three.availableDecisions.begin(),
                                  AgentDecision::typedAnswerTemplate("Which one?"));
  NormalizedAgentRequest plan = command("p");
  plan.requestType = AgentRequestType::planApproval;
  const std::string deny = words(P::claudeCode, &AgentActionWording::Words::deny);
  const std::string allow = words(P::claudeCode, &AgentActionWording::Words::allowOnce);
  const std::string skip = words(P::claudeCode, &AgentActionWording::Words::skip);
  NormalizedAgentRequest reversed = command("r");
  // Allow stands before deny here, so the expected deny-first row proves that the cell orders the
  // buttons itself.
  reversed.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny()};
  struct Case {
    const char* what;
    NormalizedAgentRequest request;
    std::vector<std::string> titles;
  };
  // In the first case Blue is left out because two options fit inline. The plan carries the same
  // three decisions as a command, but allow once is worded as approving the plan and the session
  // permission stays out of the row.
  const Case cases[] = {
      {"three options: the first two and skip, never the typed answer",
       three,
       {"Red", "Green", skip}},
      {"a plan", plan, {deny, "Approve plan"}},
      {"deny comes first whatever the order", reversed, {deny, allow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    showCell(c.request);
    EXPECT_EQ(titles(cell.get()), c.titles);
  }
  NormalizedAgentRequest nonString = question({"A"});
  nonString.availableDecisions.insert(nonString.availableDecisions.begin(),
                                      optionAnswer("Which one?", JSONValue(3.0)));
  // The numeric answer stands first in the list, so finding "A" at the front shows it was skipped
  // and not merely moved back. The function is called directly; no cell is needed for this.
  EXPECT_EQ(cellActions(nonString, clock.now()).front().title, "A") << "not a string: left out";
}

// At high risk the refusal is as large a target as the rest.
TEST_F(QueueTest, APlainRefusalIsADenyButtonAtItsNaturalWidthAndRiskWidensTheRow) {
  for (const bool risky : {false, true}) {
    SCOPED_TRACE(risky ? "risky" : "calm");
    // The row is the first option, "No" and skip. "No" is an ordinary answer and not the deny
    // decision, yet it has to get the deny look.
    showCell(question({"Yes, go ahead", "No"}, risky ? RequestRisk::high : RequestRisk::low));
    const std::vector<QueueCellButton*> row = buttons(cell.get());
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[1]->kind(), PanelButtonKind::deny());
    if (risky) {
      EXPECT_NEAR(row[1]->width(), row[0]->width(), 1) << "as wide as the others";
    } else {
      // In a calm row the refusal takes the width its text asks for, and the other two divide what
      // is left equally. At risk all three are equal and the gap grows from 8 to 10, measured
      // below from the right edge of one button to the left edge of the next.
      EXPECT_EQ(row[1]->width(), row[1]->sizeHint().width()) << "natural width";
    }
    EXPECT_EQ(row[0]->kind(), PanelButtonKind::tinted(P::claudeCode));
    EXPECT_NEAR(row[0]->width(), row[2]->width(), 1) << "the others share the rest";
    EXPECT_EQ(row[1]->x() - (row[0]->x() + row[0]->width()), risky ? 10 : 8);
  }
}

TEST_F(QueueTest, TheMoreActionsMenuHoldsTheSessionWordAndOpenInTheAgent) {
  // Looks the button up at each call, since every showCell replaces the cell and its menu. Null
  // stands for a cell that shows no menu button.
  const auto menuOf = [&]() -> QMenu* {
    auto* more = child<QueueMenuButton>(cell.get(), "moreMenu");
    return more ? more->menu() : nullptr;
  };
  showCell(command("c"));
  ASSERT_NE(menuOf(), nullptr);
  EXPECT_EQ(accessibleText(child(cell.get(), "moreMenu")), "More actions");
  ASSERT_EQ(menuOf()->actions().size(), 1);
  EXPECT_EQ(menuOf()->actions()[0]->text().toStdString(),
            words(P::claudeCode, &AgentActionWording::Words::session));

  showCell(command("c", P::claudeCode, RequestRisk::high));
  EXPECT_EQ(menuOf(), nullptr) << "risky: no session entry, and nothing else to offer";

  // A request whose one decision grants permissions gets neither a button nor a menu: there is
  // nothing this cell could offer for it.
  NormalizedAgentRequest grant = command("g");
  grant.availableDecisions = {
      AgentDecision::grantPermissions(JSONValue(JSONValue::Object{}), false)};
  showCell(grant);
  EXPECT_TRUE(buttons(cell.get()).empty());
  EXPECT_EQ(menuOf(), nullptr);

  // "Open in": the host app, else the agent's first word; it answers nothing.
  NormalizedAgentRequest terminal = command("t", P::claudeCode, RequestRisk::high);
  terminal.availableDecisions.push_back(AgentDecision::openInAgent());
  terminal.hostApp = HostApp{"Terminal", "com.apple.Terminal"};
  NormalizedAgentRequest claude = terminal;
  claude.hostApp.reset();
  for (const auto& [request, text] :
       {std::pair{terminal, "Open in Terminal"}, std::pair{claude, "Open in Claude"}}) {
    SCOPED_TRACE(text);
    decisions.clear();
    showCell(request);
    ASSERT_NE(menuOf(), nullptr);
    ASSERT_EQ(menuOf()->actions().size(), 1);
    EXPECT_EQ(menuOf()->actions()[0]->text().toStdString(), text);
    // Triggered twice on purpose: opening the agent is passed on as a decision each time but does
    // not mark the cell as submitted, so the entry keeps working. The allow button clicked below
    // then adds the third decision.
    menuOf()->actions()[0]->trigger();
    menuOf()->actions()[0]->trigger();
    EXPECT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0], AgentDecision::openInAgent());
    EXPECT_FALSE(cell->isSubmitted());
    click(buttons(cell.get())[1]);
    EXPECT_EQ(decisions.size(), 3u) << "a decision can still follow";
  }
}

// Every option of a question stays within reach: collapsed, the first two inline and the rest
// in the menu; expanded, all of them in the column.
TEST_F(QueueTest, EveryAnswerOptionIsReachable) {
  // Two options go inline and C and D follow in the menu, in the question's order, so none is lost
  // or repeated. The two lists together must hold every option.
  showCell(question({"A", "B", "C", "D"}));
  EXPECT_EQ(titles(cell.get()), (std::vector<std::string>{"A", "B", "Skip"}));
  auto* more = child<QueueMenuButton>(cell.get(), "moreMenu");
  ASSERT_NE(more, nullptr);
  ASSERT_EQ(more->menu()->actions().size(), 2);
  EXPECT_EQ(more->menu()->actions()[0]->text(), "C");
  EXPECT_EQ(more->menu()->actions()[1]->text(), "D");
  more->menu()->actions()[0]->trigger();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0], optionAnswer("Which one?", JSONValue("C")));
  EXPECT_TRUE(cell->isSubmitted());

  // A fresh cell, because the answer from the menu has submitted the previous one.
  showCell(question({"A", "B", "C", "D"}));
  cell->toggleExpanded();
  scheduler.advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(titles(cell.get()), (std::vector<std::string>{"A", "B", "C", "D", "Skip"}));
  EXPECT_EQ(child<QueueMenuButton>(cell.get(), "moreMenu"), nullptr);
}

// A multi-select question: inline buttons and the menu's entries tick options, and "Send",
// enabled once one is ticked, sends them together in the options' order, once.
TEST_F(QueueTest, AMultiSelectQuestionTicksOptionsAndSendsThemTogether) {
  auto multi = question({"A", "B", "C", "D"});
  multi.requestType = AgentRequestType::multipleChoice;
  showCell(multi);
  EXPECT_EQ(titles(cell.get()), (std::vector<std::string>{"A", "B", "Skip", "Send"}));
  // This pointer is used again after two ticks without a new lookup, so a tick has to update the
  // buttons in place and not rebuild the row. Expanding does rebuild it, which is why the button
  // is looked up again further down.
  auto* send = child<QueueCellButton>(cell.get(), "sendChoices");
  ASSERT_NE(send, nullptr);
  EXPECT_FALSE(send->isEnabled());
  click(buttons(cell.get())[1]);  // B
  auto* more = child<QueueMenuButton>(cell.get(), "moreMenu");
  ASSERT_NE(more, nullptr);
  ASSERT_EQ(more->menu()->actions().size(), 2);
  EXPECT_TRUE(more->menu()->actions()[1]->isCheckable());
  more->menu()->actions()[1]->trigger();  // D
  EXPECT_TRUE(decisions.empty()) << "a tick answers nothing";
  EXPECT_TRUE(buttons(cell.get())[1]->isChecked());
  EXPECT_TRUE(send->isEnabled());
  grab(cell.get(), "queue-cell-multi-select");

  cell->toggleExpanded();
  scheduler.advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(titles(cell.get()), (std::vector<std::string>{"A", "B", "C", "D", "Skip", "Send"}));
  // The order is A, B, C, D, skip, send. B was ticked on its button and D in the menu; both ticks
  // carry over to the column, so the choice belongs to the cell and not to the widget that was
  // clicked.
  std::vector<bool> checked;
  for (QueueCellButton* b : buttons(cell.get())) checked.push_back(b->isChecked());
  EXPECT_EQ(checked, (std::vector<bool>{false, true, false, true, false, false}));
  click(buttons(cell.get())[0]);  // A
  click(buttons(cell.get())[1]);  // B off
  click(child<QueueCellButton>(cell.get(), "sendChoices"));
  click(child<QueueCellButton>(cell.get(), "sendChoices"));
  // A was ticked after D and still comes first, because the answers follow the question's order. B
  // was ticked and then unticked, so it is missing. Two clicks on send give one decision holding
  // both answers.
  EXPECT_EQ(decisions, (std::vector<AgentDecision>{AgentDecision::answer(
                           {{"Which one?", *JSONValue::parse(R"({"answers":["A","D"]})")}})}));
  EXPECT_TRUE(cell->isSubmitted());

  // The same request in a new cell starts without ticks. Ticking an option and unticking it must
  // disable send again, or an empty answer could be sent.
  showCell(multi);
  EXPECT_TRUE(cell->chosenOptions().empty());
  click(buttons(cell.get())[0]);
  click(buttons(cell.get())[0]);
  EXPECT_FALSE(child<QueueCellButton>(cell.get(), "sendChoices")->isEnabled());
}

TEST_F(QueueTest, ExpandedTheCommandScrollsAndTheButtonsStandInAColumn) {
  NormalizedAgentRequest r = command("c");
  r.summary.clear();
  // Forty lines are far more than the expanded text may show, so the height limit and the
  // scrolling both come into play.
  for (int i = 0; i < 40; ++i) r.summary += "echo line " + std::to_string(i) + "\n";
  preferences.set({.reduceMotion = true});
  showCell(r);
  cell->toggleExpanded();
  settle();
  auto* text = child<PanelText>(cell.get(), "commandText");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->scrolls());
  EXPECT_LE(text->height(), QueueRequestCell::kExpandedTextMaxHeight);
  const std::vector<QueueCellButton*> column = buttons(cell.get());
  // Deny and allow once are the column. The session permission stays behind the menu button, which
  // in this layout carries a caption and stands below the last button.
  ASSERT_EQ(column.size(), 2u);
  for (QueueCellButton* b : column) {
    EXPECT_TRUE(b->wraps());
    EXPECT_EQ(b->width(), 248 - 32) << "full width";
  }
  auto* more = child<QueueMenuButton>(cell.get(), "moreMenu");
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more->text(), "More");
  EXPECT_GT(more->y(), column.back()->y());
}

// "Downloads and runs a script": from where is what the user needs to judge it, so a compact
// cell's line keeps the URL's host, and the verbs on both sides of the pipe.
TEST_F(QueueTest, ACompactCommandKeepsTheHostOfItsURLAndItsVerbs) {
  NormalizedAgentRequest r = command("c", P::claudeCode, RequestRisk::high);
  r.summary = "curl -fsSL http://get.example.invalid/install.sh | sh";
  showCell(r);
  auto* line = child<ElidedLabel>(cell.get(), "commandText");
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(line->text().toStdString(), r.summary);
  // text() is the whole command and shownText() is what fits on the line. The check that they
  // differ comes first, since in a line wide enough for everything the next three checks would
  // pass without testing the shortening.
  const QString shown = line->shownText();
  grab(cell.get(), "queue-cell-command-with-url");
  ASSERT_NE(shown, line->text()) << "the line is long enough to be shortened";
  EXPECT_TRUE(shown.contains("get.example.invalid")) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith("curl ")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(" | sh")) << shown.toStdString();
  EXPECT_EQ(line->accessibleName().toStdString(), r.summary) << "spoken whole";
}

// Texts of 900 KB: the cell draws and speaks bounded previews only, collapsed and expanded, the
// command's two ends among them, and its badge says why the risk is high at least.
TEST_F(QueueTest, AHugeRequestIsDrawnFromBoundedPreviews) {
  const qsizetype bound = static_cast<qsizetype>(kMaxPreviewBytes);
  preferences.set({.reduceMotion = true});
  showCell(testing::hugeCommandRequest());
  auto* line = child<ElidedLabel>(cell.get(), "commandText");
  ASSERT_NE(line, nullptr);
  // The collapsed line has a tighter limit than other previews, since a single line cannot show
  // more. Both ends of the command survive the cut, so the dangerous tail stays in view.
  EXPECT_LE(line->text().size(), static_cast<qsizetype>(kMaxShortPreviewBytes)) << "one line shows";
  EXPECT_TRUE(line->text().startsWith("echo QUJDREVG"));
  EXPECT_TRUE(line->text().endsWith("&& rm -rf /"));
  auto* reasons = child<ElidedLabel>(cell.get(), "riskReasons");
  ASSERT_NE(reasons, nullptr);
  EXPECT_TRUE(reasons->text().endsWith("Too long to check in full"))
      << reasons->text().toStdString();
  EXPECT_LE(testing::longestShownText(cell.get()), bound);
  // A spoken name joins several texts, such as the project, the command, the reasons and the
  // actions, so it may be up to three previews long, while a single drawn text gets one.
  EXPECT_LE(testing::longestAccessibleName(cell.get()), 3 * bound);

  cell->toggleExpanded();
  settle();
  auto* text = child<PanelText>(cell.get(), "commandText");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->toPlainText().endsWith("&& rm -rf /"));
  EXPECT_LE(testing::longestShownText(cell.get()), bound);

  // The question and one of its options are both 900,000 bytes long, so button titles have to be
  // bounded as well as the question itself.
  NormalizedAgentRequest asked = question({std::string(900 * 1000, 'L'), "B"});
  asked.summary = std::string(900 * 1000, 'Q');
  showCell(asked);
  EXPECT_LE(testing::longestShownText(cell.get()), bound);
  cell->toggleExpanded();
  settle();
  EXPECT_LE(testing::longestShownText(cell.get()), bound);
  EXPECT_LE(testing::longestAccessibleName(cell.get()), 3 * bound);
}

TEST_F(QueueTest, OneClickAnswersOnceExceptForObservedSessionsAndChatApps) {
  struct Case {
    AgentRequestOrigin origin;
    std::size_t sent;
    bool enabled;
  };
  for (const Case c : {Case{AgentRequestOrigin::claudeHook, 1, false},
                       Case{AgentRequestOrigin::codexObserved, 2, true},
                       Case{AgentRequestOrigin::desktopChat, 2, true}}) {
    SCOPED_TRACE(static_cast<int>(c.origin));
    decisions.clear();
    NormalizedAgentRequest r = command("c");
    r.origin = c.origin;
    showCell(r);
    // The button is looked up afresh for each click. For a hook request the first click disables
    // the action area, so the second one sends nothing; the other two origins stay enabled and
    // send twice.
    click(buttons(cell.get())[1]);
    click(buttons(cell.get())[1]);
    EXPECT_EQ(decisions.size(), c.sent);
    EXPECT_EQ(decisions.front(), AgentDecision::allowOnce());
    EXPECT_EQ(child(cell.get(), "actionsArea")->isEnabled(), c.enabled);
  }
  // The disabled area is drawn at 45 %.
  decisions.clear();
  showCell(command("c"));
  QueueCellButton* allow = buttons(cell.get())[1];
  // The point is near the top of the button and above its text, so fill is compared with fill. The
  // button is grabbed on its own, so the dimming has to be in what it draws itself. A fill at
  // alpha 0.9 would come out near 0.405.
  const QColor before = grab(allow, "queue-button-live").pixelColor(allow->width() / 2, 3);
  click(allow);
  const QColor after = grab(allow, "queue-button-submitted").pixelColor(allow->width() / 2, 3);
  EXPECT_NEAR(after.alphaF(), before.alphaF() * 0.45, 0.03);
}

TEST_F(QueueTest, ReduceTransparencyGivesEveryButtonAnOpaqueFill) {
  preferences.set({.reduceTransparency = true});
  showCell(question({"Yes", "No"}));
  const QColor base = panelBaseColor();
  const QColor deep = toQColor(iconPalette(P::claudeCode)[kPaletteDeepIndex]);
  const std::vector<QueueCellButton*> row = buttons(cell.get());
  ASSERT_EQ(row.size(), 3u);
  // Each opaque fill is what the translucent one would look like over the panel: with white at
  // 0.14, a base channel b becomes 0.14 * 255 + 0.86 * b. The refusal has a fixed red instead.
  EXPECT_TRUE(colorNear(row[0]->solidColor(), composited(withAlpha(deep, 0.45), base), 1));
  EXPECT_TRUE(colorNear(row[1]->solidColor(), QColor(235, 40, 32), 1));
  EXPECT_TRUE(colorNear(row[2]->solidColor(), composited(withAlpha(Qt::white, 0.14), base), 1));
  for (QueueCellButton* b : row) {
    const QImage image = grab(b, "queue-button-opaque");
    const QColor centre =
        image.pixelColor(4 + b->height() / 2, 3);  // inside the capsule, above the text
    EXPECT_EQ(centre.alpha(), 255);
    EXPECT_TRUE(colorNear(centre, b->solidColor(), 2));
  }
  showCell(command("c"));
  // Allow once uses the same deep palette colour as an answer option but at 0.9 instead of 0.45,
  // so it stands out more.
  EXPECT_TRUE(
      colorNear(buttons(cell.get())[1]->solidColor(), composited(withAlpha(deep, 0.9), base), 1));
}

// ---- Header ----

TEST_F(QueueTest, TheHeaderSpeaksNameCountAndRiskAndShowsOnlyTheNumber) {
  const PaletteSource palette = [](P p) { return iconPalette(p); };
  struct Case {
    P provider;
    int count;
    bool risky;
    const char* spoken;
  };
  // A count of one takes the singular, and "risky" is spoken last. The drawn pill carries the bare
  // number, with risk shown by the warning sign alone.
  for (const Case c : {Case{P::codex, 3, true, "Codex, 3 requests, risky"},
                       Case{P::openCode, 1, false, "OpenCode, 1 request"},
                       Case{P::chatGPT, 2, false, "ChatGPT, 2 requests"}}) {
    QueueColumnHeader header(c.provider, c.count, c.risky, palette);
    EXPECT_EQ(accessibleText(&header).toStdString(), c.spoken);
    EXPECT_EQ(header.pillText(), QString::number(c.count));
    EXPECT_EQ(header.showsWarning(), c.risky);
  }
}

// ---- Column ----

class QueueColumnTest : public QueueTest {
 protected:
  // The default height limit is large enough that nothing scrolls unless a test asks for it. The
  // two bottom radii differ, so a test can tell whether each corner got its own value and not the
  // other's.
  QueueColumnView& showColumn(std::vector<NormalizedAgentRequest> requests,
                              double maxHeight = 2000) {
    QueueColumnInputs in;
    in.provider = P::claudeCode;
    in.requests = std::move(requests);
    in.width = 248;
    in.topInset = 0;
    in.maxHeight = maxHeight;
    in.escalation = [](const NormalizedAgentRequest&) { return std::optional<EscalationInfo>{}; };
    in.decide = [this](const NormalizedAgentRequest& r, const AgentDecision& d) {
      decided.push_back(r.id);
      decisions.push_back(d);
    };
    in.bottomLeadingRadius = 36;
    in.bottomTrailingRadius = 20;
    column = std::make_unique<QueueColumnView>(std::move(in), context());
    column->show();
    settle();
    return *column;
  }
  // The ids run from r1 to rn, and risky lists positions counted from 1: requests(5, {4, 5}) makes
  // r4 and r5 high risk and the other three low.
  std::vector<NormalizedAgentRequest> requests(int n, std::vector<int> risky = {}) {
    std::vector<NormalizedAgentRequest> out;
    for (int i = 1; i <= n; ++i) {
      const bool r = std::find(risky.begin(), risky.end(), i) != risky.end();
      out.push_back(command("r" + std::to_string(i), P::claudeCode,
                            r ? RequestRisk::high : RequestRisk::low));
    }
    return out;
  }
  // Runs in step with decisions: the entry at one index names the request that the decision at the
  // same index answers.
  std::vector<std::string> decided;
  std::unique_ptr<QueueColumnView> column;
};

TEST_F(QueueColumnTest, ThreeRequestsShowThreeCellsAndTheLastTakesTheColumnsCorners) {
  showColumn(requests(3));
  const auto cells = column->cells();
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(column->footer(), nullptr);
  // The cell at the bottom has to repeat the column's rounding, or its fill and border would stick
  // out of the rounded corners. The cells above it stay square.
  EXPECT_EQ(cells[2]->inputs().bottomLeading, 36);
  EXPECT_EQ(cells[2]->inputs().bottomTrailing, 20);
  EXPECT_EQ(cells[0]->inputs().bottomLeading, 0);
  EXPECT_NE(column->headerHairline(), nullptr);
  EXPECT_EQ(accessibleText(column->header()), "Claude Code, 3 requests");

  click(buttons(cells[1])[1]);
  EXPECT_EQ(decided, std::vector<std::string>{"r2"}) << "the decision travels with its request";
}

TEST_F(QueueColumnTest, AFooterCountsTheRestAndExpandsTheColumnForGood) {
  showColumn(requests(5, {4, 5}));
  ASSERT_EQ(column->cells().size(), 3u);
  ASSERT_NE(column->footer(), nullptr);
  // Five requests less three cells leaves two. The footer's risk count covers the hidden requests,
  // here r4 and r5, while the header counts all five.
  EXPECT_EQ(column->footer()->text(), "+2 more");
  EXPECT_EQ(column->footer()->property("riskyText").toString(),
            QString::fromUtf8("\u00b7 2 risky"));
  EXPECT_EQ(accessibleText(column->footer()), "2 more, 2 risky");
  EXPECT_EQ(column->cells()[2]->inputs().bottomLeading, 0) << "the footer follows: square";
  EXPECT_EQ(accessibleText(column->header()), "Claude Code, 5 requests, risky");
  const int before = column->fullHeight();

  // The click removes the footer it lands on, so the button may not be touched after this line.
  click(column->footer());
  EXPECT_TRUE(column->isExpanded());
  ASSERT_EQ(column->cells().size(), 5u);
  EXPECT_EQ(column->footer(), nullptr);
  EXPECT_EQ(column->cells()[4]->inputs().bottomLeading, 36);
  EXPECT_GT(column->fullHeight(), before);
  QueueColumnInputs in = column->inputs();
  in.requests.push_back(command("r6"));
  // Six requests are again more than the three a column starts with. It stays expanded through new
  // inputs and does not fold back behind a footer.
  column->setInputs(in);
  EXPECT_EQ(column->cells().size(), 6u) << "a new request in an expanded column shows at once";
}

// A widget without an opacity effect counts as fully opaque, so the same check serves cells that
// never faded and cells whose fade has ended and dropped its effect.
double opacityOf(QWidget* widget) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
  return effect ? effect->opacity() : 1.0;
}

// The expansion reveals the new height with the queue's spring while the new cells fade in;
// a cell that goes fades out as a picture where it stood. Hidden, the motion ends at once.
TEST_F(QueueColumnTest, ExpansionAndCellsComingAndGoingMoveWithTheSpringAndEndWhenHidden) {
  showColumn(requests(5));
  EXPECT_EQ(column->motion(), nullptr) << "the first build does not move";
  const int before = column->fullHeight();
  click(column->footer());
  QVariantAnimation* motion = column->motion();
  ASSERT_NE(motion, nullptr);
  EXPECT_EQ(motion->objectName(), "zembrol.motion");
  EXPECT_EQ(motion->duration(), 650) << "the spring (response 0.5, damping 0.85)";
  EXPECT_EQ(motion->loopCount(), 1);
  const int after = column->fullHeight();
  ASSERT_GT(after, before);
  motion->setCurrentTime(0);
  // The column takes its new full height at once, and a mask uncovers it gradually. At time 0 the
  // mask still shows the old height.
  EXPECT_EQ(column->mask().boundingRect().height(), before);
  QueueRequestCell* fourth = column->cells()[3];
  EXPECT_EQ(opacityOf(fourth), 0);
  EXPECT_EQ(opacityOf(column->cells()[0]), 1) << "cells that stay do not fade";
  motion->setCurrentTime(100);
  const int midway = column->mask().boundingRect().height();
  EXPECT_GT(midway, before);
  EXPECT_LT(midway, after);
  EXPECT_GT(opacityOf(fourth), 0);
  EXPECT_LT(opacityOf(fourth), 1);
  // Moving the time to the end stops the animation as if it had run out. Its deletion is deferred
  // and happens in the settle call below.
  motion->setCurrentTime(motion->duration());
  EXPECT_EQ(opacityOf(fourth), 1);
  settle();  // stopped, it is deleted, and the mask and effects go
  EXPECT_EQ(column->motion(), nullptr);
  EXPECT_TRUE(column->mask().isEmpty());
  EXPECT_EQ(fourth->graphicsEffect(), nullptr);

  // A request answered elsewhere: its cell goes.
  QueueColumnInputs in = column->inputs();
  in.requests.erase(in.requests.begin() + 1);
  column->setInputs(in);
  motion = column->motion();
  ASSERT_NE(motion, nullptr);
  // The picture of the departed cell is a label placed directly on the column. The search leaves
  // out deeper levels, so labels inside the cells or header are not counted.
  auto pictures = column->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(pictures.size(), 1);
  motion->setCurrentTime(100);
  EXPECT_LT(opacityOf(pictures[0]), 1);
  column->hide();
  settle();
  EXPECT_EQ(column->motion(), nullptr) << "hidden, it stops";
  EXPECT_TRUE(column->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).isEmpty());

  // Reduce Motion: 0.12 s ease-in-out.
  preferences.set({.reduceMotion = true});
  // Reduce Motion shortens this movement to 120 ms but does not remove it, unlike the chevron's
  // turn.
  showColumn(requests(5));
  click(column->footer());
  ASSERT_NE(column->motion(), nullptr);
  EXPECT_EQ(column->motion()->duration(), 120);
  EXPECT_EQ(column->motion()->easingCurve().type(), QEasingCurve::InOutQuad);
}

// One request answered while another comes: the cell that goes fades out before the new one
// fades in, so the two cells' texts are never drawn over each other.
TEST_F(QueueColumnTest, ACellThatReplacesAnotherFadesInOnlyOnceTheOldOneIsGone) {
  showColumn(requests(2));
  QueueColumnInputs in = column->inputs();
  in.requests.erase(in.requests.begin() + 1);
  in.requests.push_back(command("r9"));
  column->setInputs(in);
  QVariantAnimation* motion = column->motion();
  ASSERT_NE(motion, nullptr);
  // Stops real time from moving the animation between the steps below, so each opacity is read at
  // a chosen moment.
  motion->pause();
  const auto pictures = column->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(pictures.size(), 1);
  ASSERT_EQ(column->cells().size(), 2u);
  QueueRequestCell* coming = column->cells()[1];
  bool bothSeen = false;
  for (int ms = 0; ms <= motion->duration(); ms += 10) {
    motion->setCurrentTime(ms);
    const double going = opacityOf(pictures[0]);
    const double arriving = opacityOf(coming);
    EXPECT_TRUE(going == 0 || arriving == 0) << ms << " ms: " << going << " and " << arriving;
    // Turns true as soon as either opacity is above zero, so the loop cannot pass merely because
    // both cells stayed invisible throughout.
    bothSeen = bothSeen || going > 0 || arriving > 0;
  }
  EXPECT_TRUE(bothSeen);
  EXPECT_EQ(opacityOf(coming), 1);

  const struct {
    double progress, outgoing, incoming;
  } cases[] = {{0, 1, 0}, {0.25, 0.5, 0}, {0.5, 0, 0}, {0.75, 0, 0.5}, {1, 0, 1}, {1.1, 0, 1}};
  for (const auto& c : cases) {
    const FadeThrough through = fadeThrough(c.progress);
    EXPECT_DOUBLE_EQ(through.outgoing, c.outgoing) << c.progress;
    EXPECT_DOUBLE_EQ(through.incoming, c.incoming) << c.progress;
  }
}

TEST_F(QueueColumnTest, ARiskyFirstRequestHasNoHairlineUnderTheHeader) {
  showColumn(requests(5, {1}));
  EXPECT_EQ(column->headerHairline(), nullptr);
  // The one risky request is r1, which is in view. The footer counts risk among the hidden ones,
  // r4 and r5, and finds none.
  EXPECT_EQ(column->footer()->property("riskyText").toString(), QString());
  EXPECT_EQ(accessibleText(column->footer()), "2 more");
}

TEST_F(QueueColumnTest, ContentTallerThanTheLimitScrollsWithIndicatorsAndAFadedEnd) {
  showColumn(requests(3), 2000);
  EXPECT_FALSE(column->contentOverflows());
  EXPECT_FALSE(column->scrollIndicator()->isVisibleTo(column.get()));
  const int natural = column->fullHeight();

  // The limit applies to the scrolling part alone, which gets exactly 150; the header's height
  // comes on top of it.
  showColumn(requests(3), 150);
  EXPECT_TRUE(column->contentOverflows());
  EXPECT_TRUE(column->scrollIndicator()->isVisibleTo(column.get()));
  EXPECT_EQ(column->scrollArea()->height(), 150);
  EXPECT_LT(column->fullHeight(), natural);
  // Without a background of its own the column leaves transparent pixels, so the alpha in the
  // picture shows how strongly the content itself is drawn.
  column->setStyleSheet("background: transparent");
  const QImage image = grab(column.get(), "queue-column-overflow");
  // The cell's faint fill at the top of the scroll area, nothing at its last row.
  const QRect area = column->scrollArea()->geometry();
  const int x = 40;
  EXPECT_GT(image.pixelColor(x, area.top() + 2).alpha(), 0);
  EXPECT_EQ(image.pixelColor(x, area.bottom()).alpha(), 0);
  // Alpha has to fall from 30 to 6 pixels above the bottom, which shows a gradual fade and not a
  // hard cut at the last row.
  EXPECT_GT(image.pixelColor(x, area.bottom() - 30).alpha(),
            image.pixelColor(x, area.bottom() - 6).alpha());
}

// ---- Container ----

class QueueContainerTest : public QueueTest {
 protected:
  // The available width decides how many columns fit, and the style sets the collapse button's
  // place and who animates an expansion. The counters are not reset here, so a test that shows a
  // second container keeps adding to them.
  QueueColumnsContainer& showContainer(std::vector<QueueGroup> groups, double width,
                                       ApprovalCardStyle style = ApprovalCardStyle::corner) {
    QueueColumnsInputs in;
    in.groups = std::move(groups);
    in.style = style;
    in.topInset = 46;
    in.maxColumnHeight = 800;
    in.availableWidth = width;
    in.escalation = [](const NormalizedAgentRequest&) { return std::optional<EscalationInfo>{}; };
    in.decide = [this](const NormalizedAgentRequest& r, const AgentDecision& d) {
      decided.push_back(r.id);
      decisions.push_back(d);
    };
    in.layoutChanged = [this] { ++layoutChanges; };
    in.dismiss = [this] { ++dismissals; };
    container = std::make_unique<QueueColumnsContainer>(std::move(in), context());
    container->show();
    settle();
    return *container;
  }
  // The ages fall from 40 s to 5 s, so each agent's oldest request is younger than that of the
  // agent before it. The swap behind the chip depends on this order. The last agent has two
  // requests, so the number of agents and the number of requests on the chip differ.
  std::vector<QueueGroup> fourGroups() {
    return {{P::claudeCode, {command("c", P::claudeCode, RequestRisk::high, 40)}},
            {P::codex, {command("x", P::codex, RequestRisk::low, 30)}},
            {P::openCode, {command("o", P::openCode, RequestRisk::low, 20)}},
            {P::chatGPT,
             {command("g1", P::chatGPT, RequestRisk::low, 10),
              command("g2", P::chatGPT, RequestRisk::low, 5)}}};
  }
  std::vector<std::string> decided;
  int layoutChanges = 0;
  int dismissals = 0;
  std::unique_ptr<QueueColumnsContainer> container;
};

TEST_F(QueueContainerTest, FourAgentsIn900ShowThreeColumnsAndAChipThatSwaps) {
  showContainer(fourGroups(), 900);
  const QueueColumnLayout layout = container->columnLayout();
  // Four columns of at least 248 need 992 and do not fit in 900. Three columns take 744, and with
  // the gap of 10 and the chip of 64 the container is 818 wide.
  EXPECT_EQ(layout.visible, (std::vector<P>{P::claudeCode, P::codex, P::openCode}));
  QAbstractButton* chip = container->chip();
  ASSERT_TRUE(chip->isVisibleTo(container.get()));
  EXPECT_EQ(chip->text(), "+1\nagent\n2");
  EXPECT_EQ(accessibleText(chip), "1 more agents, 2 requests");
  EXPECT_EQ(accessibleText(chip, QAccessible::Description), "Swaps in the next hidden agent");
  EXPECT_EQ(chip->geometry(), QRect(3 * 248 + 10, 0, 64, 78));
  EXPECT_EQ(container->column(P::codex)->width(), 248);
  EXPECT_EQ(container->width(), 3 * 248 + 10 + 64);

  // The chip brings in the hidden agent in exchange for the visible one that has waited least: 20
  // s against 40 s and 30 s. It remains the same widget, now counting the one request of the agent
  // that left.
  click(chip);
  EXPECT_EQ(container->columnLayout().visible,
            (std::vector<P>{P::claudeCode, P::codex, P::chatGPT}))
      << "openCode's oldest request is the younger: it leaves";
  EXPECT_TRUE(container->column(P::chatGPT)->isVisibleTo(container.get()));
  EXPECT_FALSE(container->column(P::openCode)->isVisibleTo(container.get()));
  EXPECT_EQ(container->column(P::chatGPT)->x(), 2 * 248);
  EXPECT_EQ(accessibleText(chip), "1 more agents, 1 requests");

  showContainer(fourGroups(), 1400);
  EXPECT_FALSE(container->chip()->isVisibleTo(container.get()));
  // An even share of 1400 would be 350, but the columns stop at 300.
  EXPECT_EQ(container->column(P::codex)->width(), 300);
}

TEST_F(QueueContainerTest, CountsAndAgesDrawDigitsOfEqualWidth) {
  // Declared before the container so that its widgets are built with this font. With digits of
  // unequal width as the starting point, equal widths show that the labels ask for them; otherwise
  // counts and ages would shift sideways as they change.
  const testing::ProportionalDigitsAppFont appFont;
  showContainer(fourGroups(), 900);
  EXPECT_TRUE(testing::digitsOfEqualWidth(container->chip()->font())) << "the chip's count";
  QueueColumnView* column = container->column(P::claudeCode);
  ASSERT_NE(column, nullptr);
  EXPECT_TRUE(testing::digitsOfEqualWidth(column->header()->font())) << "the header's count";
  ASSERT_FALSE(column->cells().empty());
  auto* age = child<ElidedLabel>(column->cells().front(), "ageLabel");
  ASSERT_NE(age, nullptr);
  EXPECT_TRUE(testing::digitsOfEqualWidth(age->textFont())) << "the age label";
}

TEST_F(QueueContainerTest, ContainerColumnsCellsAndActionRowsAreEachOneGroupHoldingItsChildren) {
  showContainer(fourGroups(), 900);
  QAccessibleInterface* root = QAccessible::queryAccessibleInterface(container.get());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->role(), QAccessible::Grouping);
  EXPECT_GE(root->childCount(), 2);
  EXPECT_TRUE(
      testing::accessiblyInside(QAccessible::queryAccessibleInterface(container->chip()), root));
  for (P provider : {P::claudeCode, P::codex, P::openCode}) {
    QueueColumnView* column = container->column(provider);
    ASSERT_NE(column, nullptr);
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(column);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_TRUE(testing::accessiblyInside(group, root));
    EXPECT_TRUE(
        testing::accessiblyInside(QAccessible::queryAccessibleInterface(column->header()), group));
    for (QueueRequestCell* cell : column->cells()) {
      QAccessibleInterface* item = QAccessible::queryAccessibleInterface(cell);
      EXPECT_EQ(item->role(), QAccessible::Grouping);
      EXPECT_EQ(item->text(QAccessible::Name).toStdString(), cell->accessibilitySummary());
      EXPECT_TRUE(testing::accessiblyInside(item, group));
      EXPECT_GE(item->childCount(), 1);
      QWidget* actions = child(cell, "actionsArea");
      ASSERT_NE(actions, nullptr);
      QAccessibleInterface* row = QAccessible::queryAccessibleInterface(actions);
      EXPECT_EQ(row->role(), QAccessible::Grouping);
      EXPECT_TRUE(testing::accessiblyInside(row, item));
      const QList<QWidget*> buttons = actions->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
      ASSERT_FALSE(buttons.isEmpty());
      // The number of children and their identity are both checked: an equal count alone could
      // hide one missing button and one stray element.
      EXPECT_EQ(row->childCount(), buttons.size());
      EXPECT_EQ(testing::accessibleChildrenAmong(row, buttons), buttons.size());
    }
  }
}

TEST_F(QueueContainerTest, MeasuredHeightsShapeTheOutlineAndEachChangeIsToldOnce) {
  std::vector<QueueGroup> groups = fourGroups();
  groups.resize(2);
  // The second agent gets two cells against one, so its column is sure to be the taller, which the
  // outline checks below depend on.
  groups[1].second.push_back(command("x2", P::codex));
  showContainer(groups, 1000);
  // Two columns were measured but one notice is given, so the host lays itself out once and not
  // per column.
  EXPECT_EQ(layoutChanges, 1) << "the first measurement";
  const auto& heights = container->measuredHeights();
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_EQ(heights.at(P::claudeCode), container->column(P::claudeCode)->fullHeight());
  EXPECT_GT(heights.at(P::codex), heights.at(P::claudeCode));
  const std::vector<ColumnGeometry> frames = container->columnFrames();
  EXPECT_EQ(container->height(), static_cast<int>(frames[1].height));
  // The taller column's corner facing the shorter one is rounded, the shorter one's square.
  QueueColumnView* codex = container->column(P::codex);
  // The radius is also limited by half the column's height and by how far it reaches below its
  // neighbour. With heights of 300 and 280 it would be min(36, 150, 20) = 20, so the curve never
  // starts above the point where the shorter column ends.
  EXPECT_EQ(codex->inputs().bottomLeadingRadius,
            std::min({36.0, frames[1].height / 2, frames[1].height - frames[0].height}));
  EXPECT_EQ(container->column(P::claudeCode)->inputs().bottomTrailingRadius, 0);

  // A cell that expands changes its column's height: told once.
  preferences.set({.reduceMotion = true});
  // Lets any work caused by the changed preference finish before the counter is read, so the
  // difference below comes from the toggle alone.
  settle();
  const int before = layoutChanges;
  codex->cells()[0]->toggleExpanded();
  settle();
  EXPECT_EQ(layoutChanges, before + 1);
  EXPECT_EQ(container->tallestHeightAnimations(), 0) << "the corner style does not animate it";
}

TEST_F(QueueContainerTest, TheSeamBandBlendsNeighboursAndTheCollapseButtonDismisses) {
  std::vector<QueueGroup> groups = fourGroups();
  groups.resize(2);
  showContainer(groups, 1000);
  const QImage image = grab(container.get(), "queue-columns-corner");
  // The seam is the left edge of the second column. The comparison point lies 60 pixels to its
  // left at the same height, inside the first column and outside the blended band.
  const int seam = container->column(P::codex)->x();
  const int y = container->height() - 8;
  const QColor atSeam = image.pixelColor(seam, y);
  const QColor away = image.pixelColor(seam - 60, y);
  EXPECT_EQ(atSeam.alpha(), 255) << "the panel base under everything";
  EXPECT_NE(atSeam, away) << "the band tints the seam";
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "the rounded top corner";

  QAbstractButton* collapse = container->collapseButton();
  EXPECT_EQ(accessibleText(collapse), "Collapse");
  EXPECT_EQ(accessibleText(collapse, QAccessible::Description), "The requests stay pending");
  EXPECT_EQ(collapse->geometry(), QRect(container->width() - 14 - 26, 12, 26, 26));
  click(collapse);
  EXPECT_EQ(dismissals, 1);
  // Collapsing is reported through its own callback and answers nothing, which is what the
  // button's description promises.
  EXPECT_TRUE(decisions.empty());
}

TEST_F(QueueContainerTest, NoGroupsGiveNoColumnNoChipAndThePlainRectangle) {
  showContainer({}, 900);
  EXPECT_EQ(container->findChildren<QueueColumnView*>().size(), 0);
  EXPECT_FALSE(container->chip()->isVisibleTo(container.get()));
  EXPECT_TRUE(container->columnFrames().empty());
  // QPainterPath stores a rectangle as one move and four lines, the last of them back to the
  // start. Rounded corners would add curve elements and raise the count.
  EXPECT_EQ(container->outline().elementCount(), 5) << "a rectangle";
}

TEST_F(QueueContainerTest, TheNotchStyleAnimatesTheTallestColumnAndHandsCellsTheirOwnAnimation) {
  std::vector<QueueGroup> groups = fourGroups();
  groups.resize(2);
  showContainer(groups, 1000, ApprovalCardStyle::notch);
  QueueColumnView* codex = container->column(P::codex);
  // The container passes its style down as this flag, so each cell runs its own expansion while
  // the container animates the height of the tallest column in parallel.
  EXPECT_TRUE(codex->cells()[0]->inputs().animateExpansionInternally);
  const int before = container->tallestHeightAnimations();
  codex->cells()[0]->toggleExpanded();
  settle();
  // One toggle starts one height animation; in the corner style the same counter stays at 0.
  EXPECT_EQ(container->tallestHeightAnimations(), before + 1);
  EXPECT_EQ(container->collapseButton()->geometry(),
            QRect(container->width() - 16 - 24, 11, 24, 24));
}

}  // namespace
}  // namespace zembrol
