/*
 * Builds the five pages of the welcome guide once as fixed widgets, then keeps them current by
 * re-reading all live state in evaluate(). Clicks, shortcuts, settings and device signals,
 * asynchronous notification answers and a one-second ticker all lead to evaluate(), which pushes
 * plain values through the guide functions into the rows, cards and summary lines. The current
 * step sits in m_step and changes through move() or on the first start. Showing the widget starts
 * the ticker and hiding it stops it, so polling runs only between those two events. Dialogs and
 * notification reads answer later through callbacks, which store their result in a member before
 * redrawing.
 */
#include "windows/onboarding_view.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "shell/zembrol_settings.h"
#include "hud/input_monitoring_access.h"
#include "integration/agent_connections.h"
#include "platform/autostart_login_item.h"
#include "remote/remote_approval_model.h"
#include "windows/phone_pairing_widgets.h"
#include "windows/setup_widgets.h"
#include "model/log.h"
#include "windows/setup_wording.h"

namespace zembrol {

namespace {

using setupwording::text;

// Plain text format keeps Qt from reading markup into strings that come from elsewhere, such as
// the settings notice. Word wrap is on by default here, so a caller that needs a single line has
// to turn it off. The secondary colour is worked out from the parent, which therefore must not be
// null when `secondary` is set.
QLabel* label(const QString& text, QWidget* parent, const QFont& font, bool secondary = false) {
  auto* result = new QLabel(text, parent);
  result->setWordWrap(true);
  result->setTextFormat(Qt::PlainText);
  result->setFont(font);
  if (secondary) setTextColor(*result, setupcolors::secondary(*parent));
  return result;
}

// A plain-shadow frame draws its line in the WindowText colour, so replacing that one palette role
// is enough to tint the divider.
QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  QPalette palette = line->palette();
  palette.setColor(QPalette::WindowText, setupcolors::secondary(*parent));
  line->setPalette(palette);
  return line;
}

// One capsule per step: the accent colour up to the current step, faint after it.
class ProgressStrip final : public QWidget {
 public:
  explicit ProgressStrip(QWidget* parent) : QWidget(parent) {
    // 22 above the capsules, 4 for the capsules themselves and 14 below. The 22 and the 4 appear
    // again as y and height in paintEvent, so they have to change together.
    setFixedHeight(22 + 4 + 14);
    setAccessibleName({});
  }
  void setStep(GuideStep step) {
    m_step = step;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    constexpr int kSpacing = 6;
    // 72 is the 36 padding on both sides, the same inset as the pages below. With the guide's
    // width of 620 and five steps, usable is 620 - 72 - 24 = 524 and each capsule is 104.8 wide.
    // The second then starts at 36 + 110.8 = 146.8 and the last ends at 584, which is 36 short of
    // the right edge.
    const double usable = width() - 72 - kSpacing * (kGuideStepCount - 1);
    const double each = usable / kGuideStepCount;
    QColor faint = palette().color(QPalette::WindowText);
    faint.setAlphaF(0.15);
    for (int i = 0; i < kGuideStepCount; ++i) {
      painter.setBrush(static_cast<int>(m_step) >= i ? palette().color(QPalette::Highlight)
                                                     : faint);
      painter.drawRoundedRect(QRectF(36 + i * (each + kSpacing), 22, each, 4), 2, 2);
    }
  }

 private:
  GuideStep m_step = GuideStep::welcome;
};

// A resizable content widget follows the viewport's width, so wrapped labels reflow and a tall
// page scrolls vertically inside the fixed window size. The scroll area takes ownership of
// `content` and becomes its new parent.
QScrollArea* scrolling(QWidget* content, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  return scroll;
}

// A step's column: padded 36 left and right, 8 on top, 20 below.
QWidget* column(QWidget* parent, int spacing, QVBoxLayout** layout) {
  // The layout goes back through `layout` and the page through the return value. The page's first
  // parent is temporary: build() later hands it to a scroll area.
  auto* page = new QWidget(parent);
  *layout = new QVBoxLayout(page);
  (*layout)->setContentsMargins(36, 8, 36, 20);
  (*layout)->setSpacing(spacing);
  return page;
}

// The heading brings its own 14 of space below it, because the pages that use it create their
// column with a spacing of 0 and place their gaps by hand.
void stepHeading(QVBoxLayout* into, QWidget* parent, std::string_view title,
                 std::string_view detail) {
  auto* heading = new QVBoxLayout;
  heading->setSpacing(6);
  heading->setContentsMargins(0, 0, 0, 14);
  heading->addWidget(label(qtext(title), parent, scaledFont(*parent, 6, QFont::DemiBold)));
  heading->addWidget(label(qtext(detail), parent, scaledFont(*parent, 0), true));
  into->addLayout(heading);
}

}  // namespace

