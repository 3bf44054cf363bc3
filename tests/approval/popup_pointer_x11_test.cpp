// The corner pill and the pointer monitor as real windows in the shared X session: the real
// pointer, moved with xdotool, rests on the pill and the corner card opens; it moves away and
// the card, opened by hovering, is unmapped. What is mapped is read with xwininfo; screenshots
// go under build/test-artifacts.

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

#include "approval/agent_approval_card.h"
#include "approval/approval_popup_coordinator.h"
#include "card_fixture.h"
#include "approval/corner_pill.h"
#include "hud/hud_panel.h"
#include "model/agent_colors.h"
#include "platform/qt_scheduler.h"
#include "platform/screens.h"
#include "support/child_process.h"
#include "support/in_memory_user_defaults.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

std::string run(const std::vector<std::string>& command) {
  return testing::runProcess(command[0], {command.begin() + 1, command.end()}, "").out;
}

void movePointer(QPoint global) {
  run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(global.x()),
       std::to_string(global.y())});
}

bool settleUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  return testing::waitUntil(
      [&] {
        QCoreApplication::processEvents();
        return condition();
      },
      timeout);
}

// Whether the X server shows the panel's window now.
bool mapped(const PanelWindow* panel) {
  const auto* hud = dynamic_cast<const HudPanel*>(panel);
  if (!hud) return false;
  const std::string info =
      run({"/usr/bin/xwininfo", "-id", std::to_string(hud->window()->winId())});
  return info.find("Map State: IsViewable") != std::string::npos;
}

void screenshot(const std::string& name) {
  std::filesystem::create_directories(ZEMBROL_TEST_ARTIFACTS_DIR);
  run({"/usr/bin/import", "-window", "root", std::string(ZEMBROL_TEST_ARTIFACTS_DIR) + "/" + name});
}

TEST(PopupPointerX11Test, RestingOnAPillOpensTheCardAndLeavingItHidesTheCard) {
  AgentRequestStore store;
  NormalizedAgentRequest r;
  r.id = "r1";
  r.provider = AgentProvider::claudeCode;
  r.sessionID = "s1";
  r.projectName = "P";
  r.requestType = AgentRequestType::bashCommand;
  r.title = "Command";
  r.summary = "ls -la";
  r.risk = RequestRisk::low;
  r.origin = AgentRequestOrigin::claudeHook;
  r.availableDecisions = {AgentDecision::allowOnce(), AgentDecision::deny()};
  store.upsert(r);

  testing::InMemoryUserDefaults defaults;
  QtScreenSource screens;
  QtScheduler scheduler;
  FixedDisplayPreferences preferences;
  ApprovalPopupCoordinator::Environment env;
  env.defaults = &defaults;
  env.screens = &screens;
  env.scheduler = &scheduler;
  env.preferences = &preferences;
  env.palette = [](AgentProvider p) { return iconPalette(p); };
  ApprovalPopupCoordinator popup(
      store,
      {[] { return ApprovalPopupMode::notifyOnly; }, [] { return QueueLayoutMode::singleCard; },
       [] { return true; }, [] { return 1.0; }},
      [](const std::string&, const AgentDecision&) {}, std::move(env));

  // Start with the pointer far from the top-right corner.
  const QRect primary = primaryScreenGeometry();
  movePointer(primary.bottomLeft() + QPoint(20, -20));
  popup.evaluate();
  ASSERT_FALSE(popup.corners().empty());
  const std::string area = popup.corners().begin()->first;
  const CornerSlot& slot = *popup.corners().at(area);
  ASSERT_TRUE(slot.pill && slot.pill->isVisible());
  ASSERT_TRUE(settleUntil([&] { return mapped(slot.pill.get()); })) << "the pill is not on screen";
  EXPECT_FALSE(popup.areCornerCardsVisible());
  screenshot("popup-pill.png");

  const QRectF pill = rectToQt(slot.pill->frame(), primary);
  movePointer(pill.center().toPoint());
  ASSERT_TRUE(settleUntil([&] { return slot.panel && mapped(slot.panel.get()); }))
      << "resting on the pill did not open the card";
  EXPECT_FALSE(mapped(slot.pill.get())) << "the card takes the pill's place";
  screenshot("popup-pill-hovered.png");

  const auto left = std::chrono::steady_clock::now();
  movePointer(primary.bottomLeft() + QPoint(20, -20));
  ASSERT_TRUE(settleUntil([&] { return !mapped(slot.panel.get()); }))
      << "the card stayed, as if it had opened by itself";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - left);
  ::testing::Test::RecordProperty("hideAfterMs", static_cast<int>(took.count()));
  EXPECT_TRUE(settleUntil([&] { return mapped(slot.pill.get()); })) << "the pill came back";
  screenshot("popup-pill-after-leaving.png");
  popup.teardown();
  // The closed panels go on the scheduler's next turn, while it still exists.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The keyboard on a card in a real panel: it opens with no button focused, so Space answers
