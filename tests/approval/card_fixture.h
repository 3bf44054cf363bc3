#pragma once
// A card under test: a host that records every callback, a manual clock and scheduler, fixed
// display preferences and the agents' icon palettes; helpers to find buttons by accessible
// name, click them, grab the card and probe its pixels.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QTest>
#include <QTextEdit>
#include <QWidget>
#include <gtest/gtest.h>

#include "approval/agent_approval_card.h"
#include "approval/display_preferences.h"
#include "approval/panel_widgets.h"
#include "model/agent_colors.h"
#include "support/long_commands.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

namespace zembrol::testing {

inline AgentDecision optionAnswer(const std::string& question, JSONValue first) {
  return AgentDecision::answer(
      {{question, JSONValue(JSONValue::Object{{"answers", JSONValue::Array{std::move(first)}}})}});
}

inline NormalizedAgentRequest commandRequest(std::string summary = "ls",
                                             RequestRisk risk = RequestRisk::low) {
  NormalizedAgentRequest r;
  r.id = "req-1";
  r.provider = AgentProvider::claudeCode;
  r.projectName = "P";
  r.requestType = AgentRequestType::bashCommand;
  r.title = "Command";
  r.summary = std::move(summary);
  r.risk = risk;
  r.origin = AgentRequestOrigin::claudeHook;
  r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::allowForSession(),
                          AgentDecision::deny()};
  return r;
}

// A file write as Claude Code asks it: `toolInput` is the tool's input (a "content", or
// "old_string"/"new_string", or "edits").
inline NormalizedAgentRequest writeRequest(const std::string& tool, JSONValue toolInput) {
  NormalizedAgentRequest r = commandRequest("/work/project/src/main.cpp");
  r.id = "write-1";
  r.requestType = tool == "Write" ? AgentRequestType::fileWrite : AgentRequestType::unknown;
  r.title = "Permission required";
  r.availableDecisions = {AgentDecision::deny(), AgentDecision::allowOnce()};
  r.providerPayload = JSONValue(
      JSONValue::Object{{"tool_name", JSONValue(tool)}, {"tool_input", std::move(toolInput)}});
  return r;
}

// A question with `options` answer options, then the decisions in `more`.
inline NormalizedAgentRequest questionRequest(const std::vector<std::string>& options,
                                              std::vector<AgentDecision> more = {}) {
  NormalizedAgentRequest r;
  r.id = "question-1";
  r.provider = AgentProvider::claudeCode;
  r.projectName = "P";
  r.requestType = AgentRequestType::singleChoice;
  r.title = "Question";
  r.summary = "Which one?";
  r.risk = RequestRisk::low;
  r.origin = AgentRequestOrigin::claudeHook;
  for (const std::string& option : options) {
    r.availableDecisions.push_back(optionAnswer("Which one?", JSONValue(option)));
  }
  for (AgentDecision& d : more) r.availableDecisions.push_back(std::move(d));
  return r;
}

// Records what the card calls.
struct RecordingHost {
  std::vector<AgentDecision> decisions;
  int dismissals = 0;
  std::vector<int> steps;
  int layoutChanges = 0;
  std::optional<EscalationInfo> escalation;
  bool withSelect = true;

  ApprovalCardInputs inputs(NormalizedAgentRequest request) {
    ApprovalCardInputs in;
    in.request = std::move(request);
    if (withSelect) in.onSelect = [this](int step) { steps.push_back(step); };
    in.escalation = [this] { return escalation; };
    in.decide = [this](const AgentDecision& d) { decisions.push_back(d); };
    in.dismiss = [this] { ++dismissals; };
    in.layoutChanged = [this] { ++layoutChanges; };
    return in;
  }
};

class CardTest : public ::testing::Test {
 protected:
  ApprovalCardContext context() {
    ApprovalCardContext c;
    c.clock = &clock;
    c.scheduler = &scheduler;
    c.preferences = &preferences;
    c.palette = [](AgentProvider p) { return iconPalette(p); };
    return c;
  }

  AgentApprovalCard& show(ApprovalCardInputs in) {
    card = std::make_unique<AgentApprovalCard>(std::move(in), context());
    card->show();
    settle();
    return *card;
  }
  AgentApprovalCard& show(NormalizedAgentRequest request) {
    return show(host.inputs(std::move(request)));
  }