// m_environment is declared before m_ticker, so the ticker can take its scheduler from the member
// after the parameter has been moved away. The scheduler, inputMonitoring and loginItem pointers
// are used without a check and must be set, while notifications may be null. The agents, settings
// and remote model are held by reference and must outlive the view.
MacOnboardingView::MacOnboardingView(AgentConnections& agents, ZembrolSettings& settings,
                                     RemoteApprovalModel& remote, SetupEnvironment environment,
                                     int startPage, std::function<void()> stopShowingCode,
                                     std::function<void()> onFinish, QWidget* parent)
    : QWidget(parent),
      m_agents(agents),
      m_settings(settings),
      m_remote(remote),
      m_environment(std::move(environment)),
      m_startPage(startPage),
      m_stopShowingCode(std::move(stopShowingCode)),
      m_onFinish(std::move(onFinish)),
      m_ticker(*m_environment.scheduler, kRedrawInterval) {
  setObjectName(QStringLiteral("onboardingView"));
  setFixedSize(kSize);
  // The widgets have to exist before the signals are connected and before the first evaluate(),
  // which dereferences the rows, cards and labels without checking them.
  build();
  // These two signals redraw the guide at once, without waiting for the next tick, and they work
  // even while the ticker is stopped.
  connect(&m_settings, &ZembrolSettings::changed, this, [this] { evaluate(); });
  connect(&m_remote, &RemoteApprovalModel::devicesChanged, this, [this] { evaluate(); });
  evaluate();
}

MacOnboardingView::~MacOnboardingView() = default;

void MacOnboardingView::build() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  m_progress = new ProgressStrip(this);
  root->addWidget(m_progress);

  m_pages = new QStackedWidget(this);
  // The order must match the values of GuideStep: evaluate() uses the step as the index into the
  // stack, and stepPage() uses it as the index into this vector. The vector keeps the inner pages,
  // whereas the stack holds the scroll areas around them.
  m_stepPages = {buildWelcome(), buildPermissions(), buildAgents(), buildPhone(), buildDone()};
  for (QWidget* page : m_stepPages) m_pages->addWidget(scrolling(page, m_pages));
  root->addWidget(m_pages, 1);

  auto* bar = new QWidget(this);
  // A plain child widget does not paint its own background, so without this the Window colour set
  // below would not show.
  bar->setAutoFillBackground(true);
  QPalette barPalette = bar->palette();
  barPalette.setColor(QPalette::Window, palette().color(QPalette::AlternateBase));
  bar->setPalette(barPalette);
  auto* navigation = new QHBoxLayout(bar);
  navigation->setContentsMargins(36, 18, 36, 18);
  m_back = new QPushButton(qtext("Back"), bar);
  // Inside a dialog an auto-default button can take the Return key for itself. Turning this off on
  // both buttons leaves the key to the shortcuts below.
  m_back->setAutoDefault(false);
  connect(m_back, &QPushButton::clicked, this, [this] { goBack(); });
  navigation->addWidget(m_back);
  navigation->addStretch(1);
  m_primary = new QPushButton(bar);
  m_primary->setAutoDefault(false);
  connect(m_primary, &QPushButton::clicked, this, [this] { primaryAction(); });
  navigation->addWidget(m_primary);
  root->addWidget(bar);

  // Qt reports the main Return key and the keypad's Enter as different keys, so each needs its own
  // shortcut. The window context makes them work whichever child has the focus.
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] { keyPressed(GuideKey::defaultAction); });
  }
  // Escape neither closes the guide nor goes back. It takes the same path as Return and runs the
  // primary action on a step whose navigation names the cancel key.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, this, [this] { keyPressed(GuideKey::cancelAction); });
}

