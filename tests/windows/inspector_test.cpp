/*
 * Runs the inspector over a mock service in memory and checks what it shows and which answers it
 * sends. The fixture loads one session and five requests of different kinds; detailOf() selects a
 * request and hands back its detail view, and a test then works the controls it finds by object
 * name or by text. A pressed button reaches RecordingMockService::perform, which logs the action
 * and lets the mock service carry it out, after which the list and the banner show the result.
 * Selecting a request starts its answer afresh, so a test fetches the detail again after each
 * selection.
 */
#include "windows/inspector_view.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "shell/mock_agent_service.h"
#include "shell/zembrol_settings.h"
#include "hud/request_queue_view.h"
#include "model/display_text.h"
#include "support/in_memory_user_defaults.h"
#include "support/qt_application.h"
#include "windows/request_detail_view.h"
#include "windows/window_controllers.h"

namespace zembrol {
namespace {

// Preview data the test chooses, and every answer the views send.
class RecordingMockService final : public MockAgentService {
 public:
  using MockAgentService::loadPreview;
  using MockAgentService::MockAgentService;

  // Logged before the service handles it, so an action the service turns down is recorded as well.
  // The base call is still needed: it changes the request list and the last action's text that the
  // views show.
  void perform(const MockAction& action, const std::string& id) override {
    performed.emplace_back(action, id);
    MockAgentService::perform(action, id);
  }
  std::vector<std::pair<MockAction, std::string>> performed;
};

// Fills every text from the id, so a test can tell from "Summary of cmd" which request a label
// belongs to.
AgentRequest makeRequest(std::string id, AgentRequestType type, RequestRisk risk,
                         AgentProvider provider = AgentProvider::claudeCode) {
  AgentRequest request;
  request.id = std::move(id);
  // The id of the fixture's one session. The provider is set apart from it, so a request can read
  // Claude Code although that session is a Codex one.
  request.sessionID = "s-codex";
  request.provider = provider;
  request.projectName = "zembrol";
  request.type = type;
  request.risk = risk;
  // Uses request.id because the parameter `id` was moved from above and no longer holds the text.
  request.summary = "Summary of " + request.id;
  request.details = "Details of " + request.id;
  request.scope = "Workspace";
  request.createdAt = MockAgentService::baseDate();
  // Only the two choice types get options; the view for a command or a free text is built from a
  // request without choices.
  if (type == AgentRequestType::singleChoice || type == AgentRequestType::multipleChoice) {
    request.choices = {{"a", "Alpha"}, {"b", "Beta"}};
  }
  return request;
}

// Searches at any depth and fails the test by name when nothing is found. Use it for parts that
// must exist, and button() where absence is a valid result.
template <typename T>
T* child(const QWidget* parent, const char* name) {
  T* found = parent->findChild<T*>(QString::fromUtf8(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Returns null without failing the test, so callers can check that a button is not offered. The
// text must match exactly.
QPushButton* button(const QWidget* parent, const QString& text) {
  for (QPushButton* each : parent->findChildren<QPushButton*>()) {
    if (each->text() == text) return each;
  }
  return nullptr;
}

class InspectorTest : public ::testing::Test {
 protected:
  InspectorTest() {
    // Qt needs its application object before the first widget is made, so this comes before
    // anything else in the fixture.
    testing::qtApplication();
    AgentSession codex;
    codex.id = "s-codex";
    codex.provider = AgentProvider::codex;
    codex.projectName = "api";
    codex.state = AgentSessionState::working;
    codex.currentActivity = "Editing files";
    // Differs on purpose from the five requests loaded below: the session row must read this
    // field, "2 pending requests", and not count the requests.
    codex.pendingRequestCount = 2;
    service.loadPreview({codex},
                        {makeRequest("cmd", AgentRequestType::bashCommand, RequestRisk::high),
                         makeRequest("low", AgentRequestType::bashCommand, RequestRisk::low),
                         makeRequest("one", AgentRequestType::singleChoice, RequestRisk::medium),
                         makeRequest("many", AgentRequestType::multipleChoice, RequestRisk::low),
                         makeRequest("text", AgentRequestType::freeText, RequestRisk::low)});
  }

  // Changes the view's selection as a side effect. The id must be one that is loaded, since an
  // unknown id leaves no detail view to refer to.
  RequestDetailView& detailOf(InspectorView& view, const std::string& id) {
    view.selectRequest(id);
    EXPECT_NE(view.detailView(), nullptr);
    return *view.detailView();
  }

  // Each member is built on the ones above it: colours on the defaults, settings on both, the
  // service on the settings. Reordering them would hand out references to members not yet made.
  testing::InMemoryUserDefaults defaults;
  AgentColorStore colors{defaults};
  ZembrolSettings settings{defaults, colors};
  RecordingMockService service{settings};
};

TEST_F(InspectorTest, TheWindowIsMadeOnceWithTheFirstRequestSelected) {
  InspectorWindowController controller(service, settings, [] {});
  // The window does not exist until this first call, which is also the moment the given id is
  // applied.
  controller.show(std::string("one"));
  QWidget* window = controller.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Zembrol Inspector — Mock Preview"));
  EXPECT_EQ(window->size(), QSize(860, 560));
  EXPECT_EQ(window->minimumSize(), QSize(680, 440));
  EXPECT_TRUE(window->isVisible());
  ASSERT_NE(controller.view(), nullptr);
  EXPECT_EQ(controller.view()->selectedRequestID(), "one");
  EXPECT_EQ(controller.view()->requestList()->selection(), "one");

  // A typed answer survives closing and showing again; a later id is not applied.
  RequestDetailView& detail = detailOf(*controller.view(), "text");
  // Text typed but not sent lives only in this field, so finding it again below proves that the
  // window and its detail were kept and not rebuilt.
  child<QPlainTextEdit>(&detail, "freeText")->setPlainText("kept");
  window->close();
  // "cmd" is ignored because "text" is still selected and its request still exists.
  controller.show(std::string("cmd"));
  EXPECT_EQ(controller.window(), window);
  EXPECT_EQ(controller.view()->selectedRequestID(), "text");
  EXPECT_EQ(child<QPlainTextEdit>(controller.view()->detailView(), "freeText")->toPlainText(),
            "kept");
}

TEST_F(InspectorTest, OpenedAgainWithNothingLeftSelectedItTakesTheRequestItIsGiven) {
  InspectorWindowController controller(service, settings, [] {});
  controller.show(std::nullopt);  // the preview had no primary request then
  QWidget* window = controller.window();
  EXPECT_EQ(controller.view()->detailView(), nullptr);
  window->close();
  // The window is the same one, but nothing is selected in it, so this time the given id is taken.
  // List and detail both have to follow.
  controller.show(std::string("one"));
  EXPECT_EQ(controller.window(), window);
  EXPECT_EQ(controller.view()->selectedRequestID(), "one");
  EXPECT_EQ(controller.view()->requestList()->selection(), "one");
  ASSERT_NE(controller.view()->detailView(), nullptr);

  // Another scenario takes the selected request away; the next opening selects its primary.
  window->close();
  // "one" is not among the new requests, so the selection no longer leads to a request and the
  // detail goes away without a call to the view.
  service.loadPreview({}, {makeRequest("next", AgentRequestType::bashCommand, RequestRisk::low),
                           makeRequest("later", AgentRequestType::bashCommand, RequestRisk::low)});
  EXPECT_EQ(controller.view()->detailView(), nullptr);
  controller.show(std::string("next"));
  EXPECT_EQ(controller.view()->selectedRequestID(), "next");
  ASSERT_NE(controller.view()->detailView(), nullptr);
  EXPECT_EQ(controller.view()->detailView()->request().id, "next");
  // While that selection stands, a later opening keeps it.
  controller.view()->selectRequest(std::string("later"));
  // "later" is selected and still exists, so asking for "next" changes nothing.
  controller.show(std::string("next"));
  EXPECT_EQ(controller.view()->selectedRequestID(), "later");
}

TEST_F(InspectorTest, WithoutARequestTheDetailPaneAsksForOne) {
  InspectorWindowController controller(service, settings, [] {});
  controller.show(std::nullopt);
  InspectorView* view = controller.view();
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->selectedRequestID());
  EXPECT_EQ(view->detailView(), nullptr);
  // The pane's object name tells which of its two contents is shown: the placeholder here, a
  // scroll area with the detail when a request is selected.
  EXPECT_EQ(view->detailPane()->objectName(), "selectRequest");
  EXPECT_EQ(child<QLabel>(view, "unavailableTitle")->text(), "Select a Request");
  EXPECT_EQ(child<QLabel>(view, "unavailableDescription")->text(),
            "Pending mock approvals and questions appear here.");
  // An id that no longer exists reads the same.
  view->selectRequest(std::string("gone"));
  // The selected id is looked up among the current requests, so an unknown one falls back to the
  // placeholder instead of an empty detail.
  EXPECT_EQ(view->detailPane()->objectName(), "selectRequest");
}

TEST_F(InspectorTest, BannerSidebarAndColumnsShowTheirTexts) {
  InspectorView view(service, settings, std::nullopt, [] {});
  view.resize(860, 560);
  EXPECT_GE(view.banner()->minimumHeight(), 38);
  EXPECT_EQ(child<QLabel>(&view, "bannerTitle")->text(), "Mock / Preview Mode");
  EXPECT_EQ(child<QLabel>(&view, "bannerNote")->text(),
            "No decision is sent to Claude Code or Codex.");
  EXPECT_EQ(child<QLabel>(&view, "lastMockAction")->text(),
            QString::fromStdString(service.lastMockAction()));
  EXPECT_EQ(child<QLabel>(&view, "sidebarTitle")->text(), "Zembrol");
  EXPECT_EQ(child<QLabel>(&view, "sessionsSection")->text(), "Sessions");
  EXPECT_EQ(child<QLabel>(&view, "requestsTitle")->text(), "Requests");

  QListWidget* sessions = view.sessionList();
  ASSERT_EQ(sessions->count(), 1);
  // The row is one sentence for a screen reader, joined from provider, project, state, activity
  // and count.
  EXPECT_EQ(sessions->item(0)->data(Qt::AccessibleTextRole).toString(),
            "Codex, api, working, Editing files, 2 pending requests");
  QStringList rowTexts;
  for (QLabel* label : sessions->itemWidget(sessions->item(0))->findChildren<QLabel*>()) {
    rowTexts << label->text();
  }
  EXPECT_EQ(rowTexts, (QStringList{"api", QString::fromUtf8("Codex · working"), "Editing files"}));

  // Choosing a session filters nothing.
  sessions->setCurrentRow(0);
  EXPECT_EQ(view.selectedSessionID(), "s-codex");
  EXPECT_EQ(view.requestList()->requests().size(), 5u);

  // The banner's colour: orange at 12 % over the window.
  const QImage banner = view.banner()->grab().toImage();
  const QColor window = view.palette().color(QPalette::Window);
  // One pixel below the top edge, halfway across, so that the sample hits the plain background and
  // not a letter.
  const QColor pixel = banner.pixelColor(banner.width() / 2, 1);
  // The tint counts for 12 % and the window for 88 %. With a window red of 0.94 that is 0.8272 +
  // 0.12 = 0.9472. The tolerance of 0.02 is about five steps of 255.
  EXPECT_NEAR(pixel.redF(), window.redF() * 0.88 + 1.0 * 0.12, 0.02);
  EXPECT_NEAR(pixel.greenF(), window.greenF() * 0.88 + 0.64 * 0.12, 0.02);
  EXPECT_NEAR(pixel.blueF(), window.blueF() * 0.88 + 0.22 * 0.12, 0.02);
}

TEST_F(InspectorTest, TheDetailShowsTheRequestAndItsRisk) {
  InspectorView view(service, settings, std::nullopt, [] {});
  RequestDetailView& detail = detailOf(view, "cmd");
  EXPECT_EQ(child<QLabel>(&detail, "detailTitle")->text(), "Summary of cmd");
  EXPECT_EQ(child<QLabel>(&detail, "providerMark")->text(), "CC");
  EXPECT_EQ(child<QLabel>(&detail, "projectName")->text(), "zembrol");
  EXPECT_EQ(child<QLabel>(&detail, "requestType")->text(), "Command");
  EXPECT_EQ(child<QLabel>(&detail, "riskLabel")->text(), "High");
  EXPECT_EQ(child<QWidget>(&detail, "detailHeader")->accessibleName(),
            "Claude Code, Command, high risk");
  EXPECT_EQ(child<QGroupBox>(&detail, "requestDetails")->title(), "Request Details");
  // The summary appears twice in the detail, as its title and as the operation in the details box.
  EXPECT_EQ(child<QLabel>(&detail, "operation")->text(), "Summary of cmd");
  EXPECT_EQ(child<QLabel>(&detail, "scope")->text(), "Workspace");
  EXPECT_EQ(child<QLabel>(&detail, "details")->text(), "Details of cmd");

  // The risk's symbol is drawn in its colour.
  const QImage symbol = child<QLabel>(&detail, "riskSymbol")->pixmap().toImage();
  // One pixel in the exact colour is enough, and both loops stop at it.
  bool found = false;
  for (int y = 0; y < symbol.height() && !found; ++y) {
    for (int x = 0; x < symbol.width() && !found; ++x) {
      const QColor c = symbol.pixelColor(x, y);
      // Only fully opaque pixels count, as those on a smoothed edge are partly transparent and
      // their colour may be rounded.
      found = c.alpha() == 255 && c.rgb() == RequestDetailView::riskColor(RequestRisk::high).rgb();
    }
  }
  EXPECT_TRUE(found);

  struct Case {
    RequestRisk risk;
    const char* text;
    bool allowOnce;
  };
  for (const Case& c :
       {Case{RequestRisk::low, "Low", true}, Case{RequestRisk::medium, "Medium", true},
        Case{RequestRisk::high, "High", false},
        Case{RequestRisk::destructive, "Destructive", false},
        Case{RequestRisk::unknown, "Unknown", false}}) {
    // Built without an inspector around it: the detail view needs just a request and the service.
    // Only the risk differs from case to case.
    RequestDetailView each(makeRequest("r", AgentRequestType::bashCommand, c.risk), service);
    EXPECT_EQ(child<QLabel>(&each, "riskLabel")->text(), c.text);
    // Low and medium risk can be allowed here; high, destructive and unknown cannot, so a risk
    // that could not be judged is treated like a high one.
    EXPECT_EQ(button(&each, "Allow Once") != nullptr, c.allowOnce) << c.text;
    EXPECT_NE(button(&each, "Deny"), nullptr);
    EXPECT_NE(button(&each, "Open in Agent"), nullptr);
    EXPECT_EQ(button(&each, "Answer"), nullptr);  // a command takes no answer
  }
  EXPECT_EQ(RequestDetailView::riskColor(RequestRisk::low), QColor::fromRgbF(0.37f, 0.78f, 0.54f));
  EXPECT_EQ(RequestDetailView::riskColor(RequestRisk::medium),
            QColor::fromRgbF(1.0f, 0.64f, 0.22f));
  EXPECT_EQ(RequestDetailView::riskColor(RequestRisk::destructive),
            QColor::fromRgbF(0.89f, 0.36f, 0.34f));
  EXPECT_EQ(RequestDetailView::riskColor(RequestRisk::unknown),
            QColor::fromRgbF(0.48f, 0.49f, 0.50f));
}

// Whether `widget` lies whole, left to right, inside `area`'s viewport.
bool insideHorizontally(const QWidget* widget, const QScrollArea* area) {
  // Measured against the viewport and not the content, so a part that was scrolled out of view
  // counts as cut.
  const int left = widget->mapTo(area->viewport(), QPoint(0, 0)).x();
  // In a viewport 400 wide, a button 90 wide fits at x 310, ending exactly at 400, and is cut at
  // 311.
  return left >= 0 && left + widget->width() <= area->viewport()->width();
}

// At the window's own size and at its least, each request's buttons and risk lie inside the
// pane, which never scrolls sideways; a question offers its answers and Deny, not Allow Once.
TEST_F(InspectorTest, TheDetailFitsItsPaneAndAQuestionOffersItsAnswers) {
  InspectorWindowController controller(service, settings, [] {});
  controller.show(std::string("cmd"));
  QWidget* window = controller.window();
  // Layouts reach their real sizes only once the window is on screen, so measuring earlier would
  // prove nothing.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  InspectorView& view = *controller.view();
  // Both sizes are read when the list is made, before the first resize, so the first round does
  // use the window's opening size.
  for (const QSize size : {window->size(), window->minimumSize()}) {
    window->resize(size);
    for (const char* id : {"cmd", "low", "one", "many", "text"}) {
      SCOPED_TRACE(std::string(id) + " at " + std::to_string(size.width()));
      RequestDetailView& detail = detailOf(view, id);
      QCoreApplication::processEvents();
      QTest::qWait(20);  // the layouts settle
      // With a request selected the pane must be a scroll area; the cast gives null for the
      // placeholder and the test stops there.
      auto* area = qobject_cast<QScrollArea*>(view.detailPane());
      ASSERT_NE(area, nullptr);
      // A maximum of 0 means that the content is no wider than the viewport, so there is nothing
      // to scroll to.
      EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
      for (const QPushButton* each : detail.findChildren<QPushButton*>()) {
        EXPECT_TRUE(insideHorizontally(each, area)) << each->text().toStdString() << " is cut";
      }
      const QLabel* risk = child<QLabel>(&detail, "riskLabel");
      EXPECT_TRUE(insideHorizontally(risk, area)) << "the risk is cut";
      const bool question =
          std::string(id) == "one" || std::string(id) == "many" || std::string(id) == "text";
      EXPECT_EQ(button(&detail, "Answer") != nullptr, question);
      // Deny and Open in Agent are offered for every request, a question too.
      EXPECT_NE(button(&detail, "Deny"), nullptr);
      EXPECT_NE(button(&detail, "Open in Agent"), nullptr);
      if (question) {
        EXPECT_EQ(button(&detail, "Allow Once"), nullptr);
      }
    }
  }
}

// Texts of 900 KB in the preview: the list and the detail draw bounded previews only.
TEST_F(InspectorTest, HugeTextsAreDrawnFromBoundedPreviews) {
  const auto huge = [](char c) { return std::string(900 * 1000, c); };
  AgentRequest request = makeRequest("huge", AgentRequestType::multipleChoice, RequestRisk::high);
  // The ending differs from the rest, so the check on "END" below shows that the shortened
  // operation keeps the tail and does not just cut it off.
  request.summary = huge('S') + "END";
  request.projectName = huge('P');
  request.scope = huge('W');
  request.details = huge('D');
  request.choices = {{"a", huge('A')}, {"b", "Beta"}};
  service.loadPreview({}, {request});
  InspectorView view(service, settings, std::nullopt, [] {});
  view.show();
  QCoreApplication::processEvents();
  RequestDetailView& detail = detailOf(view, "huge");
  // The limit is in bytes while QString counts UTF-16 units. A text of so many bytes never has
  // more units than bytes, so the limit holds for both.
  const qsizetype bound = static_cast<qsizetype>(kMaxPreviewBytes);
  for (const char* name : {"detailTitle", "projectName", "operation", "scope", "details"}) {
    const QString text = child<QLabel>(&detail, name)->text();
    EXPECT_LE(text.size(), bound) << name;
    EXPECT_GT(text.size(), 0) << name;
  }
  EXPECT_TRUE(child<QLabel>(&detail, "operation")->text().endsWith("END"));
  for (QCheckBox* toggle : detail.findChildren<QCheckBox*>())
    EXPECT_LE(toggle->text().size(), bound);
  const QModelIndex row = view.requestList()->model()->index(0, 0);
  EXPECT_LE(row.data(Qt::DisplayRole).toString().size(), bound);
  EXPECT_LE(row.data(Qt::AccessibleTextRole).toString().size(), 3 * bound);
  // Shortening is for drawing only; the view must keep the full request.
  EXPECT_EQ(detail.request().summary, request.summary) << "the request itself stays whole";
}

TEST_F(InspectorTest, ChoicesAreSentOnlyOncePicked) {
  InspectorView view(service, settings, std::nullopt, [] {});
  RequestDetailView& single = detailOf(view, "one");
  QComboBox* picker = child<QComboBox>(&single, "answerPicker");
  QPushButton* answer = button(&single, "Answer");
  ASSERT_NE(answer, nullptr);
  // The prompt is an entry of its own at index 0, so Alpha is at 1 and Beta at 2.
  EXPECT_EQ(picker->currentText(), QString::fromUtf8("Choose…"));
  EXPECT_FALSE(answer->isEnabled());
  picker->setCurrentIndex(2);
  // Qt emits activated() only when a user picks an entry, not when code sets the index, so the
  // test sends it by hand.
  emit picker->activated(2);
  EXPECT_TRUE(answer->isEnabled());
  // Back at "Choose…": the empty id is the answer, as the preview has always done.
  picker->setCurrentIndex(0);
  emit picker->activated(0);
  EXPECT_EQ(single.selectedChoiceIDs(), (std::set<std::string>{""}));
  EXPECT_TRUE(answer->isEnabled());
  picker->setCurrentIndex(1);
  emit picker->activated(1);
  answer->click();
  // Picking entries sent nothing; the only action is the one from the Answer button, with the last
  // pick, Alpha, whose id is "a".
  ASSERT_EQ(service.performed.size(), 1u);
  EXPECT_EQ(service.performed[0].first.kind, MockAction::Kind::choices);
  EXPECT_EQ(service.performed[0].first.choiceIDs, (std::set<std::string>{"a"}));
  EXPECT_EQ(service.performed[0].second, "one");

  RequestDetailView& many = detailOf(view, "many");
  EXPECT_TRUE(many.selectedChoiceIDs().empty());  // another request starts afresh
  const auto toggles = child<QGroupBox>(&many, "answerToggles")->findChildren<QCheckBox*>();
  ASSERT_EQ(toggles.size(), 2);
  EXPECT_FALSE(button(&many, "Answer")->isEnabled());
  // Alpha on, Beta on, Alpha off: only "b" may remain, so switching a box off has to take its id
  // out again.
  toggles[0]->setChecked(true);
  toggles[1]->setChecked(true);
  toggles[0]->setChecked(false);
  EXPECT_EQ(many.selectedChoiceIDs(), (std::set<std::string>{"b"}));
  EXPECT_TRUE(button(&many, "Answer")->isEnabled());

  // A question can be turned down instead of answered.
  button(&many, "Deny")->click();
  ASSERT_EQ(service.performed.size(), 2u);
  // The ticked Beta is not sent along as an answer: the action is a plain denial.
  EXPECT_EQ(service.performed[1].first.kind, MockAction::Kind::deny);
  EXPECT_EQ(service.performed[1].second, "many");
}

TEST_F(InspectorTest, AFreeTextAnswerIsSentAsTyped) {
  InspectorView view(service, settings, std::nullopt, [] {});
  RequestDetailView& detail = detailOf(view, "text");
  QPlainTextEdit* field = child<QPlainTextEdit>(&detail, "freeText");
  QPushButton* answer = button(&detail, "Answer");
  // Spaces, a line break and a tab do not count as an answer.
  field->setPlainText("  \n\t ");
  EXPECT_FALSE(answer->isEnabled());
  field->setPlainText(" yes ");
  ASSERT_TRUE(answer->isEnabled());
  answer->click();
  ASSERT_EQ(service.performed.size(), 1u);
  EXPECT_EQ(service.performed[0].first.kind, MockAction::Kind::answer);
  // Blanks are ignored only when deciding whether there is an answer; the text itself goes out
  // with its spaces.
  EXPECT_EQ(service.performed[0].first.text, " yes ");

  // Selecting another request and coming back clears the text.
  detailOf(view, "many");
  RequestDetailView& again = detailOf(view, "text");
  EXPECT_TRUE(child<QPlainTextEdit>(&again, "freeText")->toPlainText().isEmpty());
}

TEST_F(InspectorTest, ADeniedRequestLeavesTheListButStaysInTheDetail) {
  InspectorView view(service, settings, std::nullopt, [] {});
  detailOf(view, "low");
  button(view.detailView(), "Open in Agent")->click();
  EXPECT_EQ(child<QLabel>(&view, "lastMockAction")->text(),
            "Mock open in agent: no external app was contacted");
  // Opening the agent answers nothing, so the request stays in the list.
  EXPECT_EQ(view.requestList()->requests().size(), 5u);

  button(view.detailView(), "Deny")->click();
  EXPECT_EQ(child<QLabel>(&view, "lastMockAction")->text(), "Mock denial recorded locally");
  // From five to four: the denied request has left the service's list, and the view follows
  // without being asked.
  EXPECT_EQ(view.requestList()->requests().size(), 4u);
  ASSERT_NE(view.detailView(), nullptr);
  // The detail works on the request it was given, so it stays up after the list has dropped it.
  EXPECT_EQ(view.detailView()->request().id, "low");
  // The button still works on the kept detail, so the service gets a second denial for a request
  // it no longer has and answers with a message instead of recording it.
  button(view.detailView(), "Deny")->click();
  EXPECT_EQ(child<QLabel>(&view, "lastMockAction")->text(), "Request is no longer actionable");
}

}  // namespace
}  // namespace zembrol
