/*
 * Decides when approval cards and corner pills are on screen and keeps them in step with the
 * pending requests of the store. evaluate() is the centre: it forgets stale ids, picks the current
 * request and shows or hides the notch card and the corner cards, which live in one slot for each
 * corner area. Panels are kept between uses, and their content is renewed when the request or its
 * signature changes. Hides finish later through the scheduler, and generation counters let a newer
 * show or hide overrule them. Card buttons come back through decide(), step() and collapse(), and
 * notifyGlowChange() refreshes the pills and reports to the shell.
 */
#include "approval/approval_popup_coordinator.h"

#include <algorithm>

#include "approval/corner_pill.h"
#include "approval/popup_pointer_monitor.h"
#include "platform/screens.h"

namespace zembrol {

namespace {

using std::chrono::milliseconds;

constexpr int kNotchCardLevel = 25;
constexpr double kNotchInsetLimit = 80;
constexpr double kCornerEntranceOffset = 28;
constexpr double kNotchTravel = 0.9;  // of the card's height
constexpr milliseconds kNotchEntrance{300};
constexpr milliseconds kCornerEntrance{280};
constexpr milliseconds kReducedEntrance{120};
constexpr milliseconds kMove{300};
// Each hide has two times: how long the animation runs, and when the panel is taken off the
// screen. The second must stay the longer one (260 after 220, 240 after 200), or the panel would
// vanish before its animation ends.
constexpr milliseconds kNotchHide{220};
constexpr milliseconds kNotchHideEnd{260};
constexpr milliseconds kCornerHide{200};
constexpr milliseconds kCornerHideEnd{240};
constexpr milliseconds kNotchRefitDelay{40};
constexpr double kColumnsCornerInset = 46;
constexpr double kColumnsNotchInset = 44;

// A view without a usable size yet is not placed; callers skip the frame and try again at the next
// show.
bool positive(Size size) { return size.width > 0 && size.height > 0; }

}  // namespace

// The cards as the pointer monitor sees them.
class ApprovalPopupCoordinator::MonitoredCards final : public PopupCards {
 public:
  // Keeps only a reference: the coordinator owns this adapter, so the adapter does not outlive it.
  explicit MonitoredCards(ApprovalPopupCoordinator& popups) : m_popups(popups) {}
  bool mayShow() const override { return m_popups.mayShow(); }
  std::optional<NormalizedAgentRequest> currentRequest() const override {
    return m_popups.currentRequest();
  }
  std::optional<EscalationInfo> escalation(const std::string& id) const override {
    return m_popups.escalation(id);
  }
  std::vector<Rect> notchFrames() const override { return m_popups.m_hooks.notchFrames(); }
  double collapseInterval() const override { return m_popups.m_env.collapseInterval; }
  const PanelWindow* notchPanel() const override { return m_popups.m_notchPanel.get(); }
  std::vector<CornerSlot*> cornerSlots() const override {
    std::vector<CornerSlot*> corners;
    for (const auto& [id, slot] : m_popups.m_corners) corners.push_back(slot.get());
    return corners;
  }
  bool notchAutoOpened() const override { return m_popups.m_notchAutoOpened; }
  bool cornersAutoOpened() const override { return m_popups.m_cornersAutoOpened; }
  void openNotchCard(const NormalizedAgentRequest& request, const Rect& notchFrame) override {
    // A card opened through the pointer does not count as opened automatically, so evaluate()
    // leaves it alone when it folds the automatic ones.
    m_popups.showNotchCard(request, /*autoOpened=*/false, notchFrame);
  }
  void openCornerCards(const NormalizedAgentRequest& request) override {
    m_popups.showCornerCards(request, /*autoOpened=*/false);
  }
  void hideNotchCard(bool animated) override { m_popups.hideNotchCard(animated); }
  void hideCornerCards(bool animated) override { m_popups.hideCornerCards(animated); }
  void collapse(const std::string& id) override { m_popups.collapse(id); }
  void updatePills() override { m_popups.updatePills(); }