// This page is filled completely here and evaluate() never touches its contents, so whatever it
// shows is as it was when the view was built.
QWidget* MacOnboardingView::buildWelcome() {
  QVBoxLayout* layout = nullptr;
  QWidget* page = column(this, 18, &layout);
  auto* icon = new QLabel(page);
  icon->setObjectName(QStringLiteral("applicationIcon"));
  icon->setFixedSize(76, 76);
  icon->setPixmap(QApplication::windowIcon().pixmap(QSize(76, 76), devicePixelRatioF()));
  layout->addSpacing(10);
  layout->addWidget(icon);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(8);
  titles->addWidget(label(qtext("Welcome to Zembrol"), page, scaledFont(*this, 14, QFont::Bold)));
  titles->addWidget(label(
      qtext("Zembrol shows what Claude Code, Codex and OpenCode are doing around the notch, and "
            "lets you answer their questions without switching windows, or from your phone."),
      page, scaledFont(*this, 4), true));
  layout->addLayout(titles);
  // The callback is optional, and a missing one counts as an empty notice, for which no label is
  // made. The text can be selected so that the user can copy it.
  if (const std::string notice = m_environment.settingsNotice ? m_environment.settingsNotice() : "";
      !notice.empty()) {
    QLabel* told = label(QString::fromStdString(notice), page, scaledFont(*this, 2, QFont::Bold));
    told->setObjectName(QStringLiteral("settingsNotice"));
    told->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(told);
  }
  auto* card = new SetupCardFrame(14, 12, page);
  const std::vector<GuideRow> features{
      {GuideSymbol::sparkles,
       GuideTint::orange,
       text("A glow while your agent works"),
       text("The notch lights up in the agent’s colour, so you can see at a glance that "
            "something is running."),
       {}},
      {GuideSymbol::checkmarkShield,
       GuideTint::blue,
       text("Approve without switching windows"),
       text("When an agent asks for permission, the question appears at the notch with Allow "
            "and Deny."),
       {}},
      {GuideSymbol::iphone,
       GuideTint::green,
       text("Answer from your phone"),
       text("Step away from your Mac and still keep the agent moving. Risky actions need Face ID "
            "or your fingerprint."),
       {}},
  };
  for (const GuideRow& feature : features) {
    // The feature rows only inform, so their action handler does nothing.
    auto* row = new GuideRowWidget([](SetupAction) {}, card);
    row->apply(feature);
    card->rows()->addWidget(row);
  }
  layout->addWidget(card);
  layout->addWidget(label(qtext("Setup takes about two minutes. Nothing on your Mac is changed "
                                "without asking you first."),
                          page, scaledFont(*this, -1), true));
  layout->addStretch(1);
  return page;
}

// The three rows start empty and get their text from evaluate(). The note about panels is decided
// here, once per view.
QWidget* MacOnboardingView::buildPermissions() {
  QVBoxLayout* layout = nullptr;
  QWidget* page = column(this, 0, &layout);
  stepHeading(layout, page, "Allow what Zembrol needs",
              "macOS asks for your permission once. You can change any of this later in System "
              "Settings.");
  if (!m_environment.panelsCanBePlaced) {
    layout->addWidget(label(qtext(kPanelsNotPlacedNote), page, scaledFont(*this, 0), true));
    layout->addSpacing(12);
  }
  auto* card = new SetupCardFrame(14, 12, page);
  // act() needs an agent, but these rows belong to none. chatGPT fills the place because it is the
  // one provider here without a card of its own.
  const auto actor = [this](SetupAction action) { act(AgentProvider::chatGPT, action); };
  m_inputMonitoringRow = new GuideRowWidget(actor, card);
  card->rows()->addWidget(m_inputMonitoringRow);
  card->rows()->addWidget(divider(card));
  m_notificationsRow = new GuideRowWidget(actor, card);
  card->rows()->addWidget(m_notificationsRow);
  card->rows()->addWidget(divider(card));
  m_loginRow = new GuideRowWidget(actor, card);
  m_loginSwitch = m_loginRow->addSwitch();
  m_loginSwitch->setAccessibleName(qtext("Open Zembrol at login"));
  // It has to be clicked and not toggled: evaluate() calls setChecked() on every pass, which can
  // emit toggled but never clicked. With toggled, a redraw could change the login item and start
  // another redraw.
  connect(m_loginSwitch, &QCheckBox::clicked, this, [this](bool on) { setLaunchAtLogin(on); });
  card->rows()->addWidget(m_loginRow);
  layout->addWidget(card);
  layout->addStretch(1);
  return page;
}

