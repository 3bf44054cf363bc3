#pragma once
// MacOnboardingView: the welcome guide's five steps (welcome, permissions, agents, phone, done)
// under a progress strip and over a navigation bar. Its step, its dialog and the notification
// status it last read live here and nowhere else, so a guide made anew starts afresh. Every
// step is redrawn each second from the agents' connections, the settings, the desktop and the
// paired phones.
//
// Main thread.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/scheduler.h"
#include "remote/remote_devices.h"
#include "windows/setup_environment.h"
#include "windows/setup_model.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace zembrol {

class AgentConnections;
class GuideCardWidget;
class GuideRowWidget;
class PairingCodeBlock;
class RemoteApprovalModel;
class SymbolLabel;
class ZembrolSettings;

class MacOnboardingView : public QWidget {
  Q_OBJECT
 public:
  using Step = GuideStep;
  static constexpr std::chrono::milliseconds kRedrawInterval{1000};
  static constexpr QSize kSize{620, 720};
  // The permissions step's note on a Wayland desktop without XWayland.
  static constexpr std::string_view kPanelsNotPlacedNote =
      "This Wayland session has no XWayland, so Zembrol cannot place its panels: the glow stays "
      "hidden and requests open as ordinary windows. Log in to a session with XWayland to see "
      "them at the top of the screen.";

  // `stopShowingCode`: tells the pairing views to stop showing their code (leaving the phone
  // step, finishing); `onFinish` runs after "Start using Zembrol".
  MacOnboardingView(AgentConnections& agents, ZembrolSettings& settings,
                    RemoteApprovalModel& remote, SetupEnvironment environment, int startPage,
                    std::function<void()> stopShowingCode, std::function<void()> onFinish,
                    QWidget* parent = nullptr);
  ~MacOnboardingView() override;

  Step step() const { return m_step; }
  const std::optional<AgentProvider>& confirming() const { return m_confirming; }

  // Navigation.
  void move(int delta);
  void advance();
  void goBack();
  void finish();
  // The primary button's action, as its key or a click runs it.
  void primaryAction();

  // Reads everything again and redraws the current step.
  void evaluate();
  // Once per view: the start page, the refreshes, then the notification status each second.
  void startGuide();

  // The steps' actions.
  void allowNotifications();
  void requestNotificationAuthorization();
  void setLaunchAtLogin(bool on);
  void disconnect(AgentProvider agent);
  // The phone step's pair buttons: a relay phone, then remote approval on.
  void pairPhone(RemotePlatform platform);
  void openInstallPage(AgentProvider agent);
  // "Connect" in the confirmation.
  void confirmConnect();

  // Its parts.
  QPushButton* backButton() const { return m_back; }
  QPushButton* primaryButton() const { return m_primary; }
  QWidget* stepPage(Step step) const;
  GuideCardWidget* agentCard(AgentProvider agent) const;
  GuideRowWidget* inputMonitoringRow() const { return m_inputMonitoringRow; }
  GuideRowWidget* notificationsRow() const { return m_notificationsRow; }
  GuideRowWidget* loginRow() const { return m_loginRow; }
  QCheckBox* loginSwitch() const { return m_loginSwitch; }
  // The finish step's four lines: symbol and text.
  struct SummaryLineWidgets {
    SymbolLabel* symbol;
    QLabel* text;
  };
  const std::vector<SummaryLineWidgets>& summaryLines() const { return m_summaryLines; }
  QLabel* doneTitle() const { return m_doneTitle; }
  QMessageBox* connectDialog() const { return m_connectDialog; }
  // "Disconnect Claude Code?": the hooks go only once the user confirms.
  QMessageBox* disconnectDialog() const { return m_disconnectDialog; }
  // The phone step's parts; the count is hidden while no phone is paired.
  QPushButton* pairIPhoneButton() const { return m_pairIPhone; }
  QPushButton* pairAndroidButton() const { return m_pairAndroid; }
  QWidget* pairedCount() const { return m_pairedCount; }
  QLabel* pairedCountText() const { return m_pairedCountText; }
  PairingCodeBlock* codeBlock() const { return m_codeBlock; }
  QLabel* phoneNote() const { return m_phoneNote; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void build();
  QWidget* buildWelcome();
  QWidget* buildPermissions();
  QWidget* buildAgents();
  QWidget* buildPhone();
  QWidget* buildDone();
  void act(AgentProvider agent, SetupAction action);
  void askToConnect(AgentProvider agent);
  void pollNotificationStatus();
  void keyPressed(GuideKey key);

  AgentConnections& m_agents;
  ZembrolSettings& m_settings;
  RemoteApprovalModel& m_remote;
  SetupEnvironment m_environment;
  int m_startPage;
  std::function<void()> m_stopShowingCode;
  std::function<void()> m_onFinish;
  PageTicker m_ticker;

  Step m_step = Step::welcome;
  std::optional<AgentProvider> m_confirming;
  NotificationStatus m_notificationStatus = NotificationStatus::notDetermined;
  std::optional<std::string> m_launchAtLoginError;
  bool m_didStart = false;

  QWidget* m_progress = nullptr;
  QStackedWidget* m_pages = nullptr;
  std::vector<QWidget*> m_stepPages;
  QPushButton* m_back = nullptr;
  QPushButton* m_primary = nullptr;
  GuideRowWidget* m_inputMonitoringRow = nullptr;
  GuideRowWidget* m_notificationsRow = nullptr;
  GuideRowWidget* m_loginRow = nullptr;
  QCheckBox* m_loginSwitch = nullptr;
  GuideCardWidget* m_claude = nullptr;
  GuideCardWidget* m_codex = nullptr;
  GuideCardWidget* m_openCode = nullptr;
  QLabel* m_doneTitle = nullptr;
  bool m_notificationServiceMissing = false;
  std::vector<SummaryLineWidgets> m_summaryLines;
  QPushButton* m_pairIPhone = nullptr;
  QPushButton* m_pairAndroid = nullptr;
  QWidget* m_pairedCount = nullptr;
  QLabel* m_pairedCountText = nullptr;
  PairingCodeBlock* m_codeBlock = nullptr;
  QLabel* m_phoneNote = nullptr;
  QPointer<QMessageBox> m_connectDialog;
  QPointer<QMessageBox> m_disconnectDialog;
};

}  // namespace zembrol
