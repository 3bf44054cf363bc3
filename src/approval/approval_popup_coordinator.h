#pragma once
// ApprovalPopupCoordinator: shows the request that waits for the user as a card hanging under
// the notch of a notched screen and in the top-right corner of every other screen, keeps the
// cards in step with the request store, pages through several pending requests, collapses on
// demand and hands the user's answer on. It owns the card panels and the views inside them,
// the corner pills, and the pointer monitor that opens and hides cards for the pointer
// (popup_pointer_monitor.h).
//
// What it asks of the shell (the working agents, the countdowns to the phone, whether the
// cards may show, the notches, the corner areas) and the glow change it tells go through the
// Hooks given at construction, fixed from then on; otherwise the shell only calls it.
//
// Main thread only. Views, delayed steps and animations hold it through a QPointer.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "approval/agent_approval_card.h"
#include "approval/popup_panels.h"
#include "approval/queue_columns.h"
#include "model/agent_models.h"
#include "model/agent_request_store.h"
#include "model/display_modes.h"

namespace zembrol {

class PopupPointerMonitor;
class ScreenSource;

// One working agent.
struct AgentActivity {
  AgentProvider provider = AgentProvider::claudeCode;
  friend bool operator==(const AgentActivity&, const AgentActivity&) = default;
};

class ApprovalPopupCoordinator : public QObject {
  Q_OBJECT
 public:
  using DecisionHandler = std::function<void(const std::string& id, const AgentDecision&)>;

  // The settings read here, asked afresh at every use.
  struct Settings {
    std::function<ApprovalPopupMode()> approvalPopupMode;
    std::function<QueueLayoutMode()> queueLayoutMode;
    std::function<bool()> showExternalDisplayPill;     // none: on
    std::function<double()> externalDisplayPillScale;  // none: 1
  };
  // What the coordinator runs on; tests give fakes.
  struct Environment {
    // Makes a card panel; none: makeHudPanel over `defaults`.
    std::function<std::unique_ptr<PanelWindow>()> makePanel;
    const UserDefaults* defaults = nullptr;
    const ScreenSource* screens = nullptr;  // none: no screens
    Scheduler* scheduler = nullptr;         // required
    const Clock* clock = nullptr;           // none: the system clock
    // Reduce Motion, Reduce Transparency and Increase Contrast; none: all off.
    DisplayPreferencesSource* preferences = nullptr;
    // The cards' own palette; empty: the stored colour choices.
    PaletteSource palette;
    // Makes a pill panel; none: makePillPanel over `defaults`.
    std::function<std::unique_ptr<PanelWindow>()> makePillPanel;
    // The pointer in the HUD's coordinates, as the pointer monitor reads it; none: the real one.
    std::function<Point()> pointer;
    // Seconds a card that opened by itself stays untouched before it collapses.
    double collapseInterval = 20.0;
  };
  // What the coordinator asks of the shell and tells it; given once, at construction.
  struct Hooks {
    // The agents at work, for the pills and the pointer monitor; none: no agent works.
    std::function<std::vector<AgentActivity>()> activity;
    // The countdown to the paired phone of request `id`; none: no phones.
    std::function<std::optional<EscalationInfo>(const std::string& id)> escalation;
    // Whether the shell lets the cards show now; none: always.
    std::function<bool()> visibilityAuthority;
    // The notches the notch card hangs under; none: no notches.
    std::function<std::vector<Rect>()> notchFrames;
    // Where the corner cards and pills stand; none: the screens' corners beside the notches.
    std::function<std::vector<CornerArea>()> cornerAreas;
    // The glow the cards ask for changed: the provider of the request shown (or of the latest
    // connected session) and whether a waiting request has no card on screen; none: not heard.
    std::function<void(std::optional<AgentProvider>, bool attention)> glowChanged;
  };

  ApprovalPopupCoordinator(AgentRequestStore& store, Settings settings,
                           DecisionHandler decisionHandler, Environment environment,
                           Hooks hooks = {}, QObject* parent = nullptr);
  ~ApprovalPopupCoordinator() override;

  // Called by the shell.
  // Around a workspace switch no card shows; the caller hides the ones on screen.
  void setSpaceSuppressed(bool suppressed) { m_spaceSuppressed = suppressed; }
  void evaluate();
  void showPendingApproval();
  // Opens the cards as showPendingApproval and gives one of them the keyboard, so Tab reaches
  // its buttons without the pointer; false when no card shows.
  bool focusCard();
  void screensDidChange();
  void teardown();
  bool wantsAttentionGlow() const;
  void updatePills();
  // Starts the pointer monitor while anything is pending or an agent works, stops it otherwise.
  void updateMonitor();
  void hideNotchCard(bool animated);
  void hideCornerCards(bool animated);