QWidget* MacOnboardingView::buildAgents() {
  QVBoxLayout* layout = nullptr;
  QWidget* page = column(this, 0, &layout);
  stepHeading(layout, page, "Connect your agents",
              "Zembrol adds a small hook to each agent you use. It asks first, keeps a backup and "
              "can be removed at any time. You can skip agents you don’t use.");
  const auto cardFor = [&](AgentProvider agent) {
    // The name is a string view, which need not end in a null character, so its size is passed
    // along with the data.
    const std::string_view name = displayName(agent);
    auto* card = new GuideCardWidget(
        QString::fromUtf8(name.data(), static_cast<int>(name.size())),
        setupcolors::agent(m_settings.primaryColor(agent)),
        [this, agent](SetupAction action) { act(agent, action); }, page);
    layout->addWidget(card);
    layout->addSpacing(10);
    return card;
  };
  m_claude = cardFor(AgentProvider::claudeCode);
  m_codex = cardFor(AgentProvider::codex);
  m_openCode = cardFor(AgentProvider::openCode);
  layout->addStretch(1);
  return page;
}

// evaluate() updates just the paired count on this page. The code block receives the remote model
// directly and is not touched by the redraw.
QWidget* MacOnboardingView::buildPhone() {
  QVBoxLayout* layout = nullptr;
  QWidget* page = column(this, 0, &layout);
  stepHeading(layout, page, "Answer from your phone",
              "Optional. Install Zembrol on your iPhone or Android phone, then scan the code "
              "from here. Risky actions need Face ID or your fingerprint.");
  auto* card = new SetupCardFrame(14, 12, page);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  // "Pair iPhone…" here however many iPhones are paired.
  const PairButtons pair = addPairButtons(
      *buttons, card, [this](RemotePlatform platform) { pairPhone(platform); }, Qt::AlignVCenter);
  m_pairIPhone = pair.iPhone;
  m_pairAndroid = pair.android;
  buttons->addStretch(1);
  // The check mark and its text share one widget, so a single setVisible() call hides or shows
  // both.
  m_pairedCount = new QWidget(card);
  auto* count = new QHBoxLayout(m_pairedCount);
  count->setContentsMargins(0, 0, 0, 0);
  count->setSpacing(4);
  auto* check = new SymbolLabel(16, m_pairedCount);
  check->setSymbol(InspectorSymbol::checkmarkCircleFill, setupcolors::green());
  count->addWidget(check, 0, Qt::AlignVCenter);
  m_pairedCountText = label({}, m_pairedCount, scaledFont(*this, 0));
  // Turns off the wrapping that label() switches on, so the count stays on one line beside the
  // buttons.
  m_pairedCountText->setWordWrap(false);
  setTextColor(*m_pairedCountText, setupcolors::green());
  count->addWidget(m_pairedCountText, 0, Qt::AlignVCenter);
  buttons->addWidget(m_pairedCount, 0, Qt::AlignVCenter);
  card->rows()->addLayout(buttons);
  m_codeBlock = new PairingCodeBlock(m_remote, {190, 320, false}, card);
  card->rows()->addWidget(m_codeBlock);
  layout->addWidget(card);
  layout->addSpacing(10);
  m_phoneNote = label(qtext("A window will ask on this Mac whether the phone is yours. You can "
                            "pair phones later in Settings › Phones."),
                      page, scaledFont(*this, -1), true);
  layout->addWidget(m_phoneNote);
  layout->addStretch(1);
  return page;
}