 private:
  ApprovalPopupCoordinator& m_popups;
};

ApprovalPopupCoordinator::ApprovalPopupCoordinator(AgentRequestStore& store, Settings settings,
                                                   DecisionHandler decisionHandler,
                                                   Environment environment, Hooks hooks,
                                                   QObject* parent)
    : QObject(parent),
      m_store(store),
      m_settings(std::move(settings)),
      m_decisionHandler(std::move(decisionHandler)),
      m_env(std::move(environment)),
      m_hooks(std::move(hooks)) {
  // Missing hooks answer as a shell that tells nothing: no agents, no phones, no notches.
  if (!m_hooks.activity) m_hooks.activity = [] { return std::vector<AgentActivity>{}; };
  if (!m_hooks.escalation)
    m_hooks.escalation = [](const std::string&) { return std::optional<EscalationInfo>{}; };
  if (!m_hooks.visibilityAuthority) m_hooks.visibilityAuthority = [] { return true; };
  if (!m_hooks.notchFrames) m_hooks.notchFrames = [] { return std::vector<Rect>{}; };
  if (!m_env.makePanel) {
    // The maker copies this pointer and reads it only when a panel is made. Without a maker of its
    // own, the environment must therefore give defaults that are not null and live as long as the
    // coordinator.
    const UserDefaults* defaults = m_env.defaults;
    m_env.makePanel = [defaults] { return makeHudPanel(*defaults); };
  }
  if (!m_env.makePillPanel) {
    const UserDefaults* defaults = m_env.defaults;
    m_env.makePillPanel = [defaults] { return makePillPanel(*defaults); };
  }
  m_cardContext.clock = m_env.clock;
  m_cardContext.scheduler = m_env.scheduler;
  m_cardContext.preferences = m_env.preferences;
  m_cardContext.palette = m_env.palette;
  // The monitor takes the adapter by reference, so the adapter is built first. The scheduler is
  // dereferenced here and must not be null.
  m_monitoredCards = std::make_unique<MonitoredCards>(*this);
  m_monitor = std::make_unique<PopupPointerMonitor>(*m_monitoredCards, *m_env.scheduler,
                                                    m_env.clock, m_env.pointer);
}

ApprovalPopupCoordinator::~ApprovalPopupCoordinator() = default;

bool ApprovalPopupCoordinator::reduceMotion() const {
  return m_env.preferences && m_env.preferences->current().reduceMotion;
}

std::vector<NormalizedAgentRequest> ApprovalPopupCoordinator::pending() const {
  return m_store.actionableRequests();
}

// ---- What to show ----

void ApprovalPopupCoordinator::evaluate() {
  const std::vector<NormalizedAgentRequest> pendingNow = pending();
  const auto isPending = [&](const std::string& id) {
    return std::any_of(pendingNow.begin(), pendingNow.end(),
                       [&](const NormalizedAgentRequest& r) { return r.id == id; });
  };
  // Ids of requests that are gone are dropped from the folded set, and a selection that is gone is
  // cleared, after which currentRequest() falls back to the first pending one.
  std::erase_if(m_collapsedRequestIDs, [&](const std::string& id) { return !isPending(id); });
  if (m_selectedRequestID && !isPending(*m_selectedRequestID)) m_selectedRequestID.reset();

  // Taken before anything is shown. Below it tells a card that opens now from one that is only
  // being brought up to date.
  const bool cardOpen = isAnyCardVisible();
  const bool automatic = m_settings.approvalPopupMode() == ApprovalPopupMode::automaticallyShow;
  if (automatic && !cardOpen) {
    // A request that came while the card was folded opens it, on that request.
    const std::optional<NormalizedAgentRequest> current = currentRequest();
    // With A and B folded and C new, the current request is still A, which would keep the card
    // shut. Selecting C lets the part below open the card on it.
    if (current && m_collapsedRequestIDs.contains(current->id)) {
      for (const NormalizedAgentRequest& r : pendingNow) {
        if (r.origin != AgentRequestOrigin::preview && !m_collapsedRequestIDs.contains(r.id)) {
          m_selectedRequestID = r.id;
          break;
        }
      }
    }
  }
  // When cards do not open by themselves, this branch still updates one that is already open.
  if (mayShow() && (automatic || cardOpen)) {
    const std::optional<NormalizedAgentRequest> current = currentRequest();
    // A preview request may fill an open card but does not open one here.
    if (current && (current->origin != AgentRequestOrigin::preview || cardOpen) &&
        !m_collapsedRequestIDs.contains(current->id)) {
      // Only a card that opens now, or a new request in it, restarts the idle time: evaluate()
      // also runs every few seconds and at every change of the store.
      if (!cardOpen || showsOtherRequest(current->id)) m_monitor->restartIdleTime();
      if (const std::optional<Rect> notch = preferredNotchFrame())
        showNotchCard(*current, true, *notch);
      showCornerCards(*current, true);
      reviveRefusedCards(pendingNow);
      updateMonitor();
      notifyGlowChange();
      return;
    }
  }
  // Also serves as the `animated` flag: when cards may not show, they go at once and without
  // animation.
  const bool visible = mayShow();
  if (!currentRequest()) {
    hideCornerCards(visible);
    hideNotchCard(visible);
  } else if (visible) {
    // Cards the user opened stay.
    if (m_cornersAutoOpened) hideCornerCards(true);
    if (m_notchAutoOpened) hideNotchCard(true);
  } else {
    hideCornerCards(false);
    hideNotchCard(false);
  }
  reviveRefusedCards(pendingNow);
  updateMonitor();
  notifyGlowChange();
}

// Panels that are hidden do not count, even if they still remember another request.
bool ApprovalPopupCoordinator::showsOtherRequest(const std::string& id) const {
  if (m_notchPanel && m_notchPanel->isVisible() && m_notchRequestID != id) return true;
  return std::any_of(m_corners.begin(), m_corners.end(), [&](const auto& entry) {
    const CornerSlot& slot = *entry.second;
    return slot.panel && slot.panel->isVisible() && slot.requestID != id;
  });
}

// A refused answer returns the request to pending: its card takes answers again.
void ApprovalPopupCoordinator::reviveRefusedCards(
    const std::vector<NormalizedAgentRequest>& pendingNow) {
  const auto revive = [&](AgentApprovalCard* card) {
    // Only a card that has sent its answer is of interest, and only while its request is still
    // pending. A card whose request is gone stays as it is.
    if (!card || !card->isSubmitted()) return;
    const std::string& id = card->inputs().request.id;
    if (std::any_of(pendingNow.begin(), pendingNow.end(),
                    [&](const NormalizedAgentRequest& r) { return r.id == id; })) {
      card->resetSubmitted();
    }
  };
  if (m_notchPanel && m_notchPanel->isVisible()) revive(notchCard());
  for (const auto& [id, slot] : m_corners) {
    if (slot->panel && slot->panel->isVisible() && slot->hosting) revive(slot->hosting->card());
  }
  std::vector<std::string> pendingIDs;
  for (const NormalizedAgentRequest& r : pendingNow) pendingIDs.push_back(r.id);
  // In the columns layout the root is a container and not a single card, so its cells are revived
  // by id.
  if (QueueColumnsContainer* columns = notchColumns()) columns->reviveCells(pendingIDs);
  for (const auto& [id, slot] : m_corners) {
    if (QueueColumnsContainer* columns = cornerColumns(id)) columns->reviveCells(pendingIDs);
  }
}

// The user's selection wins as long as it is pending; otherwise the first pending request is
// current. The list is a copy of its own, so moving an element out of it does not touch the store.
std::optional<NormalizedAgentRequest> ApprovalPopupCoordinator::currentRequest() const {
  std::vector<NormalizedAgentRequest> pendingNow = pending();
  if (m_selectedRequestID) {
    for (NormalizedAgentRequest& r : pendingNow) {
      if (r.id == *m_selectedRequestID) return std::move(r);
    }
  }
  if (pendingNow.empty()) return std::nullopt;
  return std::move(pendingNow.front());
}

std::pair<int, int> ApprovalPopupCoordinator::position(
    const NormalizedAgentRequest& request) const {
  const std::vector<NormalizedAgentRequest> pendingNow = pending();
  // A request that is not pending reads as the first, and the count is at least 1, so a card never
  // shows a position of 0 or a total of 0.
  int position = 1;
  for (std::size_t i = 0; i < pendingNow.size(); ++i) {
    if (pendingNow[i].id == request.id) {
      position = static_cast<int>(i) + 1;
      break;
    }
  }
  return {position, std::max(1, static_cast<int>(pendingNow.size()))};
}

void ApprovalPopupCoordinator::step(int offset) {
  const std::vector<NormalizedAgentRequest> pendingNow = pending();
  if (pendingNow.size() < 2) return;
  const std::optional<NormalizedAgentRequest> current = currentRequest();
  if (!current) return;
  const auto it =
      std::find_if(pendingNow.begin(), pendingNow.end(),
                   [&](const NormalizedAgentRequest& r) { return r.id == current->id; });
  if (it == pendingNow.end()) return;
  const int n = static_cast<int>(pendingNow.size());
  const int i = static_cast<int>(it - pendingNow.begin());
  // The remainder of a negative number is negative in C++, hence the second step. With n = 3,
  // stepping back from 0 gives -1, then 2, which is the last request.
  const int j = (n + ((i + offset) % n)) % n;  // wraps around at either end
  const NormalizedAgentRequest& next = pendingNow[static_cast<std::size_t>(j)];
  m_selectedRequestID = next.id;
  // A folded request that the user pages to is unfolded, or the next evaluate() would hide the
  // card again.
  m_collapsedRequestIDs.erase(next.id);
  m_monitor->restartIdleTime();
  // A preview request only becomes selected; its card follows at the next evaluate().
  if (next.origin == AgentRequestOrigin::preview) return;
  if (const std::optional<Rect> notch = preferredNotchFrame()) showNotchCard(next, true, *notch);
  showCornerCards(next, true);
  notifyGlowChange();
}

// Tells whether a card's content is out of date. With a, b and c pending and b current it is
// "single:b|2/3", or "columns:a,b,c" in the columns layout. A request that joins or leaves changes
// it, so the position and the queue are renewed even while the same request stays on show.
std::string ApprovalPopupCoordinator::cardSignature() const {
  const std::vector<NormalizedAgentRequest> pendingNow = pending();
  // makeCardHost() chooses the layout by this same condition. If the two differed, a change of
  // layout could go unnoticed.
  if (m_settings.queueLayoutMode() == QueueLayoutMode::columns && pendingNow.size() > 1) {
    std::string signature = "columns:";
    for (std::size_t i = 0; i < pendingNow.size(); ++i) {
      if (i) signature += ",";
      signature += pendingNow[i].id;
    }
    return signature;
  }
  const std::optional<NormalizedAgentRequest> current = currentRequest();
  if (!current) return "empty";
  const auto [position, count] = this->position(*current);
  return "single:" + current->id + "|" + std::to_string(position) + "/" + std::to_string(count);
}

std::vector<CornerArea> ApprovalPopupCoordinator::cornerAreas() const {
  if (m_hooks.cornerAreas) return m_hooks.cornerAreas();
  return screenCornerAreas(m_env.screens ? m_env.screens->screens() : std::vector<ScreenInfo>{},
                           m_hooks.notchFrames());
}

// Takes the first screen in the list as the main one and prefers the notch that overlaps it, else
// the first notch. No result means no notch, and the callers then show corner cards only.
std::optional<Rect> ApprovalPopupCoordinator::preferredNotchFrame() const {
  const std::vector<Rect> frames = m_hooks.notchFrames();
  if (frames.empty()) return std::nullopt;
  const std::vector<ScreenInfo> screens =
      m_env.screens ? m_env.screens->screens() : std::vector<ScreenInfo>{};
  if (screens.empty()) return frames.front();
  const Rect& main = screens.front().frame;
  for (const Rect& frame : frames) {
    if (frame.intersects(main)) return frame;
  }
  return frames.front();
}

// Runs after every change of what is visible. The pills come first because whether they show
// depends on the cards, and then the shell is told.
void ApprovalPopupCoordinator::notifyGlowChange() {
  updatePills();
  const std::optional<NormalizedAgentRequest> current = currentRequest();
  std::optional<AgentProvider> provider;
  if (current) {
    provider = current->provider;
  } else {
    const std::vector<AgentSession>& sessions = m_store.sessions();
    // With no request waiting, the provider is taken from the last session in the list that is not
    // disconnected. If there is none, the hook receives no provider.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (it->state != AgentSessionState::disconnected) {
        provider = it->provider;
        break;
      }
    }
  }
  const bool attention = wantsAttentionGlow();
  if (m_hooks.glowChanged) m_hooks.glowChanged(provider, attention);
}

