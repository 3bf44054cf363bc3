/*
 * Builds the page's widgets once, then keeps redrawing them from the agents' connections, the
 * settings and the environment. evaluate() is the hub: the constructor, settings changes, ticks
 * while shown and finished actions lead to it, and it feeds fresh input to the cards and ends in
 * drawFooter(). A card's button comes back through act(), which either opens a confirmation whose
 * answer does the work or runs the action directly. The connection check answers through a
 * callback and redraws just the footer. build() must run before the first evaluate(), which relies
 * on the widgets being there.
 */
#include "windows/agent_setup_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "shell/zembrol_settings.h"
#include "hud/input_monitoring_access.h"
#include "integration/agent_connections.h"
#include "model/clock.h"
#include "platform/autostart_login_item.h"
#include "windows/setup_widgets.h"
#include "windows/setup_wording.h"

namespace zembrol {

namespace {

using setupwording::text;

// A switch with a title and a footnote under it, the switch at the trailing edge.
QCheckBox* switchRow(QVBoxLayout* into, QWidget* parent, std::string_view title, QLabel** caption) {
  auto* row = new QHBoxLayout;
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* heading = new QLabel(qtext(title), parent);
  heading->setWordWrap(true);
  *caption = new QLabel(parent);
  (*caption)->setWordWrap(true);
  (*caption)->setTextFormat(Qt::PlainText);
  (*caption)->setFont(scaledFont(*parent, -1));
  texts->addWidget(heading);
  texts->addWidget(*caption);
  // Stretch 1 gives the texts all spare width, which is what pushes the switch to the trailing
  // edge.
  row->addLayout(texts, 1);
  // The box carries no text of its own, so a screen reader gets the title as its name.
  auto* toggle = new QCheckBox(parent);
  toggle->setAccessibleName(qtext(title));
  row->addWidget(toggle, 0, Qt::AlignTop);
  into->addLayout(row);
  // Returned unconnected and unchecked: the caller wires the click, and evaluate() sets the state.
  return toggle;
}

}  // namespace

// Both references are kept, so the connections and the settings must outlive the page. m_ticker is
// built from m_environment's scheduler, which works because the class declares m_environment
// first; members initialize in declaration order, not in the order of this list.
AgentSetupView::AgentSetupView(AgentConnections& agents, ZembrolSettings& settings,
                               SetupEnvironment environment, std::function<void()> openDiagnostics,
                               std::function<void()> onDone, QWidget* parent)
    : QWidget(parent),
      m_agents(agents),
      m_settings(settings),
      m_environment(std::move(environment)),
      m_openDiagnostics(std::move(openDiagnostics)),
      m_onDone(std::move(onDone)),
      m_ticker(*m_environment.scheduler, kTickInterval) {
  setObjectName(QStringLiteral("agentSetupView"));
  build();
  // Bound to the settings: a switch flipped elsewhere redraws the page at once.
  connect(&m_settings, &ZembrolSettings::changed, this, [this] { evaluate(); });
  evaluate();
}

AgentSetupView::~AgentSetupView() = default;

void AgentSetupView::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  const ScrollingColumn scrolling = makeScrollingColumn(this, {20, 20, 20, 20});
  // A bar that is there from the start keeps the column's width, and so its line breaks, steady
  // when a card grows past the visible height.
  scrolling.scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  outer->addWidget(scrolling.scroll);
  QWidget* page = scrolling.page;
  QVBoxLayout* column = scrolling.column;

  auto* header = new QVBoxLayout;
  header->setSpacing(6);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(12);
  auto* icon = new QLabel(page);
  icon->setObjectName(QStringLiteral("applicationIcon"));
  icon->setFixedSize(52, 52);
  // The ratio asks for a sharp pixmap: 52 points on a 2x screen means up to 104 pixels a side,
  // still laid out as 52.
  icon->setPixmap(QApplication::windowIcon().pixmap(QSize(52, 52), devicePixelRatioF()));
  titleRow->addWidget(icon);
  auto* title = new QLabel(qtext("Connect your agents"), page);
  title->setFont(scaledFont(*this, 8, QFont::DemiBold));
  titleRow->addWidget(title, 1);
  header->addLayout(titleRow);
  auto* intro = new QLabel(
      qtext("Zembrol shows what Claude Code, Codex and OpenCode are doing around the notch and "
            "lets you answer their questions without switching windows. Connecting takes about "
            "a minute and changes nothing else on your Mac."),
      page);
  intro->setWordWrap(true);
  setTextColor(*intro, setupcolors::secondary(*this));
  header->addWidget(intro);
  column->addLayout(header);

