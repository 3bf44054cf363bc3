#include "app/setup_support.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

#include "app/required_part.h"
#include "hud/input_monitoring_access.h"
#include "model/app_paths.h"
#include "model/log.h"
#include "model/workspace.h"
#include "model/user_defaults.h"
#include "platform/autostart_login_item.h"
#include "platform/display_platform.h"
#include "platform/freedesktop_notifications.h"
#include "shell/zembrol_settings.h"

namespace zembrol {

namespace {

// A help page by file name: beside the program in a build, else where it is installed; empty
// when neither has it.
QString helpPage(const QString& name) {
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate : {dir + "/help/" + name, dir + "/../share/zembrol/help/" + name}) {
    if (QFileInfo::exists(candidate)) return QFileInfo(candidate).absoluteFilePath();
  }
  return {};
}

void showInputGroupNote() {
  auto* note = new QMessageBox(
      QMessageBox::Information, QObject::tr("Allow Zembrol to see touchpad swipes"),
      QObject::tr(
          "Zembrol reads touchpad swipes from the input devices, which members of the "
          "group \"input\" can read. Add yourself with\n\n    sudo usermod -aG input $USER\n\n"
          "then log out and in again, and restart Zembrol."));
  note->setAttribute(Qt::WA_DeleteOnClose);
  note->show();
}

// Which file, where the old one went, and that the defaults are in use.
std::string unreadableSettingsText(const UserDefaults::UnreadableFile& file) {
  if (file.memoryOnly) {
    return "Zembrol could not read its settings file " + file.path +
           " and uses its default settings until it quits. The file was left as it is, and "
           "changes to the settings are not saved.";
  }
  std::string text =
      "Zembrol could not read its settings file " + file.path + " and uses its default settings.";
  if (!file.leftOut.empty()) {
    // Its settings were read all the same; only these did not fit.
    text = "Zembrol's settings file " + file.path + " was too large to read. Its settings are " +
           "kept, except these, which were too large: ";
    for (std::size_t i = 0; i < file.leftOut.size() && i < 5; ++i) {
      text += (i ? ", " : "") + file.leftOut[i].substr(0, 80);
    }
    if (file.leftOut.size() > 5)
      text += " and " + std::to_string(file.leftOut.size() - 5) + " more";
    text += ".";
  }
  if (file.keptAs) text += " The old file was kept as " + *file.keptAs + ".";
  return text;
}

// Our page in the user's browser: through the workspace where there is one, so that the
// browser gets the environment Zembrol was given.
void openHelpPage(Workspace* workspace, const QString& page) {
  if (workspace) {
    workspace->openApplication(QUrl::fromLocalFile(page).toString().toStdString());
  } else {
    QDesktopServices::openUrl(QUrl::fromLocalFile(page));
  }
}

// The desktop's own notification settings where it has such a pane, else our page on them.
void openNotificationSettings(Workspace* workspace) {
  if (workspace) {
    for (const char* pane : {"gnome-notifications-panel", "kcm_notifications"}) {
      if (const auto entry = workspace->applicationURL(pane)) {
        workspace->openApplication(*entry);
        return;
      }
    }
  }
  const QString page = helpPage("notifications.html");
  if (page.isEmpty()) {
    logWarning("setup", "zembrol.setup notifications help page missing");
    return;
  }
  openHelpPage(workspace, page);
}

// Seconds since 1970 of the last hook event of Claude Code or Codex, as a number.
std::string hookEventKey(AgentProvider agent) {
  return agent == AgentProvider::codex ? "setup.lastHookEvent.codex"
                                       : "setup.lastHookEvent.claudeCode";
}

}  // namespace

SetupSupport::SetupSupport(HookEventSource lastHookEventDate, ZembrolSettings& settings,
                           Environment environment, QObject* parent)
    : QObject(parent),
      m_lastHookEventDate(std::move(lastHookEventDate)),
      m_settings(settings),
      m_env(std::move(environment)) {
  requirePart(m_env.scheduler, "SetupSupport::Environment::scheduler");
  requirePart(m_env.clock, "SetupSupport::Environment::clock");
  requirePart(m_env.defaults, "SetupSupport::Environment::defaults");
  requirePart(bool(m_env.listenEventPreflight), "SetupSupport::Environment::listenEventPreflight");
  m_inputMonitoring = std::make_unique<InputMonitoringAccess>(
      defaults(),
      InputMonitoringAccess::Services{
          m_env.listenEventPreflight, showInputGroupNote, [workspace = m_env.workspace] {
            const QString page = helpPage("input-monitoring.html");
            if (page.isEmpty()) {
              logWarning("inputMonitoring", "zembrol.inputMonitoring help page missing");
              return;
            }
            openHelpPage(workspace, page);
          }});
}