// The glow stands in for a card: it is wanted while a real request waits and neither a notch card
// nor a corner card is on screen.
bool ApprovalPopupCoordinator::wantsAttentionGlow() const {
  const std::optional<NormalizedAgentRequest> current = currentRequest();
  return current && current->origin != AgentRequestOrigin::preview && !areCornerCardsVisible() &&
         !(m_notchPanel && m_notchPanel->isVisible());
}

bool ApprovalPopupCoordinator::areCornerCardsVisible() const {
  return std::any_of(m_corners.begin(), m_corners.end(), [](const auto& entry) {
    return entry.second->panel && entry.second->panel->isVisible();
  });
}

bool ApprovalPopupCoordinator::isAnyCardVisible() const {
  return (m_notchPanel && m_notchPanel->isVisible()) || areCornerCardsVisible();
}

// Folding does not answer anything: the requests stay pending and only their ids are remembered.
void ApprovalPopupCoordinator::collapse(const std::string& id) {
  m_collapsedRequestIDs.insert(id);
  // The card folds with every request it pages through: only a later one opens it again.
  for (const NormalizedAgentRequest& request : pending()) m_collapsedRequestIDs.insert(request.id);
  m_monitor->cardsCollapsed();
  hideNotchCard(true);
  hideCornerCards(true);
  notifyGlowChange();
}

