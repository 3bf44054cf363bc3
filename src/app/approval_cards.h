#pragma once
// ApprovalCards: the approval cards the user answers the agents' requests on, and the mock
// preview a developer can show on the HUD and in the inspector instead of the agents. Both are
// made on first use. While the preview is active it stands in for the agents: no agent works
// for the cards and the live glow is withheld.
//
// Main thread. Every callback it installs holds it through a QPointer.

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/escalation_info.h"
#include "model/geometry.h"

namespace zembrol {

class AgentRequestStore;
class ApprovalPopupCoordinator;
class Clock;
class DisplayPreferencesSource;
class LiveActivityTracker;
class MockAgentService;
class PanelWindow;
class Scheduler;
class ScreenSource;
class UserDefaults;
class ZembrolSettings;
struct AgentActivity;
struct AgentDecision;

class ApprovalCards : public QObject {
  Q_OBJECT
 public:
  // What the cards run on. Every part is required but the trace; a missing one throws
  // MissingMachinePart.
  struct Environment {
    Scheduler* scheduler = nullptr;
    const Clock* clock = nullptr;            // the collapse after 20 s, the working agents
    const UserDefaults* defaults = nullptr;  // the panels' profile
    const ScreenSource* screens = nullptr;
    // The cards' panels and the corner pills' panels.
    std::function<std::unique_ptr<PanelWindow>()> makePanel;
    std::function<std::unique_ptr<PanelWindow>()> makePillPanel;
    // The motion and contrast preferences.
    DisplayPreferencesSource* preferences = nullptr;
    // Told the name of each stop step as it runs.
    std::function<void(std::string_view step)> traceStep;
  };

  // The agents the cards show and answer; both outlive the cards.
  struct Agents {
    AgentRequestStore& store;
    LiveActivityTracker& activity;
    // The user's answer to request `id`.
    std::function<void(const AgentDecision& decision, const std::string& id)> submit;
  };

  // What the cards and the preview ask of the rest of the application.
  struct Hooks {
    // The glow is computed again (the preview was switched on or off).
    std::function<void()> refreshGlow;
    // The preview's presentation changed: the HUD, the tray icon and the glow follow it.
    std::function<void()> previewDidChange;
    // Opens the inspector, the request `id` selected.
    std::function<void(std::optional<std::string> id)> showInspector;
    // The HUD's notch frames, which the cards show over; none: no notches.
    std::function<std::vector<Rect>()> notchFrames;
    // Whether the HUD may show now; none: always.
    std::function<bool()> hudMayShow;
    // The countdown to the paired phone of request `id`; none: no phones.
    std::function<std::optional<EscalationInfo>(const std::string& id)> escalation;
  };

  // `settings` outlives the cards.
  ApprovalCards(Agents agents, ZembrolSettings& settings, Environment environment, Hooks hooks,
                QObject* parent = nullptr);
  ~ApprovalCards() override;

  // The cards; made on first use. The user's answer on a card goes to the agent.
  ApprovalPopupCoordinator& popup();
  // The mock preview; made on first use.
  MockAgentService& preview();

  // Makes the cards and connects them, once at launch: they show the working agents over the
  // HUD's notches while the HUD may show, follow the glow and count down to the paired phone.
  void connect();

  // True while a mock scenario drives the glow and the menu.
  bool previewActive() const { return m_previewActive; }
  // Marks the preview active or not and computes the glow again.
  void setPreviewActive(bool active);
  // Only marks it: the preview's own change report then finds the live glow withheld.
  void markPreviewActive(bool active) { m_previewActive = active; }
  // The inspector over the preview, the preview's primary request selected.
  void openInspectorForPreview();

  // The working agents, for the cards' pills; none while the preview is active.
  std::vector<AgentActivity> activeProviders();

  // The cards' part of a glow pass: the pills and the pointer monitor follow the glow.
  void followGlow();
  // Around a workspace switch the cards hide at once and come back after.
  void hideForWorkspaceSwitch();
  void showAfterWorkspaceSwitch();
  // Closes every card, if the cards were made.
  void teardown();

 private:
  Agents m_agents;
  ZembrolSettings& m_settings;
  Environment m_env;
  Hooks m_hooks;
  std::unique_ptr<MockAgentService> m_preview;
  std::unique_ptr<ApprovalPopupCoordinator> m_popup;
  bool m_previewActive = false;
};

}  // namespace zembrol
