#pragma once
// ApprovalCards: the approval cards the user answers the agents' requests on, and the mock
// preview a developer can show on the HUD and in the inspector instead of the agents. Both are
// made on first use. While the preview is active it stands in for the agents: no agent works
// for the cards and the live glow is withheld. It signals what the glow and the windows follow
// (the cards' glow change with its value, the preview's state, the inspector wanted) and offers
// the verbs the rest of the application drives the cards with.
//
// Main thread. Every callback it installs holds it through a QPointer.

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/agent_models.h"
#include "model/escalation_info.h"
#include "model/geometry.h"
#include "model/mock_scenario.h"

namespace zembrol {

class AgentRequestStore;
class ApprovalPopupCoordinator;
class Clock;
class DisplayPreferencesSource;
class InspectorWindowController;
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

  // What the cards ask of the rest of the application.
  struct Hooks {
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
  // The preview for the HUD's panels; none once the cards are gone.
  std::function<MockAgentService*()> previewSource();
  // The inspector over the preview, its diagnostics button opening `openDiagnostics`.
  std::unique_ptr<InspectorWindowController> makeInspector(std::function<void()> openDiagnostics);

  // The cards follow the store (each change, each glow loop pass, each settings write).
  void evaluate();
  // Opens the pending request's card; focus() also gives it the keyboard.
  void showPending();
  void focus();
  // The chosen screens changed: the corner cards are placed again.
  void screensChanged();
  // The corner pills follow the settings.
  void updatePills();
  // The preview's presentation follows the settings.
  void refreshPreview();
  // A developer's scenario: the preview becomes active first, so that its own change report
  // finds the live glow withheld; reset goes back to the idle preview and the live glow.
  void showPreviewScenario(MockScenario scenario);
  void resetPreview();

  // Makes the cards and connects them, once at launch: they show the working agents over the
  // HUD's notches while the HUD may show, follow the glow and count down to the paired phone.
  void connect();

  // True while a mock scenario drives the glow and the menu.
  bool previewActive() const { return m_previewActive; }
  // Marks the preview active or not and has the glow computed again (previewActiveChanged).
  void setPreviewActive(bool active);
  // Only marks it (previewMarked): the preview's own change report then finds the live glow
  // withheld.
  void markPreviewActive(bool active);
  // The inspector over the preview, the preview's primary request selected.
  void openInspectorForPreview();

  // The working agents, for the cards' pills; none while the preview is active.
  std::vector<AgentActivity> activeProviders();

  // The cards' part of a glow pass: the pills and the pointer monitor follow the glow. The
  // pills already follow a glow change the cards told themselves.
  void followGlow();
  // Around a workspace switch the cards hide at once and come back after.
  void hideForWorkspaceSwitch();
  void showAfterWorkspaceSwitch();
  // Closes every card, if the cards were made.
  void teardown();

 signals:
  // The cards' glow changed: the current request's agent (or the latest session's) and
  // whether the glow should ask for attention.
  void glowChanged(std::optional<AgentProvider> provider, bool attention);
  void previewMarked(bool active);
  void previewActiveChanged(bool active);
  // The preview's presentation changed: the HUD, the tray icon and the glow follow it.
  void previewChanged();
  // The inspector is wanted, the request `id` selected.
  void inspectorRequested(std::optional<std::string> id);

 private:
  // Tells the cards' glow change on; the pills were brought up to date just before.
  void tellGlow(std::optional<AgentProvider> provider, bool attention);

  Agents m_agents;
  ZembrolSettings& m_settings;
  Environment m_env;
  Hooks m_hooks;
  std::unique_ptr<MockAgentService> m_preview;
  std::unique_ptr<ApprovalPopupCoordinator> m_popup;
  bool m_previewActive = false;
  bool m_tellingGlow = false;
  // Set by connect(): until then the cards' hooks answer as if none were given.
  bool m_connected = false;
};

}  // namespace zembrol