// Opens the cards on demand, whatever the popup mode, and for a folded or preview request as well.
// evaluate() would not do that by itself.
void ApprovalPopupCoordinator::showPendingApproval() {
  if (!mayShow()) return;
  const std::optional<NormalizedAgentRequest> current = currentRequest();
  if (!current) return;
  // Needed for the card to stay: evaluate() hides automatically opened cards whose current request
  // is folded.
  m_collapsedRequestIDs.erase(current->id);
  m_monitor->restartIdleTime();
  if (const std::optional<Rect> notch = preferredNotchFrame())
    showNotchCard(*current, true, *notch);
  showCornerCards(*current, true);
  updateMonitor();
  notifyGlowChange();
}

// Prefers a visible corner card to the notch card. The result is false when nothing could be
// shown, for instance with no request pending.
bool ApprovalPopupCoordinator::focusCard() {
  showPendingApproval();
  CardHost* host = nullptr;
  for (const auto& [id, slot] : m_corners) {
    if (slot->panel && slot->panel->isVisible() && slot->hosting) {
      host = slot->hosting;
      break;
    }
  }
  if (!host && m_notchPanel && m_notchPanel->isVisible()) host = m_notchHosting;
  QWidget* root = host ? host->root() : nullptr;
  if (!root) return false;
  root->window()->raise();
  root->window()->activateWindow();
  // The card itself, not a button: Space must not press one the user has not reached yet.
  root->setFocus(Qt::OtherFocusReason);
  return true;
}

void ApprovalPopupCoordinator::screensDidChange() {
  // Hiding without animation also advances the generation, so the end of an earlier hide does
  // nothing when it comes due. The slots are then dropped, and evaluate() builds new ones for the
  // areas that exist now.
  hideCornerCards(false);
  for (auto& [id, slot] : m_corners) closeSlot(*slot);
  m_corners.clear();
  evaluate();
}

void ApprovalPopupCoordinator::teardown() {
  // The monitor can open cards, so it is stopped before they are taken down.
  m_monitor->stop(/*atOnce=*/true);
  hideCornerCards(false);
  hideNotchCard(false);
  for (auto& [id, slot] : m_corners) closeSlot(*slot);
  m_corners.clear();
  if (m_notchPanel) {
    m_notchPanel->close();
    // A plain pointer to the panel's content, cleared so that it is not used once the panel is
    // gone.
    m_notchHosting = nullptr;
    m_notchPanel.reset();
  }
}

// A slot's panels go once whatever runs now has returned: a click inside one may have led here.
void ApprovalPopupCoordinator::closeSlot(CornerSlot& slot) {
  for (std::unique_ptr<PanelWindow>* panel : {&slot.pill, &slot.panel}) {
    if (!*panel) continue;
    (*panel)->close();
    // The closure does nothing but own the panel, which is destroyed when the scheduler lets go of
    // the closure.
    m_env.scheduler->post([gone = std::shared_ptr<PanelWindow>(std::move(*panel))] {});
  }
  // Both point to views inside the panels just given away, so nothing may reach them through the
  // slot any more.
  slot.hosting = nullptr;
  slot.pillHosting = nullptr;
}

// ---- Corner pills ----

std::optional<ApprovalPopupCoordinator::PillState> ApprovalPopupCoordinator::pillState() const {
  if (!mayShow()) return std::nullopt;
  const std::optional<NormalizedAgentRequest> current = currentRequest();
  // Waiting requests take precedence over agents that are merely working: a pill that asks for
  // attention does not list the working ones.
  if (current && current->origin != AgentRequestOrigin::preview) {
    // Every agent that waits, in the order of its first request.
    PillState state{{}, true};
    for (const NormalizedAgentRequest& r : waitingRequests()) {
      // Each provider is listed once: requests from X, Y and X give X, Y.
      if (std::find(state.first.begin(), state.first.end(), r.provider) == state.first.end()) {
        state.first.push_back(r.provider);
      }
    }
    if (state.first.empty()) state.first.push_back(current->provider);
    return state;
  }
  const std::vector<AgentActivity> working = m_hooks.activity();
  // Nobody waits and nobody works, so there is no pill.
  if (working.empty()) return std::nullopt;
  PillState state{{}, false};
  for (const AgentActivity& a : working) state.first.push_back(a.provider);
  return state;
}