  // Ties a provider to a card's callback, so the card reports just the action. The inner lambda
  // copies the provider and the page pointer, and therefore stays valid after build() returns.
  const auto actor = [this](AgentProvider agent) {
    return [this, agent](SetupAction action) { act(agent, action); };
  };
  // This card belongs to no agent. It passes chatGPT, the provider for which agentCard() has no
  // card, to fill the argument that act() expects.
  m_permissions =
      new SetupCardWidget(qtext("Switching desktops"), actor(AgentProvider::chatGPT), page);
  m_permissions->setHeaderSymbol(InspectorSymbol::handDraw);
  column->addWidget(m_permissions);
  // Captures locals by reference, so it may be used only inside build(). The order of its calls
  // below is the order of the cards on screen.
  const auto agentCardFor = [&](AgentProvider agent) {
    auto* card = new SetupCardWidget(
        QString::fromUtf8(displayName(agent).data(), static_cast<int>(displayName(agent).size())),
        actor(agent), page);
    card->setDot(setupcolors::agent(m_settings.primaryColor(agent)));
    column->addWidget(card);
    return card;
  };
  m_claude = agentCardFor(AgentProvider::claudeCode);
  m_codex = agentCardFor(AgentProvider::codex);
  m_openCode = agentCardFor(AgentProvider::openCode);
  column->addWidget(buildOptions());
  column->addWidget(buildFooter());
  column->addStretch(1);

  // Colours have a signal of their own, and evaluate() sets no dots itself; this connection
  // carries a later colour change to the three agent cards.
  connect(&m_settings, &ZembrolSettings::agentColorsChanged, this, [this] {
    m_claude->setDot(setupcolors::agent(m_settings.primaryColor(AgentProvider::claudeCode)));
    m_codex->setDot(setupcolors::agent(m_settings.primaryColor(AgentProvider::codex)));
    m_openCode->setDot(setupcolors::agent(m_settings.primaryColor(AgentProvider::openCode)));
  });

  if (m_onDone) {
    // Qt tells the main Return key from the keypad's Enter, so each needs its own shortcut.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
      auto* shortcut = new QShortcut(QKeySequence(key), this);
      shortcut->setContext(Qt::WindowShortcut);
      connect(shortcut, &QShortcut::activated, this, [this] { done(); });
    }
  }
}

QWidget* AgentSetupView::buildOptions() {
  auto* card = new SetupCardFrame(14, 10, this);
  auto* heading = new QLabel(qtext("Options"), card);
  heading->setFont(scaledFont(*this, 1, QFont::DemiBold));
  card->rows()->addWidget(heading);
  QLabel* observeCaption = nullptr;
  m_observeSwitch =
      switchRow(card->rows(), card, "Also watch sessions without hooks", &observeCaption);
  observeCaption->setText(
      qtext("Read-only. Lights the glow for any running Claude Code or Codex session and shows "
            "questions that Codex Desktop asks. Nothing is stored or sent anywhere."));
  setTextColor(*observeCaption, setupcolors::secondary(*this));
  // clicked fires for the user's clicks but not for setChecked(), so evaluate() can set the switch
  // without writing the setting back. The login switch below depends on the same difference.
  connect(m_observeSwitch, &QCheckBox::clicked, this,
          [this](bool on) { m_settings.setObserveCodexSessions(on); });
  // This caption is kept in a member, unlike the one above, because evaluate() rewrites it with
  // the outcome of the last change.
  m_loginSwitch = switchRow(card->rows(), card, "Open Zembrol at login", &m_loginCaption);
  connect(m_loginSwitch, &QCheckBox::clicked, this, [this](bool on) { setLaunchAtLogin(on); });
  return card;
}