  // What the cards show.
  bool isSpaceSuppressed() const { return m_spaceSuppressed; }
  // No workspace switch under way and the shell allows the cards.
  bool mayShow() const { return !m_spaceSuppressed && m_hooks.visibilityAuthority(); }
  // The countdown to the paired phone that the card of request `id` shows, if any.
  std::optional<EscalationInfo> escalation(const std::string& id) const {
    return m_hooks.escalation(id);
  }
  std::optional<NormalizedAgentRequest> currentRequest() const;
  // The request the user paged to, while it is pending.
  const std::optional<std::string>& selectedRequestID() const { return m_selectedRequestID; }
  bool areCornerCardsVisible() const;
  bool isAnyCardVisible() const;
  // Each corner area's panels, by area id.
  const std::map<std::string, std::shared_ptr<CornerSlot>>& corners() const { return m_corners; }
  // The corner card's view, once built; the queue columns, while several requests show in the
  // columns layout.
  AgentApprovalCard* cornerCard(const std::string& areaID) const;
  QueueColumnsContainer* cornerColumns(const std::string& areaID) const;

 private:
  static constexpr double kInitialNotchInset = 34;
  // One (providers, attention) state of the pills.
  using PillState = std::pair<std::vector<AgentProvider>, bool>;
  struct MaxSize {
    double height = 0;
    double width = 0;
  };
  class MonitoredCards;

  std::pair<int, int> position(const NormalizedAgentRequest& request) const;
  void step(int offset);
  // Changes when the card must be rebuilt: another request, position or layout.
  std::string cardSignature() const;
  std::vector<CornerArea> cornerAreas() const;
  std::optional<Rect> preferredNotchFrame() const;
  void notifyGlowChange();
  void collapse(const std::string& id);
  void showNotchCard(const NormalizedAgentRequest& request, bool autoOpened,
                     const Rect& notchFrame);
  void showCornerCards(const NormalizedAgentRequest& request, bool autoOpened);
  void finishHidingNotch(int generation);
  void finishHidingCorners(int generation);
  std::optional<PillState> pillState() const;
  // The pending requests that ask the user (previews left out), in the store's order.
  std::vector<NormalizedAgentRequest> waitingRequests() const;
  static std::string pillKey(const std::vector<AgentProvider>& providers, bool attention);
  AgentApprovalCard* notchCard() const;
  QueueColumnsContainer* notchColumns() const;
  CardHost* makeCardHost(ApprovalCardStyle style, CardHost* reusing,
                         std::function<void()> layoutChanged, double topInset, MaxSize max);
  void showColumns(CardHost& host, ApprovalCardStyle style, std::function<void()> layoutChanged,
                   double topInset, MaxSize max);
  void collapseColumns();
  std::vector<NormalizedAgentRequest> pending() const;
  bool reduceMotion() const;
  // Whether a visible card shows a request other than `id`.
  bool showsOtherRequest(const std::string& id) const;
  void decide(const std::string& id, const AgentDecision& decision);
  // After an evaluate that kept a card: a card whose request is pending again is live again.
  void reviveRefusedCards(const std::vector<NormalizedAgentRequest>& pending);
  void closeSlot(CornerSlot& slot);

  AgentRequestStore& m_store;
  Settings m_settings;
  DecisionHandler m_decisionHandler;
  Environment m_env;
  Hooks m_hooks;
  bool m_spaceSuppressed = false;
  ApprovalCardContext m_cardContext;
  std::unique_ptr<MonitoredCards> m_monitoredCards;
  std::unique_ptr<PopupPointerMonitor> m_monitor;

  std::map<std::string, std::shared_ptr<CornerSlot>> m_corners;
  bool m_cornersAutoOpened = false;
  int m_cornerGeneration = 0;  // a hide finishes only if no show or hide came after it
  bool m_cornersHiding = false;
  std::optional<std::string> m_pillDismissedKey;
  std::unique_ptr<PanelWindow> m_notchPanel;
  CardHost* m_notchHosting = nullptr;  // owned by m_notchPanel
  std::optional<std::string> m_notchRequestID;
  std::optional<std::string> m_notchSignature;
  std::optional<std::string> m_selectedRequestID;
  std::set<std::string> m_collapsedRequestIDs;
  double m_notchInset = kInitialNotchInset;
  bool m_notchAutoOpened = false;
  int m_notchGeneration = 0;
  bool m_notchHiding = false;
};

}  // namespace zembrol
