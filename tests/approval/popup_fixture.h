#pragma once
// The approval popups under test: a coordinator over a real request store and real cards,
// with recording panels, injected screens, a fake pointer, a manual clock and scheduler. What
// the coordinator does is read from what it shows: the panels, their cards and pills.

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "approval/approval_popup_coordinator.h"
#include "approval/corner_pill.h"
#include "approval/display_preferences.h"
#include "approval/popup_pointer_monitor.h"
#include "model/agent_colors.h"
#include "platform/screens.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/recording_panel.h"

namespace zembrol::testing {

// A notched laptop panel (its notch frame has midX 756) and an external screen beside it.
inline const Rect kNotchFrame{681, 950, 150, 32};

inline ScreenInfo screenInfo(std::string name, Rect frame, Rect visibleFrame) {
  ScreenInfo s;
  s.isBuiltIn = isBuiltInOutputName(name);
  s.name = std::move(name);
  s.frame = frame;
  s.visibleFrame = visibleFrame;
  return s;
}
inline ScreenInfo builtInScreen() {
  return screenInfo("eDP-1", {0, 0, 1512, 982}, {0, 0, 1512, 950});
}
inline ScreenInfo externalScreen() {
  return screenInfo("HDMI-1", {1512, 0, 2560, 1440}, {1512, 0, 2560, 1415});
}

class PopupTest : public ::testing::Test {
 protected:
  PopupTest() { make({}); }
  // Makes the coordinator afresh over the fixture's parts, with the hooks the fixture answers
  // (the working agents, the countdown, whether the cards may show, the notches, the glow) and
  // the given corner areas, if any.
  void make(std::function<std::vector<CornerArea>()> cornerAreas) {
    if (coordinator) {
      coordinator.reset();
      scheduler.runPending();
      settle();
    }
    ApprovalPopupCoordinator::Environment env;
    env.makePanel = [this] {
      auto panel = std::make_unique<RecordingPanel>();
      panels.push_back(panel.get());
      panelGone.push_back(std::make_unique<bool>(false));
      panel->watchDestruction(panelGone.back().get());
      return panel;
    };
    env.makePillPanel = [this] {
      auto panel = std::make_unique<RecordingPanel>();
      pills.push_back(panel.get());
      return panel;
    };
    env.pointer = [this] {
      ++pointerReads;  // once per monitor tick
      return pointer;
    };
    env.screens = &screens;
    env.scheduler = &scheduler;
    env.clock = &clock;
    env.preferences = &preferences;
    env.palette = [](AgentProvider p) { return iconPalette(p); };
    ApprovalPopupCoordinator::Hooks hooks;
    hooks.activity = [this] { return working; };
    hooks.escalation = [this](const std::string&) { return countdown; };
    hooks.visibilityAuthority = [this] { return allowed; };
    hooks.notchFrames = [this] { return notches; };
    hooks.cornerAreas = std::move(cornerAreas);
    hooks.glowChanged = [this](std::optional<AgentProvider> p, bool attention) {
      glows.push_back({p, attention});
    };
    coordinator = std::make_unique<ApprovalPopupCoordinator>(
        store,
        ApprovalPopupCoordinator::Settings{[this] { return mode; }, [this] { return layout; },
                                           [this] { return pillsOn; },
                                           [this] { return pillScale; }},
        [this](const std::string& id, const AgentDecision& d) {
          decisions.push_back({id, d});
        },
        std::move(env), std::move(hooks));
  }
  ~PopupTest() override {
    coordinator.reset();
    scheduler.runPending();
    settle();
  }

  // A pending command request, `age` seconds old (older requests come first).
  NormalizedAgentRequest request(const std::string& id, int age = 0,
                                 AgentRequestOrigin origin = AgentRequestOrigin::claudeHook) {
    NormalizedAgentRequest r;
    r.id = id;
    r.provider = AgentProvider::claudeCode;
    r.sessionID = "session-" + id;
    r.projectName = "P";
    r.requestType = AgentRequestType::bashCommand;
    r.title = "Command";
    r.summary = "ls " + id;
    r.details = "Runs in the project folder";
    r.risk = RequestRisk::low;
    r.origin = origin;
    r.createdAt = clock.now() - std::chrono::seconds(age);
    r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny()};
    return r;
  }
  void add(NormalizedAgentRequest r) { store.upsert(std::move(r)); }
  void answer(const std::string& id) {
    store.updateState(id, AgentRequestState::answered, DecisionDeliveryState::transportAccepted);
  }
  void useNotchedLaptopAndExternal() {
    screens.setScreens({builtInScreen(), externalScreen()});
    notches = {kNotchFrame};
  }
  // Lets motions end and replaced views go.
  void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
  void finishMotions() {
    scheduler.advance(std::chrono::milliseconds(300));
    settle();
  }