QWidget* AgentSetupView::buildFooter() {
  auto* footer = new QWidget(this);
  auto* column = new QVBoxLayout(footer);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* buttons = new QHBoxLayout;
  m_checkButton = new QPushButton(footer);
  // In a dialog an auto-default button takes Return once it has focus. Turning that off here and
  // on the diagnostics button leaves Return to "Done".
  m_checkButton->setAutoDefault(false);
  connect(m_checkButton, &QPushButton::clicked, this, [this] { checkConnection(); });
  buttons->addWidget(m_checkButton);
  // Named for what it opens (the swipe debugger), apart from the connection check beside it.
  m_diagnosticsButton = new QPushButton(qtext("Gesture Diagnostics"), footer);
  m_diagnosticsButton->setAutoDefault(false);
  connect(m_diagnosticsButton, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function throws, so a host that passes no callback gets a button that
    // does nothing.
    if (m_openDiagnostics) m_openDiagnostics();
  });
  buttons->addWidget(m_diagnosticsButton);
  buttons->addStretch(1);
  // Without onDone, m_doneButton stays null, and users of doneButton() have to allow for that.
  if (m_onDone) {
    m_doneButton = new QPushButton(qtext("Done"), footer);
    m_doneButton->setDefault(true);
    connect(m_doneButton, &QPushButton::clicked, this, [this] { done(); });
    buttons->addWidget(m_doneButton);
  }
  column->addLayout(buttons);

  // Symbol and text share one container, so a single setVisible() in drawFooter() shows or hides
  // both. It starts hidden, as no check has run yet.
  m_resultLine = new QWidget(footer);
  auto* result = new QHBoxLayout(m_resultLine);
  result->setContentsMargins(0, 0, 0, 0);
  result->setSpacing(6);
  m_resultSymbol = new SymbolLabel(14, m_resultLine);
  result->addWidget(m_resultSymbol, 0, Qt::AlignTop);
  m_resultLabel = new QLabel(m_resultLine);
  m_resultLabel->setWordWrap(true);
  // The text comes from outside the page. Plain text shows a "<" in it literally instead of
  // reading it as markup.
  m_resultLabel->setTextFormat(Qt::PlainText);
  m_resultLabel->setFont(scaledFont(*this, -1));
  result->addWidget(m_resultLabel, 1);
  m_resultLine->hide();
  column->addWidget(m_resultLine);

  m_actionMessage = new QLabel(footer);
  m_actionMessage->setWordWrap(true);
  m_actionMessage->setTextFormat(Qt::PlainText);
  m_actionMessage->setFont(scaledFont(*this, -1));
  m_actionMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
  setTextColor(*m_actionMessage, setupcolors::secondary(*this));
  column->addWidget(m_actionMessage);
  return footer;
}

// Null for chatGPT and for a value outside the enum, so a caller with an arbitrary provider must
// test the result. evaluate() passes just Claude Code and Codex, which both have a card.
SetupCardWidget* AgentSetupView::agentCard(AgentProvider agent) const {
  switch (agent) {
    case AgentProvider::claudeCode:
      return m_claude;
    case AgentProvider::codex:
      return m_codex;
    case AgentProvider::openCode:
      return m_openCode;
    case AgentProvider::chatGPT:
      return nullptr;
  }
  return nullptr;
}