SetupSupport::~SetupSupport() = default;

UserDefaults& SetupSupport::defaults() { return *m_env.defaults; }

SetupEnvironment SetupSupport::environment() {
  if (!m_loginItem) {
    m_loginItem = std::make_unique<AutostartLoginItem>(
        applicationConfigDirectory(), QCoreApplication::applicationFilePath().toStdString());
  }
  if (!m_notificationAuthorization) {
    m_notificationAuthorization = std::make_unique<BusNotificationAuthorization>(
        std::make_shared<FreedesktopNotifications>());
  }
  SetupEnvironment environment;
  environment.scheduler = m_env.scheduler;
  environment.clock = m_env.clock;
  environment.workspace = m_env.workspace;
  environment.inputMonitoring = m_inputMonitoring.get();
  environment.loginItem = m_loginItem.get();
  environment.notifications = m_notificationAuthorization.get();
  environment.detection = m_env.detection;
  // Not from inside the button's click: the windows go with the old instance.
  environment.relaunch = [self = QPointer(this)] {
    if (!self) return;
    self->m_env.scheduler->post([self] {
      if (self) Q_EMIT self->relaunchRequested();
    });
  };
  environment.lastHookEvent = [self = QPointer(this)](AgentProvider agent) -> std::optional<Date> {
    if (!self) return std::nullopt;
    return self->lastHookEvent(agent);
  };
  environment.openNotificationSettings = [workspace = m_env.workspace] {
    openNotificationSettings(workspace);
  };
  environment.settingsNotice = [self = QPointer(this)] {
    return self ? self->m_guideSettingsNotice : std::string();
  };
  environment.panelsCanBePlaced = panelsCanBePlaced();
  return environment;
}

void SetupSupport::showFirstRunGuide() {
  // Asked on every launch, first: it answers yes at most once.
  const bool remind = m_inputMonitoring->shouldShowReminder();
  if (!m_settings.setupCompleted()) {
    m_settings.setSetupCompleted(true);
    m_launchGuidePage = 0;
  } else if (remind) {
    m_launchGuidePage = 1;  // the permissions page
  } else {
    return;
  }
  // Opens the guide without touching the activation policy: the application stays an
  // accessory until a later policy update.
  m_env.scheduler->scheduleAfter(kFirstRunGuideDelay, [self = QPointer(this)] {
    if (self) Q_EMIT self->guideRequested(self->m_launchGuidePage.value_or(0));
  });
}

void SetupSupport::tellUnreadableSettings() {
  const auto unreadable = defaults().setAsideUnreadableFile();
  if (!unreadable) return;
  const std::string body = unreadableSettingsText(*unreadable);
  m_settingsNotice = std::make_unique<FreedesktopNotifications>();
  m_settingsNotice->post({"Zembrol\u2019s settings could not be read", body, "settings", false},
                         [self = QPointer(this), body](bool posted) {
                           if (!self || posted) return;
                           self->m_guideSettingsNotice = body;
                           Q_EMIT self->guideRequested(0);
                         });
}

std::optional<Date> SetupSupport::lastHookEvent(AgentProvider agent) {
  std::optional<Date> latest = m_lastHookEventDate(agent);
  const double stored = defaults().doubleForKey(hookEventKey(agent));
  if (stored > 0) {
    const Date remembered(
        std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(stored)));
    if (!latest || remembered > *latest) latest = remembered;
  }
  return latest;
}

void SetupSupport::rememberHookEvents() {
  for (const AgentProvider agent : {AgentProvider::claudeCode, AgentProvider::codex}) {
    const auto heard = m_lastHookEventDate(agent);
    if (!heard) continue;
    const double seconds = std::chrono::duration<double>(heard->time_since_epoch()).count();
    // A minute's precision is all the setup page shows, and it spares the file a write per event.
    if (seconds - defaults().doubleForKey(hookEventKey(agent)) < 60) continue;
    defaults().setDouble(hookEventKey(agent), seconds);
  }
}

void SetupSupport::noteAccessAtLaunch() { m_inputMonitoring->grantedAtLaunch(); }

}  // namespace zembrol