  // Moves time on in 10 ms steps until `done` holds, for at most `limit`.
  bool advanceUntil(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    for (std::chrono::milliseconds t{0}; t < limit; t += std::chrono::milliseconds(10)) {
      if (done()) return true;
      scheduler.advance(std::chrono::milliseconds(10));
      settle();
    }
    return done();
  }
  // Runs `n` of the pointer monitor's ticks.
  void ticks(int n = 1) {
    scheduler.advance(PopupPointerMonitor::kInterval * n);
    settle();
  }
  // The pointer goes far away for a second: a card the pointer opened hides in that time (0.35 s
  // of grace, then its hide), a card that opened by itself stays.
  void pointerAwayForASecond() {
    pointer = {-10000, -10000};
    scheduler.advance(std::chrono::seconds(1));
    settle();
  }

  // Whether a card panel the coordinator made has been destroyed.
  bool gone(const RecordingPanel* panel) const {
    for (std::size_t i = 0; i < panels.size(); ++i) {
      if (panels[i] == panel) return *panelGone[i];
    }
    return false;
  }
  // The notch card's panel: the card panel that stands in no corner slot.
  RecordingPanel* notchPanel() {
    for (std::size_t i = 0; i < panels.size(); ++i) {
      if (*panelGone[i] || panels[i]->closed) continue;
      const auto& corners = coordinator->corners();
      const bool inCorner = std::any_of(corners.begin(), corners.end(), [&](const auto& entry) {
        return entry.second->panel.get() == panels[i];
      });
      if (!inCorner) return panels[i];
    }
    return nullptr;
  }
  RecordingPanel* cornerPanel(const std::string& area) {
    const auto& corners = coordinator->corners();
    const auto it = corners.find(area);
    return it == corners.end() ? nullptr : static_cast<RecordingPanel*>(it->second->panel.get());
  }
  bool visible(RecordingPanel* panel) { return panel && panel->isVisible(); }
  // What the notch panel holds: a card, or the queue columns.
  CardHost* notchHost() {
    RecordingPanel* panel = notchPanel();
    return panel ? qobject_cast<CardHost*>(panel->contentView()) : nullptr;
  }
  AgentApprovalCard* notchCard() {
    CardHost* host = notchHost();
    return host ? host->card() : nullptr;
  }
  QueueColumnsContainer* notchColumns() {
    CardHost* host = notchHost();
    return host ? qobject_cast<QueueColumnsContainer*>(host->root()) : nullptr;
  }
  RecordingPanel* pillPanel(const std::string& area) {
    const auto& corners = coordinator->corners();
    const auto it = corners.find(area);
    return it == corners.end() ? nullptr : static_cast<RecordingPanel*>(it->second->pill.get());
  }
  const PillModel& pillModel(const std::string& area) {
    return coordinator->corners().at(area)->pillModel;
  }
  CornerPill* pillView(const std::string& area) {
    return coordinator->corners().at(area)->pillHosting;
  }

  static QAbstractButton* button(QWidget* card, const QString& name) {
    if (!card) return nullptr;
    for (QAbstractButton* b : card->findChildren<QAbstractButton*>()) {
      if ((b->accessibleName() == name || b->text() == name) && b->isVisibleTo(card)) return b;
    }
    return nullptr;
  }
  void click(QAbstractButton* b) {
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    settle();
  }

  struct Decision {
    std::string id;
    AgentDecision decision;
  };
  struct Glow {
    std::optional<AgentProvider> provider;
    bool attention = false;
  };

  // Whether each of `panels` was destroyed; first, so it outlives every panel.
  std::vector<std::unique_ptr<bool>> panelGone;
  ManualClock clock;
  ManualScheduler scheduler{clock};
  AgentRequestStore store{clock};
  StaticScreenSource screens;
  FixedDisplayPreferences preferences;
  ApprovalPopupMode mode = ApprovalPopupMode::automaticallyShow;
  QueueLayoutMode layout = QueueLayoutMode::singleCard;
  bool pillsOn = true;
  double pillScale = 1.0;
  // What the hooks answer: the agents at work, every request's countdown to the phone, whether
  // the shell lets the cards show, and the notches.
  std::vector<AgentActivity> working;
  std::optional<EscalationInfo> countdown;
  bool allowed = true;
  std::vector<Rect> notches;
  std::vector<RecordingPanel*> panels;  // card panels
  std::vector<RecordingPanel*> pills;   // pill panels
  Point pointer{-10000, -10000};        // far from everything
  int pointerReads = 0;
  std::vector<Decision> decisions;
  std::vector<Glow> glows;
  std::unique_ptr<ApprovalPopupCoordinator> coordinator;
};

}  // namespace zembrol::testing