void AgentSetupView::evaluate() {
  // One reading of the clock serves all the cards, so ages shown side by side are measured from
  // the same moment.
  const Date now = m_environment.clock->now();
  // The clock, the input monitoring access and the login item are dereferenced directly; the
  // environment must supply all three. The detection functions, by contrast, may be empty.
  InputMonitoringAccess& access = *m_environment.inputMonitoring;
  m_permissions->apply(permissionsSetupCard({access.granted(), access.grantedAtLaunch()}));

  // These two share one input type and one card function. OpenCode is drawn separately below, from
  // its permission rules and the observe setting instead of hooks.
  for (const AgentProvider agent : {AgentProvider::claudeCode, AgentProvider::codex}) {
    AgentCardInput input;
    input.agent = agent;
    const auto& installed = agent == AgentProvider::claudeCode ? m_environment.detection.claudeCode
                                                               : m_environment.detection.codex;
    // An empty detection function counts as not installed.
    input.installed = installed && installed();
    input.hooksInstalled = m_agents.hooksInstalled(agent);
    input.lastEvent = lastHookEvent(m_environment, m_agents, agent);
    input.lastActivity = m_agents.lastActivityDate(agent);
    input.now = now;
    input.limitsShared =
        agent == AgentProvider::claudeCode && m_agents.claudeLimitsStatusLineInstalled();
    input.claudeStatus = m_agents.claudeStatus();
    input.codexReadiness = m_agents.codexReadiness();
    // Asks again only while Codex is found but its readiness still says notInstalled, and at most
    // every 10 s. With a tick each 2 s, a read at second 100 is followed by ticks at 102 to 108
    // that skip it, and the one at 110 asks again.
    if (agent == AgentProvider::codex && input.installed &&
        input.codexReadiness.kind() == CodexReadiness::Kind::notInstalled &&
        (!m_codexReadinessAskedAt || now - *m_codexReadinessAskedAt >= kCodexReadinessRetry)) {
      // The sign-in was read before Codex was found (its login shell's PATH comes later):
      // read it again, now and then, until it answers.
      m_codexReadinessAskedAt = now;
      // The time is stamped before this call, so an evaluate() that ran from inside it would find
      // the wait just begun and not ask again.
      m_agents.refreshCodexReadiness();
      // Copied anew, so an answer that is ready at once shows in this redraw. A later one shows at
      // the next evaluate().
      input.codexReadiness = m_agents.codexReadiness();
    }
    agentCard(agent)->apply(agentSetupCard(input));
  }

  OpenCodeCardInput openCode;
  openCode.installed = m_environment.detection.openCode && m_environment.detection.openCode();
  openCode.observing = m_settings.observeCodexSessions();
  openCode.rulesEnabled = m_agents.openCodePermissionRulesEnabled();
  openCode.lastActivity = m_agents.lastActivityDate(AgentProvider::openCode);
  openCode.now = now;
  openCode.requestListTooLong = m_agents.openCodeRequestListTooLong();
  m_openCode->apply(openCodeSetupCard(openCode));

  m_observeSwitch->setChecked(m_settings.observeCodexSessions());
  // The switch always shows the login item as it is, so a failed change springs back.
  m_loginSwitch->setChecked(m_environment.loginItem->enabled());
  // The stored error outlives this redraw: the caption stays orange through later ticks until
  // setLaunchAtLogin() replaces the error or clears it.
  m_loginCaption->setText(QString::fromStdString(launchAtLoginCaption(m_launchAtLoginError)));
  setTextColor(*m_loginCaption,
               m_launchAtLoginError ? setupcolors::orange() : setupcolors::secondary(*this));
  drawFooter();
}

// Kept apart from evaluate() so that the start and end of a connection check can redraw the footer
// without reading the agents' state and the login item again.
void AgentSetupView::drawFooter() {
  m_checkButton->setText(m_testing ? qtext("Checking…") : qtext("Check connection"));
  m_checkButton->setEnabled(!m_testing);
  // Depends on there being a result, not on m_testing: during a second check the first one's
  // outcome stays visible next to "Checking…".
  m_resultLine->setVisible(m_testResult.has_value());
  if (m_testResult) {
    const QColor color = m_testResult->first ? setupcolors::green() : setupcolors::orange();
    m_resultSymbol->setSymbol(m_testResult->first ? InspectorSymbol::checkmarkCircleFill
                                                  : InspectorSymbol::exclamationmarkTriangleFill,
                              color);
    m_resultLabel->setText(QString::fromStdString(m_testResult->second));
    setTextColor(*m_resultLabel, color);
  }
  const std::string& message = m_agents.lastActionMessage();
  m_actionMessage->setVisible(!message.empty());
  m_actionMessage->setText(QString::fromStdString(message));
}

// The two limits and connection questions return as soon as their dialog is open, so the
// evaluate() below draws the state before the answer; the dialog's callback evaluates again
// afterwards.
void AgentSetupView::act(AgentProvider agent, SetupAction action) {
  switch (action) {
    case SetupAction::confirmConnect:
      askToConnect(agent);
      break;
    case SetupAction::disconnect:
      askToDisconnect(agent);
      break;
    case SetupAction::confirmLimits:
      askForLimits();
      break;
    case SetupAction::disableLimits:
      m_agents.disableClaudeLimits();
      break;
    case SetupAction::allowNotifications:
      break;  // not on this page
    default:
      // False means stop at once: no member may be touched after it, which is why this returns
      // instead of breaking to the evaluate() below.
      if (!runSharedCardAction(m_environment, m_agents, m_settings, agent, action)) {
        return;  // the page may be gone by now
      }
      break;
  }
  evaluate();
}

