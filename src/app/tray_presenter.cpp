/*
 * Shows the state of the agents in the tray and turns their events into banners and sounds.
 * install() hands the status item a set of callbacks that read the stores, settings and hooks each
 * time they are called, so the item keeps no copy of that state, and its menu actions come back as
 * signals of the presenter. A new glow style is stored first and the icon told afterwards, since
 * the icon reads the stored one through its source. Sounds pass the settings' switch before
 * anything else is asked.
 */
#include "app/tray_presenter.h"

#include <QColor>
#include <QCoreApplication>

#include <set>

#include "activity/completion_notifier.h"
#include "app/required_part.h"
#include "app/sound_player.h"
#include "approval/panel_style.h"
#include "model/agent_request_store.h"
#include "platform/freedesktop_notifications.h"
#include "shell/sound_player.h"
#include "shell/zembrol_settings.h"

namespace zembrol {

namespace {

// An empty answer from Qt stays an empty path.
std::filesystem::path programDirectory() {
  const QString path = QCoreApplication::applicationDirPath();
  return path.isEmpty() ? std::filesystem::path() : std::filesystem::path(path.toStdString());
}

}  // namespace

std::unique_ptr<CompletionNotifier> makeDesktopCompletionNotifier() {
  // The posting callback shares ownership, because a std::function must be copyable: the
  // notification client lives as long as the last copy of the callback.
  auto notifications = std::make_shared<FreedesktopNotifications>();
  return std::make_unique<CompletionNotifier>(
      [notifications](const CompletionNotifier::Banner& banner) {
        notifications->post({banner.title, banner.body, banner.threadIdentifier, banner.sound});
      });
}

TrayPresenter::TrayPresenter(Agents agents, const ZembrolSettings& settings,
                             Environment environment, Hooks hooks, QObject* parent)
    : QObject(parent),
      m_agents(agents),
      m_settings(settings),
      m_hooks(std::move(hooks)),
      m_clock((requirePart(environment.clock, "TrayPresenter::Environment::clock"),
               *environment.clock)),
      m_traceStep(std::move(environment.traceStep)),
      m_showStatusItem(environment.showStatusItem) {
  // The clock is checked earlier, in the initialiser list, because the reference member has to be
  // bound there. These two can wait for the body, but must pass before the factory is called and
  // the player is moved.
  requirePart(bool(environment.soundPlayer), "TrayPresenter::Environment::soundPlayer");
  requirePart(bool(environment.makeCompletionNotifier),
              "TrayPresenter::Environment::makeCompletionNotifier");
  m_completionNotifier = environment.makeCompletionNotifier();
  // The notifier reads the settings at every finished turn; a copy of these readers that
  // outlives the presenter answers the notifier's own defaults.
  const std::weak_ptr<bool> alive = m_alive;
  // Expiry is tested before m_settings is touched, here and in the next two readers. After the
  // presenter is gone they answer false, 30 seconds and true.
  m_completionNotifier->isEnabled = [this, alive] {
    return !alive.expired() && m_settings.completionNotifications();
  };
  m_completionNotifier->minimumDuration = [this, alive] {
    return alive.expired() ? 30.0 : m_settings.completionMinimumSeconds();
  };
  m_completionNotifier->soundEnabled = [this, alive] {
    return alive.expired() || m_settings.completionSound();
  };
  m_soundPlayer = std::move(environment.soundPlayer);
  // A folder given by the environment wins; an empty one falls back to the folder found from the
  // program's own directory.
  m_sounds = std::make_unique<SoundLibrary>(environment.soundFolder.empty()
                                                ? applicationSoundFolder(programDirectory())
                                                : environment.soundFolder);
}

TrayPresenter::~TrayPresenter() = default;

void TrayPresenter::turnFinished(const LiveActivityTracker::TurnSummary& summary) {
  m_completionNotifier->notify(summary);
  playFinishedSound();
}

void TrayPresenter::install() {
  // m_statusItem stays null then, which updateStatusIcon() tolerates.
  if (!m_showStatusItem) return;
  StatusItem::Source source;
  source.liveStyle = [this] { return m_lastLiveStyle; };
  source.sessions = [this](Date now) {
    std::vector<LiveActivityTracker::SessionSnapshot> none;
    if (m_hooks.previewActive && m_hooks.previewActive()) return none;
    // A set, so a session with several waiting requests counts once: three requests from two
    // sessions give two ids.
    std::set<std::string> pending;
    for (const NormalizedAgentRequest* request : liveActionableRequests(m_agents.store)) {
      pending.insert(request->sessionID);
    }
    return m_agents.activity.sessions(now, pending);
  };
  source.visibility = [this] {
    return m_hooks.visibility ? m_hooks.visibility() : HudVisibilityPolicy{};
  };
  source.requestWaiting = [this] { return !liveActionableRequests(m_agents.store).empty(); };
  source.clock = &m_clock;
  source.primaryColor = [this](AgentProvider provider) {
    return toQColor(m_settings.primaryColor(provider));
  };
  // The item goes with the presenter: its rows may reach the presenter directly.
  StatusItem::Actions actions;
  actions.toggleHUD = [this] { Q_EMIT hudToggleRequested(); };
  actions.answerRequest = [this] { Q_EMIT answerRequested(); };
  actions.showOnboarding = [this] { Q_EMIT guideRequested(0); };
  actions.showSetup = [this] { Q_EMIT setupRequested(); };
  actions.showSettings = [this] { Q_EMIT settingsRequested(); };
  actions.addDeveloperItems = [this](QMenu& menu) { Q_EMIT developerItemsWanted(menu); };
  actions.quit = [this] { Q_EMIT quitRequested(); };
  m_statusItem = std::make_unique<StatusItem>(std::move(source), std::move(actions));
  m_statusItem->install();
}

void TrayPresenter::remove() { m_statusItem.reset(); }

bool TrayPresenter::setLiveStyle(LiveGlowStyle style) {
  // The first style is always new, since an empty optional equals no style.
  if (m_lastLiveStyle == style) return false;
  m_lastLiveStyle = std::move(style);
  return true;
}

void TrayPresenter::updateStatusIcon() {
  if (m_statusItem) m_statusItem->updateStatusIcon();
}

void TrayPresenter::followLiveGlow(const LiveGlowStyle& style) {
  if (!setLiveStyle(style)) return;
  if (m_traceStep) m_traceStep("refreshGlow.updateStatusIcon");
  updateStatusIcon();
}

void TrayPresenter::playRequestSound(const NormalizedAgentRequest& request) {
  // Tested before the gate, so a muted request never reaches it.
  if (!m_settings.soundsEnabled()) return;
  const AgentSoundEvent event = soundEvent(request);
  if (!m_requestSounds.admit(event, m_clock.monotonicNow())) return;
  playSound(*m_soundPlayer, *m_sounds, m_settings.sound(event));
}

void TrayPresenter::playFinishedSound() {
  // No gate here: a finished turn sounds even right after a request did.
  if (!m_settings.soundsEnabled()) return;
  playSound(*m_soundPlayer, *m_sounds, m_settings.sound(AgentSoundEvent::finished));
}

}  // namespace zembrol