QWidget* MacOnboardingView::buildDone() {
  QVBoxLayout* layout = nullptr;
  QWidget* page = column(this, 14, &layout);
  auto* seal = new SymbolLabel(54, page);
  seal->setSymbol(InspectorSymbol::checkmarkSealFill, setupcolors::green());
  layout->addSpacing(14);
  layout->addWidget(seal);
  m_doneTitle = label(qtext("You’re all set"), page, scaledFont(*this, 14, QFont::Bold));
  layout->addWidget(m_doneTitle);
  layout->addWidget(label(qtext("Zembrol lives in the menu bar. Start a task in your agent: the "
                                "notch glows while it works, and questions appear right there."),
                          page, scaledFont(*this, 4), true));
  auto* card = new SetupCardFrame(14, 12, page);
  // The lines are made once without symbol or text, and evaluate() fills them in place. The redraw
  // therefore creates no widgets, however often it runs.
  for (int i = 0; i < 4; ++i) {
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    auto* symbol = new SymbolLabel(18, card);
    auto* words = label({}, card, scaledFont(*this, 0));
    line->addWidget(symbol);
    line->addWidget(words, 1);
    card->rows()->addLayout(line);
    m_summaryLines.push_back({symbol, words});
  }
  layout->addWidget(card);
  layout->addWidget(label(qtext("You can reopen this guide from the Zembrol menu: “Welcome "
                                "Guide…”."),
                          page, scaledFont(*this, -1), true));
  layout->addStretch(1);
  return page;
}

// Returns the page inside the scroll area, not the scroll area that the stack holds. The step must
// be one of the guide's own, since the index is not checked.
QWidget* MacOnboardingView::stepPage(Step step) const {
  return m_stepPages[static_cast<std::size_t>(step)];
}