std::vector<NormalizedAgentRequest> ApprovalPopupCoordinator::waitingRequests() const {
  std::vector<NormalizedAgentRequest> waiting = pending();
  std::erase_if(waiting, [](const NormalizedAgentRequest& r) {
    return r.origin == AgentRequestOrigin::preview;
  });
  return waiting;
}

std::string ApprovalPopupCoordinator::pillKey(const std::vector<AgentProvider>& providers,
                                              bool attention) {
  // The key stands for what a pill shows, "a:" for attention and "w:" for working, followed by the
  // providers in order. Closing a pill stores it, so the pill stays away only while the same
  // agents are working.
  std::string key = attention ? "a:" : "w:";
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (i) key += ",";
    key += rawValue(providers[i]);
  }
  return key;
}

void ApprovalPopupCoordinator::updatePills() {
  // Without this setting the pills are on.
  const bool enabled = !m_settings.showExternalDisplayPill || m_settings.showExternalDisplayPill();
  const std::optional<PillState> state = enabled ? pillState() : std::nullopt;
  if (!state) {
    // Once there is nothing to show, the dismissal is forgotten, so the next spell of work brings
    // the pill back. The panels are only taken off the screen and kept for reuse.
    m_pillDismissedKey.reset();
    for (const auto& [id, slot] : m_corners) {
      if (slot->pill && slot->pill->isVisible()) slot->pill->orderOut();
    }
    return;
  }
  const auto& [providers, attention] = *state;
  const std::string key = pillKey(providers, attention);
  if (m_pillDismissedKey && *m_pillDismissedKey != key)
    m_pillDismissedKey.reset();  // state changed
  // A dismissal holds for working agents only. A waiting request brings the pill back even after
  // the user closed it.
  const bool dismissed = !attention && m_pillDismissedKey == key;
  const double scale = clampedPillScale(
      m_settings.externalDisplayPillScale ? m_settings.externalDisplayPillScale() : 1.0);
  for (const CornerArea& area : cornerAreas()) {
    // Pills and cards share these slots, so whichever comes first on a screen creates the slot.
    std::shared_ptr<CornerSlot>& entry = m_corners[area.id];
    if (!entry) entry = std::make_shared<CornerSlot>();
    CornerSlot& slot = *entry;
    // A screen shows its card or its pill, not both.
    if (dismissed || (slot.panel && slot.panel->isVisible())) {
      if (slot.pill && slot.pill->isVisible()) slot.pill->orderOut();
      continue;
    }
    // Off the active workspace: out now, and back in below on the active one.
    if (slot.pill && slot.pill->isVisible() && !slot.pill->isOnActiveSpace()) slot.pill->orderOut();
    // The model is filled before sizeHint() is read below, so the panel is measured with the new
    // content.
    slot.pillModel.setProviders(providers);
    slot.pillModel.setAttention(attention);
    slot.pillModel.setWaitingCount(attention ? static_cast<int>(waitingRequests().size()) : 0);
    slot.pillModel.setSizeScale(scale);
    if (!slot.pill) {
      slot.pill = m_env.makePillPanel();
      // The pill keeps these closures, so they hold a guarded pointer and do nothing once the
      // coordinator is gone.
      const QPointer<ApprovalPopupCoordinator> self(this);
      auto expand = [self] {
        if (self) self->showPendingApproval();
      };
      auto close = [self] {
        if (!self) return;
        // Worked out at the click and not captured: the pill is built once and reused, so the
        // state may have changed since.
        const std::optional<PillState> state = self->pillState();
        self->m_pillDismissedKey =
            state ? std::optional(pillKey(state->first, state->second)) : std::nullopt;
        self->updatePills();
      };
      slot.pillHosting =
          new CornerPill(slot.pillModel, std::move(expand), std::move(close), m_cardContext);
      slot.pill->setContentView(slot.pillHosting);
    }
    const QSize fitting = slot.pillHosting->sizeHint();
    // With no width yet the pill is neither placed nor brought up on this screen; the next update
    // tries again.
    if (fitting.width() <= 0) continue;
    const Rect target = pillPanelFrame(
        area.frame, {static_cast<double>(fitting.width()), static_cast<double>(fitting.height())},
        scale);
    // This runs at every evaluation, so the frame is set only when it has moved or changed its
    // size.
    if (slot.pill->frame() != target) slot.pill->setFrame(target, true);
    if (!slot.pill->isVisible()) slot.pill->orderFrontRegardless();
  }
}

// ---- Pointer monitor ----

void ApprovalPopupCoordinator::updateMonitor() {
  // With nothing pending and nobody working there is no card or pill to watch the pointer for.
  if (pending().empty() && m_hooks.activity().empty()) {
    m_monitor->stop(/*atOnce=*/false);
  } else {
    m_monitor->start();
  }
}

// ---- Card views ----

AgentApprovalCard* ApprovalPopupCoordinator::notchCard() const {
  return m_notchHosting ? m_notchHosting->card() : nullptr;
}

AgentApprovalCard* ApprovalPopupCoordinator::cornerCard(const std::string& areaID) const {
  const auto it = m_corners.find(areaID);
  return it != m_corners.end() && it->second->hosting ? it->second->hosting->card() : nullptr;
}

// Hands the answer on and hides nothing itself: the card changes when the store does and
// evaluate() runs. Answering counts as activity, so the idle time starts again.
void ApprovalPopupCoordinator::decide(const std::string& id, const AgentDecision& decision) {
  m_monitor->restartIdleTime();
  if (m_decisionHandler) m_decisionHandler(id, decision);
}

