#pragma once
// AgentSetupView: the "Connect your agents" page. One scrolling column of cards (permissions,
// Claude Code, Codex, OpenCode, options) and a footer with the connection check. The page keeps
// nothing of its own beyond its dialogs and the last check; every card is drawn from what the
// agents' connections, the settings and the desktop say now, read again every 2 s while the
// page is shown.
// The setup window shows it with "Done"; the settings' Integrations tab without.
//
// Main thread.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "model/scheduler.h"
#include "windows/setup_environment.h"
#include "windows/setup_model.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace zembrol {

class AgentConnections;
class SetupCardWidget;
class SymbolLabel;
class ZembrolSettings;

class AgentSetupView : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kTickInterval{2000};
  static constexpr std::chrono::seconds kCodexReadinessRetry{10};

  // `onDone` none: no "Done" button, and Return does nothing.
  AgentSetupView(AgentConnections& agents, ZembrolSettings& settings, SetupEnvironment environment,
                 std::function<void()> openDiagnostics, std::function<void()> onDone,
                 QWidget* parent = nullptr);
  ~AgentSetupView() override;

  // Reads everything again and redraws; what each tick does.
  void evaluate();

  // The page's actions.
  void checkConnection();
  void setLaunchAtLogin(bool on);
  void openInstallPage(AgentProvider agent);
  void done();

  // View state.
  const std::optional<AgentProvider>& confirming() const { return m_confirming; }
  bool confirmingLimits() const { return m_confirmingLimits; }
  bool testing() const { return m_testing; }

  // Its parts, for the windows that host it and for tests.
  SetupCardWidget* permissionsCard() const { return m_permissions; }
  SetupCardWidget* agentCard(AgentProvider agent) const;
  QCheckBox* observeSwitch() const { return m_observeSwitch; }
  QCheckBox* loginSwitch() const { return m_loginSwitch; }
  QLabel* loginCaption() const { return m_loginCaption; }
  QPushButton* checkButton() const { return m_checkButton; }
  QPushButton* diagnosticsButton() const { return m_diagnosticsButton; }
  QPushButton* doneButton() const { return m_doneButton; }  // none in the settings tab
  QWidget* resultLine() const { return m_resultLine; }
  SymbolLabel* resultSymbol() const { return m_resultSymbol; }
  QLabel* resultLabel() const { return m_resultLabel; }
  QLabel* actionMessage() const { return m_actionMessage; }
  // The open confirmation, if any.
  QMessageBox* connectDialog() const { return m_connectDialog; }
  QMessageBox* limitsDialog() const { return m_limitsDialog; }
  // "Disconnect Claude Code?": the hooks go only once the user confirms.
  QMessageBox* disconnectDialog() const { return m_disconnectDialog; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void build();
  QWidget* buildOptions();
  QWidget* buildFooter();
  void act(AgentProvider agent, SetupAction action);
  void askToConnect(AgentProvider agent);
  void askForLimits();
  void askToDisconnect(AgentProvider agent);
  void drawFooter();

  AgentConnections& m_agents;
  ZembrolSettings& m_settings;
  SetupEnvironment m_environment;
  std::function<void()> m_openDiagnostics;
  std::function<void()> m_onDone;
  PageTicker m_ticker;

  std::optional<AgentProvider> m_confirming;
  bool m_confirmingLimits = false;
  std::optional<std::pair<bool, std::string>> m_testResult;
  bool m_testing = false;
  // When the Codex sign-in was last read because the page found Codex where the read did not.
  std::optional<Date> m_codexReadinessAskedAt;
  std::optional<std::string> m_launchAtLoginError;

  SetupCardWidget* m_permissions = nullptr;
  SetupCardWidget* m_claude = nullptr;
  SetupCardWidget* m_codex = nullptr;
  SetupCardWidget* m_openCode = nullptr;
  QCheckBox* m_observeSwitch = nullptr;
  QCheckBox* m_loginSwitch = nullptr;
  QLabel* m_loginCaption = nullptr;
  QPushButton* m_checkButton = nullptr;
  QPushButton* m_diagnosticsButton = nullptr;
  QPushButton* m_doneButton = nullptr;
  QWidget* m_resultLine = nullptr;
  SymbolLabel* m_resultSymbol = nullptr;
  QLabel* m_resultLabel = nullptr;
  QLabel* m_actionMessage = nullptr;
  QPointer<QMessageBox> m_connectDialog;
  QPointer<QMessageBox> m_limitsDialog;
  QPointer<QMessageBox> m_disconnectDialog;
};

}  // namespace zembrol