// Null for chatGPT, which has no card in the guide, so a caller must be ready for it. The final
// return covers a value outside the enumeration.
GuideCardWidget* MacOnboardingView::agentCard(AgentProvider agent) const {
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

// Redraws every step, not just the visible one, so a page is already current when the user reaches
// it. It can be repeated at any time, because it sets values on existing widgets. It should only
// read the settings: their changed signal leads back here, so a write from this method could call
// it again without end.
void MacOnboardingView::evaluate() {
  const bool phonePaired = !m_remote.devices().empty();
  const GuideNavigation navigation = guideNavigation(m_step, phonePaired);
  // ProgressStrip is local to this source file, so the header can hold it only as a QWidget. The
  // cast is valid because build() stores nothing else in m_progress.
  static_cast<ProgressStrip*>(m_progress)->setStep(m_step);
  m_pages->setCurrentIndex(static_cast<int>(m_step));
  m_back->setVisible(navigation.backShown);
  m_primary->setText(QString::fromStdString(navigation.primary));

  InputMonitoringAccess& access = *m_environment.inputMonitoring;
  const InputMonitoringInput inputMonitoring{access.granted(), access.grantedAtLaunch()};
  m_inputMonitoringRow->apply(guideInputMonitoringRow(inputMonitoring));
  m_notificationsRow->apply(
      guideNotificationsRow(m_notificationStatus, m_notificationServiceMissing));
  m_loginRow->apply(guideLoginRow(m_launchAtLoginError));
  // The switch follows what the login item reports, not what the user last clicked, so after a
  // failed change it shows the real state again.
  m_loginSwitch->setChecked(m_environment.loginItem->enabled());

  const bool claudeHooks = m_agents.hooksInstalled(AgentProvider::claudeCode);
  const bool codexHooks = m_agents.hooksInstalled(AgentProvider::codex);
  const AgentDetection& detection = m_environment.detection;
  // Each detection callback may be empty, and an empty one counts as an agent that is not
  // installed.
  const bool openCodeInstalled = detection.openCode && detection.openCode();
  // For Claude Code and Codex the card gets three facts: whether the agent was detected, whether
  // its hooks are installed and whether a hook event is known. Just the presence of the event
  // matters here, not its content.
  m_claude->apply(guideAgentCard(
      {AgentProvider::claudeCode, detection.claudeCode && detection.claudeCode(), claudeHooks,
       lastHookEvent(m_environment, m_agents, AgentProvider::claudeCode).has_value()}));
  m_codex->apply(
      guideAgentCard({AgentProvider::codex, detection.codex && detection.codex(), codexHooks,
                      lastHookEvent(m_environment, m_agents, AgentProvider::codex).has_value()}));
  // OpenCode is judged without hooks: its card depends on the session observation setting and on
  // whether its permission rules are enabled.
  m_openCode->apply(guideOpenCodeCard({openCodeInstalled, m_settings.observeCodexSessions(),
                                       m_agents.openCodePermissionRulesEnabled()}));

  const std::size_t phones = m_remote.devices().size();
  m_pairedCount->setVisible(phones > 0);
  m_pairedCountText->setText(phones > 0 ? QString::fromStdString(pairedPhonesText(phones))
                                        : QString());

  GuideSummaryInput summaryInput{inputMonitoring, m_notificationStatus,        {}, {},
                                 phonePaired,     m_notificationServiceMissing};
  // Completes summaryInput from the agents' state, so it has to run before the title and the
  // summary lines are derived from it.
  sortGuideAgents({claudeHooks, codexHooks, m_settings.observeCodexSessions(), openCodeInstalled,
                   m_agents.openCodePermissionRulesEnabled()},
                  summaryInput);
  m_doneTitle->setText(QString::fromStdString(guideDoneTitle(summaryInput)));
  const auto summary = guideSummary(summaryInput);
  // The bound covers both lists, so a summary of a different length than the prepared lines cannot
  // index past the end of either.
  for (std::size_t i = 0; i < summary.size() && i < m_summaryLines.size(); ++i) {
    const GuideSummaryLine& line = summary[i];
    m_summaryLines[i].symbol->setSymbol(
        line.ok ? InspectorSymbol::checkmarkCircleFill : InspectorSymbol::minusCircle,
        line.ok ? setupcolors::green() : setupcolors::secondary(*this));
    m_summaryLines[i].text->setText(QString::fromStdString(line.text));
    setTextColor(*m_summaryLines[i].text,
                 line.ok ? palette().color(QPalette::WindowText) : setupcolors::secondary(*this));
  }
}

void MacOnboardingView::move(int delta) {
  // Clamping makes the ends stand still: with five steps, +1 on the last one gives 5, which
  // becomes 4, and -1 on the first gives -1, which becomes 0. It also keeps the number inside the
  // valid steps, on which the unchecked dereference of guideStep() below relies.
  const int raw = std::clamp(static_cast<int>(m_step) + delta, 0, kGuideStepCount - 1);
  m_step = *guideStep(raw);
  evaluate();
}

// Leaving the phone step forwards tells the pairing views to drop their code before the page
// changes. The callback may be empty.
void MacOnboardingView::advance() {
  if (m_step == Step::phone && m_stopShowingCode) m_stopShowingCode();
  move(+1);
}

void MacOnboardingView::goBack() { move(-1); }  // a code shown on the phone step stays

// The setting is stored first, so onFinish already finds the setup completed. The callback comes
// last because nothing in this method needs the view after it has run.
void MacOnboardingView::finish() {
  m_settings.setSetupCompleted(true);  // written and announced even when already true
  if (m_onFinish) m_onFinish();
}

// The label of the button and its effect both come from guideNavigation() with the same inputs, so
// they agree as long as the two calls pass the same step and paired state.
void MacOnboardingView::primaryAction() {
  if (guideNavigation(m_step, !m_remote.devices().empty()).finishes) {
    finish();
  } else {
    advance();
  }
}

// A key acts only when it is the one the current step names; the other does nothing. The paired
// state is read afresh, because it is part of what decides the key.
void MacOnboardingView::keyPressed(GuideKey key) {
  if (guideNavigation(m_step, !m_remote.devices().empty()).key == key) primaryAction();
}

// Runs on every show, but the start page and the agent refreshes apply only the first time. A
// guide that is hidden and shown again therefore stays on its step. A start page that is not a
// valid step falls back to welcome.
void MacOnboardingView::startGuide() {
  if (!m_didStart) {
    m_didStart = true;
    m_step = guideStep(m_startPage).value_or(Step::welcome);
    m_agents.refreshCodexReadiness();
    m_agents.refreshDetectionAndCodexReadiness();
    pollNotificationStatus();
  }
  evaluate();
  // The evaluate() here does not wait for the poll before it: an answer that arrives later redraws
  // the guide itself.
  m_ticker.start(*this, [this] {
    pollNotificationStatus();
    evaluate();
  });
}

// The answer may arrive after the guide is gone, so the callback holds a QPointer and gives up
// when it is null. A poll leaves m_notificationServiceMissing alone, since only an actual request
// can tell whether a service answered.
void MacOnboardingView::pollNotificationStatus() {
  if (!m_environment.notifications) return;
  m_environment.notifications->readStatus([self = QPointer(this)](NotificationStatus status) {
    if (!self) return;
    self->m_notificationStatus = status;
    self->evaluate();
  });
}

// Carries out the buttons of all rows and cards. Cases that break end in a redraw. The early
// return skips it, because evaluate() would touch members of a view that may no longer exist.
void MacOnboardingView::act(AgentProvider agent, SetupAction action) {
  switch (action) {
    case SetupAction::confirmConnect:
      askToConnect(agent);
      break;
    case SetupAction::disconnect:
      // While a question is open, another press is ignored, even for a different agent. The
      // callback clears the pointer first, so the next press can ask again.
      if (!m_disconnectDialog) {
        m_disconnectDialog = askToDisconnect(this, agent, [this, agent](bool accepted) {
          m_disconnectDialog = nullptr;
          if (accepted) disconnect(agent);
          evaluate();
        });
      }
      break;
    case SetupAction::allowNotifications:
      allowNotifications();
      break;
    case SetupAction::confirmLimits:
    case SetupAction::disableLimits:
      break;  // not in the guide
    default:
      if (!runSharedCardAction(m_environment, m_agents, m_settings, agent, action)) {
        return;  // the guide may be gone by now
      }
      break;
  }
  evaluate();
}

// After a denial the user is sent to the notification settings, where those can be opened, instead
// of being asked again. In that case the completion setting stays as it is.
void MacOnboardingView::allowNotifications() {
  if (m_notificationStatus == NotificationStatus::denied) {
    if (m_environment.openNotificationSettings) m_environment.openNotificationSettings();
    return;
  }
  m_settings.setCompletionNotifications(true);  // before asking, whatever the answer
  requestNotificationAuthorization();
}

// Two asynchronous steps: ask, then read the status that resulted. The view can disappear during
// either wait, so both callbacks check the pointer. The missing-service flag is set anew after
// each request, so a later request that gets a real answer clears it.
void MacOnboardingView::requestNotificationAuthorization() {
  if (!m_environment.notifications) return;
  m_environment.notifications->requestAuthorization([self = QPointer(this)] {
    if (!self) return;
    self->m_environment.notifications->readStatus([self](NotificationStatus status) {
      if (!self) return;
      self->m_notificationStatus = status;
      // On this desktop "not determined" after asking means nothing took the request.
      self->m_notificationServiceMissing = status == NotificationStatus::notDetermined;
      if (self->m_notificationServiceMissing) {
        logWarning("setup", "No notification service is running on the session bus");
      }
      self->evaluate();
    });
  });
}

void MacOnboardingView::setLaunchAtLogin(bool on) {
  // The result replaces the previous one, so a change that returns no error also clears an older
  // message from the row.
  m_launchAtLoginError = switchLaunchAtLogin(m_environment, on);
  evaluate();
}

// Acts at once without a question; the confirmation belongs to act(). This name hides
// QObject::disconnect inside the class, so a signal must be disconnected with the qualified name.
void MacOnboardingView::disconnect(AgentProvider agent) { disconnectAgent(m_agents, agent); }

void MacOnboardingView::pairPhone(RemotePlatform platform) {
  // The namespace is needed because the member of the same name hides the free function.
  zembrol::pairPhone(m_remote, m_settings, platform);
}

void MacOnboardingView::openInstallPage(AgentProvider agent) {
  openPage(m_environment, installPage(agent));
}

// The agent is remembered in m_confirming until the question is answered. A second call while the
// dialog is open returns before that line, so it cannot swap the agent the user is being asked
// about.
void MacOnboardingView::askToConnect(AgentProvider agent) {
  if (m_connectDialog) return;
  m_confirming = agent;
  m_connectDialog =
      askToConfirm(this, QString::fromStdString(connectDialogTitle(agent)),
                   connectDialogMessage(agent), qtext("Connect"), [this](bool accepted) {
                     m_connectDialog = nullptr;  // deleted later; a new question may open at once
                     if (accepted) {
                       confirmConnect();
                     } else {
                       m_confirming.reset();  // however it was dismissed
                     }
                     evaluate();
                   });
}

// Without a remembered agent nothing is connected. The reset makes a second call harmless and
// leaves m_confirming empty after a yes, as the dialog's callback does after a no.
void MacOnboardingView::confirmConnect() {
  if (m_confirming) connectAgent(m_agents, *m_confirming);
  m_confirming.reset();
}

void MacOnboardingView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  startGuide();
}

// Ends the polling while nobody can see the guide. The next showEvent starts it again through
// startGuide().
void MacOnboardingView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  m_ticker.stop();
}

}  // namespace zembrol