// Fills `reusing`, or a new host when it is null, which the caller then puts into its panel.
CardHost* ApprovalPopupCoordinator::makeCardHost(ApprovalCardStyle style, CardHost* reusing,
                                                 std::function<void()> layoutChanged,
                                                 double topInset, MaxSize max) {
  CardHost* host = reusing ? reusing : new CardHost();
  if (m_settings.queueLayoutMode() == QueueLayoutMode::columns && pending().size() > 1) {
    showColumns(*host, style, std::move(layoutChanged), topInset, max);
    return host;
  }
  const std::optional<NormalizedAgentRequest> current = currentRequest();
  // Nothing is pending any more: the host is emptied but still returned, so the caller's pointer
  // stays usable.
  if (!current) {
    clearHosting(*host);
    return host;
  }
  const QPointer<ApprovalPopupCoordinator> self(this);
  // Captured by value, so the card's buttons act on the request it shows and not on whichever is
  // current at the click.
  const std::string id = current->id;
  const auto [position, count] = this->position(*current);
  ApprovalCardInputs inputs;
  inputs.request = *current;
  // The card counts the other requests: with 3 pending this is 2, and positionText() adds the
  // shown one back.
  inputs.queuedCount = count - 1;
  inputs.position = position;
  inputs.onSelect = [self](int offset) {
    if (self) self->step(offset);
  };
  inputs.style = style;
  inputs.topInset = topInset;
  inputs.escalation = [self, id] {
    return self ? self->escalation(id) : std::optional<EscalationInfo>{};
  };
  inputs.decide = [self, id](const AgentDecision& decision) {
    if (self) self->decide(id, decision);
  };
  inputs.dismiss = [self, id] {
    if (self) self->collapse(id);
  };
  inputs.layoutChanged = std::move(layoutChanged);
  inputs.startExpanded = false;
  // The same kind of view is updated in place, as a declarative view keeps its identity; a new
  // request starts it afresh.
  if (AgentApprovalCard* card = host->card()) {
    // Works on the existing view. If the host holds columns or nothing, card() gives null and a
    // new card becomes the root.
    card->setInputs(std::move(inputs));
  } else {
    host->setRoot(new AgentApprovalCard(std::move(inputs), m_cardContext));
  }
  return host;
}

// Several pending requests side by side. The container in the slot is updated in place, so
// the chip's pin, the measured heights and every column's and cell's state survive rebuilds.
void ApprovalPopupCoordinator::showColumns(CardHost& host, ApprovalCardStyle style,
                                           std::function<void()> layoutChanged, double topInset,
                                           MaxSize max) {
  const QPointer<ApprovalPopupCoordinator> self(this);
  QueueColumnsInputs inputs;
  inputs.groups = m_store.actionableRequestsByProvider();
  inputs.style = style;
  // A corner card has a fixed inset and ignores `topInset`. At the notch the larger value counts:
  // an inset of 32 gives 44, one of 50 stays 50.
  inputs.topInset = style == ApprovalCardStyle::corner ? kColumnsCornerInset
                                                       : std::max(kColumnsNotchInset, topInset);
  inputs.maxColumnHeight = max.height;
  inputs.availableWidth = max.width;
  inputs.escalation = [self](const NormalizedAgentRequest& request) {
    return self ? self->escalation(request.id) : std::optional<EscalationInfo>{};
  };
  inputs.decide = [self](const NormalizedAgentRequest& request, const AgentDecision& decision) {
    if (self) self->decide(request.id, decision);
  };
  inputs.layoutChanged = std::move(layoutChanged);
  inputs.dismiss = [self] {
    if (self) self->collapseColumns();
  };
  // The cast gives null when the root is a single card or missing, which is the case when the
  // layout has just changed to columns.
  if (auto* columns = qobject_cast<QueueColumnsContainer*>(host.root())) {
    columns->setInputs(std::move(inputs));
  } else {
    host.setRoot(new QueueColumnsContainer(std::move(inputs), m_cardContext));
  }
}

// Collapsing the columns collapses every request they show; all stay pending.
void ApprovalPopupCoordinator::collapseColumns() {
  const std::vector<NormalizedAgentRequest> pendingNow = pending();
  // One id is enough, because collapse() folds every pending request along with it.
  if (!pendingNow.empty()) collapse(pendingNow.front().id);
}

QueueColumnsContainer* ApprovalPopupCoordinator::notchColumns() const {
  return m_notchHosting ? qobject_cast<QueueColumnsContainer*>(m_notchHosting->root()) : nullptr;
}

QueueColumnsContainer* ApprovalPopupCoordinator::cornerColumns(const std::string& areaID) const {
  const auto it = m_corners.find(areaID);
  return it != m_corners.end() && it->second->hosting
             ? qobject_cast<QueueColumnsContainer*>(it->second->hosting->root())
             : nullptr;
}

// ---- Panels ----

