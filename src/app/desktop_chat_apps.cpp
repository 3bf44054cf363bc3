/*
 * Connects a chat app watcher to the settings and the agents. The constructor takes the watcher
 * from the environment's factory or builds one over the accessibility trees; start() installs the
 * callbacks and then sets it running. Activity goes to the tracker and on as a signal, questions
 * go to syncQuestions, and answers return through press().
 */
#include "app/desktop_chat_apps.h"

#include <QPointer>

#include "activity/chat_app_watcher.h"
#include "activity/live_activity_tracker.h"
#include "app/required_part.h"
#include "shell/zembrol_settings.h"

namespace zembrol {

DesktopChatApps::DesktopChatApps(Agents agents, const ZembrolSettings& settings,
                                 Environment environment, QObject* parent)
    : QObject(parent),
      m_agents(std::move(agents)),
      m_settings(settings),
      m_env(std::move(environment)) {
  requirePart(m_env.scheduler, "DesktopChatApps::Environment::scheduler");
  requirePart(m_env.clock, "DesktopChatApps::Environment::clock");
  // A supplied watcher needs neither the element trees nor the desktop, so those are not required
  // on this path.
  if (m_env.makeWatcher) {
    m_watcher = m_env.makeWatcher();
    return;
  }
  requirePart(m_env.accessibility, "DesktopChatApps::Environment::accessibility");
  requirePart(m_env.workspace, "DesktopChatApps::Environment::workspace");
  m_watcher = std::make_unique<AccessibilityChatAppWatcher>(*m_env.scheduler, *m_env.clock,
                                                            *m_env.workspace, *m_env.accessibility);
}

DesktopChatApps::~DesktopChatApps() = default;

void DesktopChatApps::start() {
  const QPointer<DesktopChatApps> self(this);
  m_watcher->isEnabled = [self] { return self ? self->m_settings.glowForPlainChats() : false; };
  m_watcher->onActivity = [self](AgentProvider provider, bool active) {
    if (!self) return;
    self->m_agents.activity.setDesktopChatActive(active, provider, self->m_env.clock->now());
    // Checked again, because the tracker's reaction to the call above could have destroyed this
    // object.
    if (self) Q_EMIT self->activityChanged();
  };
  m_watcher->onQuestions = [self](const std::vector<DesktopChatQuestion>& questions) {
    if (self && self->m_agents.syncQuestions) self->m_agents.syncQuestions(questions);
  };
  // Last, so that the first report already finds its callbacks.
  m_watcher->start();
}

void DesktopChatApps::press(const DesktopChatQuestion& question,
                            const DesktopChatQuestion::Option& option,
                            std::function<void(bool)> done) {
  m_watcher->press(question, option, std::move(done));
}

void DesktopChatApps::clearChats() { m_watcher->clear(); }

}  // namespace zembrol