// nothing; Tab shows a ring on the button it reaches, Space presses that one only, and Escape
// is Deny.
TEST(PopupPointerX11Test, TheKeyboardOnACardShowsItsFocusAndEscapeDenies) {
  NormalizedAgentRequest request = testing::commandRequest("rm -rf build/", RequestRisk::high);
  std::vector<AgentDecision> decisions;
  ApprovalCardInputs in;
  in.request = request;
  in.style = ApprovalCardStyle::corner;
  in.decide = [&](const AgentDecision& d) { decisions.push_back(d); };
  ApprovalCardContext context;
  context.palette = [](AgentProvider p) { return iconPalette(p); };
  const auto open = [&] {
    auto card = std::make_unique<AgentApprovalCard>(in, context);
    card->move(200, 200);
    card->show();
    card->activateWindow();
    return card;
  };
  const auto key = [](const char* name) {
    run({"/usr/bin/xdotool", "key", "--clearmodifiers", name});
  };
  const auto focusedButton = [] {
    return qobject_cast<QAbstractButton*>(QApplication::focusWidget());
  };

  auto card = open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(card.get()));
  EXPECT_EQ(focusedButton(), nullptr);
  key("space");
  settleUntil([] { return false; }, 300ms);
  EXPECT_TRUE(decisions.empty()) << "Space with no button focused answered";

  key("Tab");
  ASSERT_TRUE(settleUntil([&] { return focusedButton() != nullptr; })) << "Tab reached no button";
  // Tab from the card reaches its buttons in order; step to Deny.
  for (int i = 0; i < 8 && focusedButton() && focusedButton()->text() != "Deny"; ++i) {
    key("Tab");
    settleUntil([] { return false; }, 150ms);
  }
  QAbstractButton* deny = focusedButton();
  ASSERT_NE(deny, nullptr);
  ASSERT_EQ(deny->text(), "Deny");
  const QImage ringed = deny->grab().toImage();
  deny->clearFocus();
  const QImage plain = deny->grab().toImage();
  deny->setFocus(Qt::TabFocusReason);
  const QPoint edge(deny->width() / 2, 1);
  EXPECT_GT(qGray(ringed.pixel(edge)), qGray(plain.pixel(edge)) + 40) << "no focus ring";
  screenshot("card-keyboard-focus.png");
  key("space");
  ASSERT_TRUE(settleUntil([&] { return !decisions.empty(); }));
  EXPECT_EQ(decisions, (std::vector<AgentDecision>{AgentDecision::deny()}));

  decisions.clear();
  card = open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(card.get()));
  key("Escape");
  ASSERT_TRUE(settleUntil([&] { return !decisions.empty(); }));
  EXPECT_EQ(decisions, (std::vector<AgentDecision>{AgentDecision::deny()}));
}

}  // namespace
}  // namespace zembrol