void ApprovalPopupCoordinator::showNotchCard(const NormalizedAgentRequest& request, bool autoOpened,
                                             const Rect& notchFrame) {
  if (!mayShow()) return;
  ++m_notchGeneration;  // a hide under way will not finish
  m_notchHiding = false;
  if (m_notchPanel && m_notchPanel->isVisible() && !m_notchPanel->isOnActiveSpace()) {
    m_notchPanel->orderOut();
  }
  // Read after a panel on another workspace was taken off the screen, so such a card counts as
  // hidden and makes its entrance on the active one.
  const bool wasVisible = m_notchPanel && m_notchPanel->isVisible();
  const std::string signature = cardSignature();
  // The content is renewed only for another request, another signature or a first panel.
  // finishHidingNotch() clears the id, so a card that was hidden is always filled afresh.
  if (m_notchRequestID != request.id || m_notchSignature != signature || !m_notchPanel) {
    m_notchRequestID = request.id;
    m_notchSignature = signature;
    // Only a height above 0 and below 80 is taken as the inset: 32 is stored, while 0 or 120
    // leaves the former value in place.
    if (notchFrame.height > 0 && notchFrame.height < kNotchInsetLimit)
      m_notchInset = notchFrame.height;
    const auto [maxWidth, maxHeight] = notchCardLimits(
        notchFrame, m_env.screens ? m_env.screens->screens() : std::vector<ScreenInfo>{});
    const QPointer<ApprovalPopupCoordinator> self(this);
    // The frame is captured by value, because the caller's reference ends with this call. The
    // panel and its content are looked up when the delay is over, since either may have been
    // replaced by then.
    auto layoutChanged = [self, notchFrame] {
      if (!self) return;
      self->m_env.scheduler->scheduleAfter(kNotchRefitDelay, [self, notchFrame] {
        if (self)
          fitNotchCard(self->m_notchPanel.get(), self->m_notchHosting, notchFrame,
                       self->reduceMotion());
      });
    };
    // The limits go in with the height first, the reverse of the order in which they were unpacked
    // above.
    CardHost* host = makeCardHost(ApprovalCardStyle::notch, m_notchPanel ? m_notchHosting : nullptr,
                                  std::move(layoutChanged), m_notchInset, {maxHeight, maxWidth});
    m_notchHosting = host;
    if (!m_notchPanel) {
      m_notchPanel = m_env.makePanel();
      m_notchPanel->setLevel(kNotchCardLevel);
      m_notchPanel->setContentView(host);
      m_notchPanel->setContentSize(host->fittingSize());
    }
  }
  if (!m_notchPanel) return;
  PanelWindow& panel = *m_notchPanel;
  // A card already on screen keeps the way it was opened. When evaluate() refreshes a card the
  // user opened, passing true does not make it an automatic one.
  if (!wasVisible) m_notchAutoOpened = autoOpened;
  const Size size = m_notchHosting ? m_notchHosting->fittingSize() : panel.frame().size();
  if (!positive(size)) return;
  const Rect target = notchCardFrame(notchFrame, size);
  const bool reduce = reduceMotion();
  if (wasVisible) {
    if (panel.frame() != target) {
      // With reduced motion the card jumps to its new frame; otherwise it moves there without a
      // change of opacity.
      if (reduce) {
        panel.setFrame(target, false);
      } else {
        panel.animate({target, std::nullopt, kMove, PanelTiming::popupCurve});
      }
    }
    // A hide that was cut short may have left the panel partly transparent.
    panel.setAlphaValue(1);
  } else if (mayShow()) {
    Rect start = target;
    // The entrance starts 0.9 of the height away, 180 for a card 200 high. With reduced motion it
    // starts in place and only fades in.
    if (!reduce) start.y += kNotchTravel * size.height;
    panel.setFrame(start, false);
    panel.setAlphaValue(0);
    panel.orderFrontRegardless();
    panel.animate(
        {target, 1.0, reduce ? kReducedEntrance : kNotchEntrance, PanelTiming::popupCurve});
    notifyGlowChange();
  }
}

void ApprovalPopupCoordinator::showCornerCards(const NormalizedAgentRequest& request,
                                               bool autoOpened) {
  if (!mayShow()) return;
  // As at the notch, the new number makes the end of a running hide do nothing.
  ++m_cornerGeneration;
  m_cornersHiding = false;
  const std::vector<CornerArea> areas = cornerAreas();
  // Slots of areas that no longer exist are closed before they are erased. erase() returns the
  // next entry, so the iterator moves on only when a slot is kept.
  for (auto it = m_corners.begin(); it != m_corners.end();) {
    const bool kept = std::any_of(areas.begin(), areas.end(),
                                  [&](const CornerArea& area) { return area.id == it->first; });
    if (kept) {
      ++it;
    } else {
      closeSlot(*it->second);
      it = m_corners.erase(it);
    }
  }
  // Read before the loop, which makes cards visible itself.
  const bool wereVisible = areCornerCardsVisible();
  if (areas.empty()) return;
  bool shown = false;
  const bool reduce = reduceMotion();
  for (const CornerArea& area : areas) {
    std::shared_ptr<CornerSlot>& entry = m_corners[area.id];
    if (!entry) entry = std::make_shared<CornerSlot>();
    // A reference of its own keeps the slot alive through this round, even if something called
    // below removes it from the map.
    const std::shared_ptr<CornerSlot> slot = entry;
    if (slot->pill) slot->pill->orderOut();  // the card takes its place on that screen
    const std::string signature = cardSignature();
    if (slot->requestID != request.id || slot->signature != signature || !slot->panel) {
      slot->requestID = request.id;
      slot->signature = signature;
      // Leaves a margin on the screen: an area 1000 high and 1600 wide allows a card of 880 by
      // 1536.
      const MaxSize max{area.frame.height - 120, area.frame.width - 64};
      const QPointer<ApprovalPopupCoordinator> self(this);
      // The card inside the slot holds this closure. A strong reference would let the slot keep
      // itself alive after it is dropped from the map.
      const std::weak_ptr<CornerSlot> weakSlot = slot;
      const Rect areaFrame = area.frame;
      auto layoutChanged = [self, weakSlot, areaFrame] {
        if (!self) return;
        // A delay of zero still goes through the scheduler, so the fitting is not done from inside
        // the card's own layout change.
        self->m_env.scheduler->scheduleAfter(milliseconds(0), [self, weakSlot, areaFrame] {
          const std::shared_ptr<CornerSlot> s = weakSlot.lock();
          if (self && s) fitCornerCard(s->panel.get(), s->hosting, areaFrame, self->reduceMotion());
        });
      };
      CardHost* host =
          makeCardHost(ApprovalCardStyle::corner, slot->panel ? slot->hosting : nullptr,
                       std::move(layoutChanged), 0, max);
      slot->hosting = host;
      if (!slot->panel) {
        slot->panel = m_env.makePanel();
        slot->panel->setContentView(host);
        slot->panel->setContentSize(host->fittingSize());
      }
    }
    PanelWindow& panel = *slot->panel;
    const Size size = slot->hosting ? slot->hosting->fittingSize() : panel.frame().size();
    // Only this corner is skipped; the other screens still get their cards.
    if (!positive(size)) continue;
    const Rect target = cornerCardFrame(area.frame, size);
    if (panel.isVisible()) {
      if (panel.frame() != target) {
        if (reduce) {
          panel.setFrame(target, false);
        } else {
          panel.animate({target, std::nullopt, kMove, PanelTiming::popupCurve});
        }
      }
      panel.setAlphaValue(1);
    } else if (mayShow()) {
      Rect start = target;
      if (!reduce) start.x += kCornerEntranceOffset;
      panel.setFrame(start, false);
      panel.setAlphaValue(0);
      panel.orderFrontRegardless();
      panel.animate(
          {target, 1.0, reduce ? kReducedEntrance : kCornerEntrance, PanelTiming::popupCurve});
      shown = true;
    }
  }
  if (shown) {
    // Set only when no corner card was visible before. A card added on another screen does not
    // change how the group was opened.
    if (!wereVisible) m_cornersAutoOpened = autoOpened;
    updatePills();
    notifyGlowChange();
  }
}