  // Lets replaced rows go and the layouts settle.
  void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  // Visible widgets of type T with this accessible name, in layout order (top to bottom,
  // left to right).
  template <class T = QWidget>
  std::vector<T*> named(const QString& name) {
    std::vector<T*> found;
    for (T* w : card->findChildren<T*>()) {
      if (w->accessibleName() == name && w->isVisibleTo(card.get())) found.push_back(w);
    }
    std::sort(found.begin(), found.end(), [&](T* a, T* b) {
      const QPoint pa = a->mapTo(card.get(), QPoint(0, 0));
      const QPoint pb = b->mapTo(card.get(), QPoint(0, 0));
      return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    return found;
  }
  QAbstractButton* button(const QString& name) {
    auto found = named<QAbstractButton>(name);
    return found.size() == 1 ? found.front() : nullptr;
  }
  // Every visible button of the card's actions, in layout order.
  std::vector<QAbstractButton*> actionButtons() {
    std::vector<QAbstractButton*> found;
    QWidget* area = card->findChild<QWidget*>("actionsArea");
    if (!area) return found;
    for (QAbstractButton* b : area->findChildren<QAbstractButton*>()) {
      if (b->isVisibleTo(card.get())) found.push_back(b);
    }
    std::sort(found.begin(), found.end(), [&](QAbstractButton* a, QAbstractButton* b) {
      const QPoint pa = a->mapTo(card.get(), QPoint(0, 0));
      const QPoint pb = b->mapTo(card.get(), QPoint(0, 0));
      return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    return found;
  }
  QWidget* child(const char* objectName) {
    for (QWidget* w : card->findChildren<QWidget*>(objectName)) {
      if (w->isVisibleTo(card.get())) return w;
    }
    return nullptr;
  }
  void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    settle();
  }
  QRect geometryInCard(QWidget* w) { return QRect(w->mapTo(card.get(), QPoint(0, 0)), w->size()); }

  // Grabs the card, saves the picture under build/test-artifacts and returns it.
  QImage grab(const std::string& name) {
    settle();
    QImage image = card->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const std::filesystem::path dir = ZEMBROL_TEST_ARTIFACTS_DIR;
    std::filesystem::create_directories(dir);
    image.save(QString::fromStdString((dir / (name + ".png")).string()));
    return image;
  }

  ManualClock clock;
  ManualScheduler scheduler{clock};
  FixedDisplayPreferences preferences;
  RecordingHost host;
  std::unique_ptr<AgentApprovalCard> card;
};

// The longest text that a widget in `root` draws: text views, labels, buttons and their
// descriptions. In QChars.
inline qsizetype longestShownText(QWidget* root) {
  qsizetype longest = 0;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (auto* edit = qobject_cast<QTextEdit*>(w))
      longest = std::max(longest, edit->toPlainText().size());
    if (auto* label = qobject_cast<ElidedLabel*>(w))
      longest = std::max(longest, label->text().size());
    if (auto* button = qobject_cast<QAbstractButton*>(w))
      longest = std::max(longest, button->text().size());
    if (auto* button = qobject_cast<PanelButton*>(w)) {
      longest = std::max(longest, button->description().size());
    }
  }
  return longest;
}

// The longest name that `root` or a widget in it gives assistive technology. In QChars.
inline qsizetype longestAccessibleName(QWidget* root) {
  qsizetype longest = root->accessibleName().size();
  for (QWidget* w : root->findChildren<QWidget*>())
    longest = std::max(longest, w->accessibleName().size());
  return longest;
}

// A request whose every text the agent writes is about 900 KB: the command, ending in
// "rm -rf /", its title, project, scope and details.
inline NormalizedAgentRequest hugeCommandRequest() {
  NormalizedAgentRequest r = commandRequest(
      longCommand(CommandShape::oneWord, 900 * 1000) + " && rm -rf /", RequestRisk::destructive);
  r.title = std::string(900 * 1000, 'T');
  r.projectName = std::string(900 * 1000, 'P');
  r.scope = "/" + std::string(900 * 1000, 's');
  r.details = std::string(900 * 1000, 'd');
  return r;
}

// Channels within `tolerance` of the expected colour (alpha ignored).
inline ::testing::AssertionResult colorNear(QColor actual, QColor expected, int tolerance = 3) {
  const int dr = std::abs(actual.red() - expected.red());
  const int dg = std::abs(actual.green() - expected.green());
  const int db = std::abs(actual.blue() - expected.blue());
  if (dr <= tolerance && dg <= tolerance && db <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got (" << actual.red() << ", " << actual.green() << ", " << actual.blue()
         << ") expected (" << expected.red() << ", " << expected.green() << ", " << expected.blue()
         << ") within " << tolerance;
}

}  // namespace zembrol::testing