void AgentSetupView::askToConnect(AgentProvider agent) {
  // One question at a time: a second request while the dialog is open is dropped. The QPointer
  // also turns null if the dialog is destroyed some other way.
  if (m_connectDialog) return;
  m_confirming = agent;
  m_connectDialog =
      askToConfirm(this, QString::fromStdString(connectDialogTitle(agent)),
                   connectDialogMessage(agent), qtext("Connect"), [this](bool accepted) {
                     m_connectDialog = nullptr;  // deleted later; a new question may open at once
                     // Copied out before the reset, so confirming() already reads as none while
                     // connectAgent() runs. This local hides the function's parameter.
                     const std::optional<AgentProvider> agent = m_confirming;
                     m_confirming.reset();  // however it was dismissed
                     if (agent && accepted) connectAgent(m_agents, *agent);
                     evaluate();
                   });
}

void AgentSetupView::askToDisconnect(AgentProvider agent) {
  if (m_disconnectDialog) return;
  // The qualification is needed: inside the class the plain name finds this member, not the free
  // function that builds the dialog.
  m_disconnectDialog = zembrol::askToDisconnect(this, agent, [this, agent](bool accepted) {
    m_disconnectDialog = nullptr;
    if (accepted) disconnectAgent(m_agents, agent);
    evaluate();
  });
}

void AgentSetupView::askForLimits() {
  if (m_limitsDialog) return;
  // Raised before the dialog opens and lowered in its callback on either answer, so
  // confirmingLimits() covers the whole time the question is up.
  m_confirmingLimits = true;
  m_limitsDialog = askToConfirm(
      this, qtext("Turn on Claude limits?"),
      text("Zembrol will add a status line entry to ~/.claude/settings.json (a backup is "
           "saved). Nothing else changes, and an existing status line is never replaced."),
      qtext("Edit Claude settings"), [this](bool accepted) {
        m_limitsDialog = nullptr;
        m_confirmingLimits = false;
        if (accepted) m_agents.enableClaudeLimits();
        evaluate();
      });
}

void AgentSetupView::openInstallPage(AgentProvider agent) {
  openPage(m_environment, installPage(agent));
}

void AgentSetupView::checkConnection() {
  // The button is disabled during a check, but this function is public and can be called without
  // it.
  if (m_testing) return;
  m_testing = true;  // the last result stays until this one replaces it
  drawFooter();
  // The answer may arrive after the page has been destroyed. The QPointer is null by then and the
  // callback leaves without touching it.
  m_agents.runConnectionCheck([self = QPointer(this)](bool passed, std::string message) {
    if (!self) return;
    self->m_testResult = std::make_pair(passed, std::move(message));
    self->m_testing = false;
    self->drawFooter();
  });
}

void AgentSetupView::setLaunchAtLogin(bool on) {
  // No error overwrites an earlier one, so a successful change also clears the orange caption.
  // evaluate() then reads the login item itself rather than trusting `on`.
  m_launchAtLoginError = switchLaunchAtLogin(m_environment, on);
  evaluate();
}

void AgentSetupView::done() {
  if (!m_onDone) return;
  m_settings.setSetupCompleted(true);  // written and announced even when already true
  // Comes last, after the setting is written: the host may close the page in here, and nothing
  // uses the page afterwards.
  m_onDone();
}

void AgentSetupView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each time the page comes on screen: read Codex's login now, and again once the agents
  // are found afresh (a codex only the login shell or the session's PATH knows of).
  m_agents.refreshCodexReadiness();
  m_agents.refreshDetectionAndCodexReadiness();
  // Draws at once; the ticker alone would leave the old state up for its first 2 s.
  evaluate();
  m_ticker.start(*this, [this] { evaluate(); });
}

void AgentSetupView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Ends the regular reading while the page is out of sight. The settings connection stays, so a
  // changed setting still redraws a hidden page.
  m_ticker.stop();
}

}  // namespace zembrol