void ApprovalPopupCoordinator::hideNotchCard(bool animated) {
  // A hidden panel that still remembers a request goes on, so that the id is cleared.
  if (!m_notchPanel || (!m_notchPanel->isVisible() && !m_notchRequestID)) return;
  // Repeated animated hides would keep putting off the end. A hide without animation is let
  // through and finishes the running one at once.
  if (animated && m_notchHiding) return;
  m_notchHiding = animated;
  // The number is given to the delayed end. With a show in between, it no longer matches and the
  // card stays.
  const int generation = ++m_notchGeneration;
  m_monitor->notchCardHides();
  if (animated && m_notchPanel->isVisible() && !reduceMotion()) {
    Rect away = m_notchPanel->frame();
    away.y += kNotchTravel * away.height;
    m_notchPanel->animate({away, 0.0, kNotchHide, PanelTiming::easeIn});
    const QPointer<ApprovalPopupCoordinator> self(this);
    m_env.scheduler->scheduleAfter(kNotchHideEnd, [self, generation] {
      if (self) self->finishHidingNotch(generation);
    });
  } else {
    finishHidingNotch(generation);
  }
}

void ApprovalPopupCoordinator::finishHidingNotch(int generation) {
  // A newer show or hide has taken over, or the panel is gone.
  if (generation != m_notchGeneration || !m_notchPanel) return;
  m_notchPanel->orderOut();
  // The animation faded the panel to 0; it is made opaque again while off the screen, ready for
  // its next use.
  m_notchPanel->setAlphaValue(1);
  m_notchRequestID.reset();
  m_notchAutoOpened = false;
  m_notchHiding = false;
  // Comes after the panel is off the screen, so that a request still waiting now gets the glow and
  // the pills.
  notifyGlowChange();
}

// Handles all screens as one group, with one generation and one hiding flag for every slot.
void ApprovalPopupCoordinator::hideCornerCards(bool animated) {
  std::vector<PanelWindow*> visible;
  bool anyRequest = false;
  for (const auto& [id, slot] : m_corners) {
    if (slot->panel && slot->panel->isVisible()) visible.push_back(slot->panel.get());
    anyRequest = anyRequest || slot->requestID.has_value();
  }
  // Nothing is on screen and no slot remembers a request, so the generation and the glow are left
  // as they are.
  if (visible.empty() && !anyRequest) return;
  if (animated && m_cornersHiding) return;
  m_cornersHiding = animated;
  const int generation = ++m_cornerGeneration;
  m_monitor->cornerCardsHide();
  // With reduced motion, or with nothing visible, the hide finishes within this call.
  if (animated && !visible.empty() && !reduceMotion()) {
    for (PanelWindow* panel : visible) {
      Rect away = panel->frame();
      away.x += kCornerEntranceOffset;
      panel->animate({away, 0.0, kCornerHide, PanelTiming::easeIn});
    }
    const QPointer<ApprovalPopupCoordinator> self(this);
    m_env.scheduler->scheduleAfter(kCornerHideEnd, [self, generation] {
      if (self) self->finishHidingCorners(generation);
    });
  } else {
    finishHidingCorners(generation);
  }
}

void ApprovalPopupCoordinator::finishHidingCorners(int generation) {
  if (generation != m_cornerGeneration) return;
  // Slots whose card was not visible are reset too, so the next show fills each of them afresh.
  for (const auto& [id, slot] : m_corners) {
    if (slot->panel) {
      slot->panel->orderOut();
      slot->panel->setAlphaValue(1);
    }
    slot->requestID.reset();
  }
  m_cornersAutoOpened = false;
  m_cornersHiding = false;
  // With the cards gone, the pills may return to their corners and the glow is judged again.
  notifyGlowChange();
}

}  // namespace zembrol
