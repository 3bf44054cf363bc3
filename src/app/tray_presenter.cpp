#include "app/tray_presenter.h"

#include <QColor>
#include <QCoreApplication>

#include <set>

#include "activity/completion_notifier.h"
#include "app/approval_cards.h"
#include "app/auxiliary_windows.h"
#include "app/developer_actions.h"
#include "app/glow_controller.h"
#include "app/sound_player.h"
#include "approval/approval_popup_coordinator.h"
#include "approval/panel_style.h"
#include "integration/agent_integration_manager.h"
#include "platform/freedesktop_notifications.h"
#include "shell/sound_player.h"
#include "shell/zembrol_settings.h"

namespace zembrol {

namespace {

std::filesystem::path programDirectory() {
  const QString path = QCoreApplication::applicationDirPath();
  return path.isEmpty() ? std::filesystem::path() : std::filesystem::path(path.toStdString());
}

// The finished-turn banners go to the desktop's notification service.
std::unique_ptr<CompletionNotifier> makeDesktopCompletionNotifier() {
  auto notifications = std::make_shared<FreedesktopNotifications>();
  return std::make_unique<CompletionNotifier>(
      [notifications](const CompletionNotifier::Banner& banner) {
        notifications->post({banner.title, banner.body, banner.threadIdentifier, banner.sound});
      });
}

}  // namespace

std::vector<NormalizedAgentRequest> liveActionableRequests(const AgentRequestStore& store) {
  std::vector<NormalizedAgentRequest> live;
  for (NormalizedAgentRequest& request : store.actionableRequests()) {
    if (request.origin != AgentRequestOrigin::preview) live.push_back(std::move(request));
  }
  return live;
}

TrayPresenter::TrayPresenter(AgentIntegrationManager& integrations, const ZembrolSettings& settings,
                             Environment environment)
    : m_integrations(integrations),
      m_settings(settings),
      m_clock(*environment.clock),
      m_showStatusItem(environment.showStatusItem) {
  m_completionNotifier = environment.makeCompletionNotifier ? environment.makeCompletionNotifier()
                                                            : makeDesktopCompletionNotifier();
  // The notifier reads the settings at every finished turn; a copy of these readers that
  // outlives the presenter answers the notifier's own defaults.
  const std::weak_ptr<bool> alive = m_alive;
  m_completionNotifier->isEnabled = [this, alive] {
    return !alive.expired() && m_settings.completionNotifications();
  };
  m_completionNotifier->minimumDuration = [this, alive] {
    return alive.expired() ? 30.0 : m_settings.completionMinimumSeconds();
  };
  m_completionNotifier->soundEnabled = [this, alive] {
    return alive.expired() || m_settings.completionSound();
  };
  m_soundPlayer =
      environment.soundPlayer ? std::move(environment.soundPlayer) : makeCanberraSoundPlayer();
  m_sounds = std::make_unique<SoundLibrary>(environment.soundFolder.empty()
                                                ? applicationSoundFolder(programDirectory())
                                                : environment.soundFolder);
}

TrayPresenter::~TrayPresenter() = default;

void TrayPresenter::listenToAgents() {
  // The manager outlives the presenter: its callbacks find the presenter gone through `alive`.
  const std::weak_ptr<bool> alive = m_alive;
  m_integrations.liveActivity().setOnTurnFinished(
      [this, alive](const LiveActivityTracker::TurnSummary& summary) {
        if (alive.expired()) return;
        m_completionNotifier->notify(summary);
        playFinishedSound();
      });
  m_integrations.store().setOnNewPendingRequest(
      [this, alive](const NormalizedAgentRequest& request) {
        if (!alive.expired()) playRequestSound(request);
      });
}

void TrayPresenter::install(ApprovalCards& cards, GlowController& glow, AuxiliaryWindows& windows,
                            ShellDeveloperActions& developer, std::function<void()> quit) {
  if (!m_showStatusItem) return;
  StatusItem::Source source;
  source.liveStyle = [this] { return m_lastLiveStyle; };
  source.sessions = [this, &cards](Date now) {
    std::vector<LiveActivityTracker::SessionSnapshot> none;
    if (cards.previewActive()) return none;
    std::set<std::string> pending;
    for (const auto& request : liveActionableRequests(m_integrations.store())) {
      pending.insert(request.sessionID);
    }
    return m_integrations.liveActivity().sessions(now, pending);
  };
  source.visibility = [&glow] { return glow.visibilityPolicy(); };
  source.requestWaiting = [this] {
    return !liveActionableRequests(m_integrations.store()).empty();
  };
  source.clock = &m_clock;
  source.primaryColor = [this](AgentProvider provider) {
    return toQColor(m_settings.primaryColor(provider));
  };
  StatusItem::Actions actions;
  actions.toggleHUD = [&glow] { glow.toggleHUD(); };
  actions.answerRequest = [&cards] { cards.popup().focusCard(); };
  actions.showOnboarding = [&windows] { windows.showGuide(); };
  actions.showSetup = [&windows] { windows.showSetup(); };
  actions.showSettings = [&windows] { windows.showSettings(); };
  actions.addDeveloperItems = [&developer](QMenu& menu) { developer.addDeveloperItems(menu); };
  actions.quit = std::move(quit);
  m_statusItem = std::make_unique<StatusItem>(std::move(source), std::move(actions));
  m_statusItem->install();
}

void TrayPresenter::remove() { m_statusItem.reset(); }

bool TrayPresenter::setLiveStyle(LiveGlowStyle style) {
  if (m_lastLiveStyle == style) return false;
  m_lastLiveStyle = std::move(style);
  return true;
}

void TrayPresenter::updateStatusIcon() {
  if (m_statusItem) m_statusItem->updateStatusIcon();
}

void TrayPresenter::playRequestSound(const NormalizedAgentRequest& request) {
  if (!m_settings.soundsEnabled()) return;
  const AgentSoundEvent event = soundEvent(request);
  if (!m_requestSounds.admit(event, m_clock.monotonicNow())) return;
  playSound(*m_soundPlayer, *m_sounds, m_settings.sound(event));
}

void TrayPresenter::playFinishedSound() {
  if (!m_settings.soundsEnabled()) return;
  playSound(*m_soundPlayer, *m_sounds, m_settings.sound(AgentSoundEvent::finished));
}

}  // namespace zembrol
