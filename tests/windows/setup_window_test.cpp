// The "Connect your agents" window off screen, over the real manager in a temporary HOME: its
// window, its cards as the files and the desktop change, its dialogs writing (or not writing)
// the agents' files, the connection check through the real helper, and the options.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QTest>

#include <nlohmann/json.hpp>

#include "shell/mock_agent_service.h"
#include "approval/display_preferences.h"
#include "model/localization.h"
#include "windows/agent_setup_view.h"
#include "windows/onboarding_view.h"
#include "windows/setup_fixture.h"
#include "windows/setup_widgets.h"
#include "windows/window_controllers.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::dialogButton;
using testing::readFile;
using testing::writeFile;

// Compared with the action message as a whole, so any change to the wording of the manager's
// install message has to be made here too.
constexpr const char* kClaudeInstalled =
    "Hooks installed (backup saved next to settings.json). Restart running Claude sessions.";

// The colour a widget is drawn in: drawn over white, the average of the pixels that stand out
// clearly (strokes and text, not a faint fill).
QColor drawnColor(QWidget* widget) {
  // The canvas starts opaque white and the render call leaves out DrawWindowBackground, so the
  // widget's own background does not tint the picture and every pixel can be measured by how far
  // it is from white.
  QImage image(widget->size(), QImage::Format_ARGB32);
  image.fill(Qt::white);
  widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  double red = 0, green = 0, blue = 0;
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      // The sum of what each channel lacks to 255, from 0 for white to 765 for black. A faint fill
      // of (240, 240, 240) gives 45 and is skipped; a strong orange of (255, 149, 0) gives 0 + 106
      // + 255 = 361 and counts. The cut at 120 also drops the palest antialiased edges, which
      // would wash out the average.
      const int distance = (255 - pixel.red()) + (255 - pixel.green()) + (255 - pixel.blue());
      if (distance < 120) continue;
      red += pixel.red();
      green += pixel.green();
      blue += pixel.blue();
      ++count;
    }
  }
  // Nothing stood out, so there is nothing to divide by. White has no saturation, which means an
  // empty widget cannot pass near() for a coloured target.
  if (count == 0) return QColor(Qt::white);
  return QColor(int(red / count), int(green / count), int(blue / count));
}

// Same hue as `target` (or, for a grey target, no hue at all).
bool near(const QColor& drawn, const QColor& target) {
  // The hue of a grey is meaningless, so a target below 0.2 saturation is compared by saturation
  // alone.
  if (target.hsvSaturationF() < 0.2) return drawn.hsvSaturationF() < 0.2;
  const int difference = std::abs(drawn.hsvHue() - target.hsvHue());
  // Hue is an angle, so the shorter way round the circle counts: 350 against 10 differs by 340,
  // and min(340, 20) = 20 passes the limit of 25. The saturation test comes with it because a
  // nearly grey drawing could land on the right hue by chance.
  return drawn.hsvSaturationF() > 0.3 && std::min(difference, 360 - difference) < 25;
}

// Builds the window over the fixture's manager and settings. As a member of the derived class, the
// controller is destroyed before the base fixture's members, so the references handed to it
// outlive it.
class SetupWindowTest : public testing::SetupFixture {
 protected:
  // Made at the first call and then kept. What a test sets up before that call, such as
  // claudeInstalled or a file in HOME, is in place when environment() is asked and the page is
  // built.
  SetupWindowController& controller() {
    if (!m_controller) {
      m_controller = std::make_unique<SetupWindowController>(manager(), settings, environment(),
                                                             [this] { ++diagnosticsOpened; });
    }
    return *m_controller;
  }
  // The first call has a side effect: with no page yet it shows the window, which creates one.
  // Later calls return that page as it is and do not show a hidden window again, which the tests
  // of hiding depend on.
  AgentSetupView& view() {
    if (!controller().view()) controller().show();
    return *controller().view();
  }
  // A page as the settings' Integrations tab has it.
  std::unique_ptr<AgentSetupView> tab() {
    // Separate from the page in the controller's window, though over the same manager and
    // settings. Built this way the page has no Done button.
    return std::make_unique<AgentSetupView>(
        manager(), settings, environment(), [] {}, nullptr);
  }
  // Tests hold this reference across ticks and dialogs, so they also rely on the page updating its
  // cards in place instead of replacing them.
  SetupCardWidget& card(AgentProvider agent) { return *view().agentCard(agent); }
  // Moves the fixture's scheduler forward by one refresh interval without waiting in real time. It
  // does not run the Qt event loop, so posted repaints still need processEvents().
  void tick() { scheduler.advance(AgentSetupView::kTickInterval); }

  int diagnosticsOpened = 0;

 private:
  std::unique_ptr<SetupWindowController> m_controller;
};

// Every text marked as its translation, so a test sees which went through the string table.
class MarkedTranslation {
 public:
  // The translator is global, so the marks last as long as this object: while it lives, "Zembrol
  // Settings" comes out as «Zembrol Settings», and a text that bypasses the table stays bare.
  MarkedTranslation() {
    setTranslator(
        [](std::string_view english) { return "\u00AB" + std::string(english) + "\u00BB"; });
  }
  // An empty function takes the marks away again; without this, later tests in the same process
  // would compare plain English with marked text.
  ~MarkedTranslation() { setTranslator({}); }
  // A copy would clear the global translator when it died, while the first object was still meant
  // to be in force.
  MarkedTranslation(const MarkedTranslation&) = delete;
  MarkedTranslation& operator=(const MarkedTranslation&) = delete;
};

// Looks through labels at any depth for one whose whole text matches. It does not ask whether the
// label is visible, so hidden ones count too.
bool showsLabel(const QWidget* window, const QString& text) {
  for (const QLabel* label : window->findChildren<QLabel*>()) {
    if (label->text() == text) return true;
  }
  return false;
}

TEST_F(SetupWindowTest, WindowTitlesAndIntroductionsComeFromTheStringTableInLinuxWords) {
  // Comes before any window is built, so texts looked up during construction are marked as well.
  const MarkedTranslation marked;
  const auto translated = [](const char* english) {
    return QString::fromUtf8("\u00AB") + QString::fromUtf8(english) + QString::fromUtf8("\u00BB");
  };
  MockAgentService service(settings);
  InspectorWindowController inspector(service, settings, [] {});
  SettingsViewServices services;
  services.setupEnvironment = environment();
  SettingsWindowController settingsWindow(settings, manager(), devices, {}, {}, services);
  OnboardingWindowController guide(manager(), settings, devices, environment(), [] {});
  inspector.show(std::nullopt);
  settingsWindow.show();
  controller().show();
  guide.show(0);
  const std::pair<WindowController*, const char*> titles[] = {
      {&inspector, "Zembrol Inspector — Mock Preview"},
      {&settingsWindow, "Zembrol Settings"},
      {&controller(), "Connect your agents"},
      {&guide, "Welcome to Zembrol"}};
  for (const auto& [window, title] : titles) {
    EXPECT_EQ(window->window()->windowTitle(), translated(title));
  }
  // No notch on a Linux screen.
  EXPECT_TRUE(showsLabel(
      controller().window(),
      translated("Zembrol shows what Claude Code, Codex and OpenCode are doing at the top of your "
                 "screen and lets you answer their questions without switching windows. "
                 "Connecting takes about a minute and changes nothing else on your computer.")));
  EXPECT_TRUE(showsLabel(
      guide.window(),
      translated("Zembrol shows what Claude Code, Codex and OpenCode are doing at the top of your "
                 "screen, and lets you answer their questions without switching windows, or from "
                 "your phone.")));
  // The casts give the list a single element type, without which the braces could not be deduced.
  // The three windows that belong to local controllers are closed while those controllers still
  // exist.
  for (WindowController* each :
       {static_cast<WindowController*>(&inspector), static_cast<WindowController*>(&settingsWindow),
        static_cast<WindowController*>(&guide)}) {
    each->window()->close();
  }
}

TEST_F(SetupWindowTest, TheWindowIsBuiltOnceAndKeepsItsPage) {
  controller().show();
  QWidget* window = controller().window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Connect your agents");
  EXPECT_EQ(window->size(), QSize(560, 700));
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  // Equal minimum and maximum sizes are how Qt fixes the size of a window.
  EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";

  // A check without a broker leaves its result on the page.
  view().checkButton()->click();
  ASSERT_TRUE(serveUntil([&] { return !view().testing(); }));
  AgentSetupView* page = controller().view();
  window->close();
  EXPECT_FALSE(settings.setupCompleted()) << "the close button writes nothing";
  EXPECT_EQ(settingsChanges, 0);
  controller().show();
  // Same pointers and, below, the same result line: closing hides the window and showing it again
  // reuses the page, so state such as the last check survives.
  EXPECT_EQ(controller().window(), window);
  EXPECT_EQ(controller().view(), page);
  // isVisible() also needs every ancestor to be shown, so this can be asked only after the second
  // show().
  EXPECT_TRUE(page->resultLine()->isVisible());
  EXPECT_EQ(page->resultLabel()->text(), "The local connection is not running. Restart Zembrol.");
  EXPECT_EQ(page->resultSymbol()->symbol(), InspectorSymbol::exclamationmarkTriangleFill);
  EXPECT_TRUE(near(drawnColor(page->resultSymbol()), setupcolors::orange()));
  EXPECT_EQ(page->resultLabel()->palette().color(QPalette::WindowText), setupcolors::orange());
}

TEST_F(SetupWindowTest, DoneMarksSetupCompletedEveryTimeAndCloses) {
  // Starts from the state in which Done changes no value, and clears the counter afterwards so
  // that this preparation is not counted. Done must therefore write and announce even when the
  // setting is already true.
  settings.setSetupCompleted(true);
  settingsChanges = 0;
  controller().show();
  ASSERT_TRUE(view().doneButton());
  view().doneButton()->click();
  EXPECT_TRUE(settings.setupCompleted());
  EXPECT_EQ(settingsChanges, 1) << "announced although it was already true";
  EXPECT_FALSE(controller().window()->isVisible());

  controller().show();
  // The window is made active first, because key handling such as a default button or a shortcut
  // depends on the active window.
  QApplication::setActiveWindow(controller().window());
  QTest::keyClick(controller().window(), Qt::Key_Return);
  EXPECT_EQ(settingsChanges, 2) << "Return is Done";
  EXPECT_FALSE(controller().window()->isVisible());
}

TEST_F(SetupWindowTest, AsTheIntegrationsTabItHasNoDoneAndReturnDoesNothing) {
  auto page = tab();
  page->show();
  QApplication::setActiveWindow(page.get());
  EXPECT_EQ(page->doneButton(), nullptr);
  // Return and the keypad's Enter are different key codes in Qt, so both are tried.
  QTest::keyClick(page.get(), Qt::Key_Return);
  QTest::keyClick(page.get(), Qt::Key_Enter);
  EXPECT_FALSE(settings.setupCompleted());
  EXPECT_EQ(settingsChanges, 0);
  EXPECT_TRUE(page->isVisible());
}

TEST_F(SetupWindowTest, TheFourStepStatesArePaintedApart) {
  // Called for its side effect: it builds the page that stepSymbolColor() is given below.
  view();
  std::vector<QImage> images;
  for (const SetupStepState state : {SetupStepState::done, SetupStepState::actionNeeded,
                                     SetupStepState::waiting, SetupStepState::blocked}) {
    images.push_back(symbolPixmap(stepSymbol(state), stepSymbolColor(state, view()), 18).toImage());
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Compares each pair once, six for four states, so two states that come to share both symbol
    // and colour are caught whichever they are.
    for (std::size_t j = i + 1; j < images.size(); ++j) EXPECT_NE(images[i], images[j]);
  }
}

// The spinner turns one spoke a frame, 8 frames a second, only while shown and only without
// Reduce Motion; standing still it rests in the pose it was drawn in.
TEST(SymbolLabelTest, TheProgressSymbolTurnsOnlyWhileShownAndWithoutReduceMotion) {
  // Declared before the window so that it is destroyed after it: the label in the window keeps a
  // pointer to these preferences.
  FixedDisplayPreferences preferences;
  QWidget window;
  auto* label = new SymbolLabel(18, &window);
  label->setMotionPreferences(&preferences);
  label->setSymbol(InspectorSymbol::progress, Qt::black);
  EXPECT_FALSE(label->isTurning()) << "not before it is shown";
  window.show();
  ASSERT_TRUE(label->isTurning());
  // 1000 ms divided by 8 frames is 125 ms.
  EXPECT_EQ(label->turnTimer()->interval(), 125);
  const QImage rest = label->grab().toImage();
  // Fires the timer's signal by name, so the label advances one frame at once with no real
  // waiting. The cast is needed because turnTimer() gives a const pointer.
  QMetaObject::invokeMethod(const_cast<QTimer*>(label->turnTimer()), "timeout");
  EXPECT_EQ(label->turnStep(), 1);
  const QImage turned = label->grab().toImage();
  EXPECT_NE(turned, rest);
  // One frame has already passed, so seven more make eight and the step wraps from 7 to 0.
  for (int i = 0; i < 7; ++i)
    QMetaObject::invokeMethod(const_cast<QTimer*>(label->turnTimer()), "timeout");
  EXPECT_EQ(label->turnStep(), 0) << "eight frames make one turn";
  EXPECT_EQ(label->grab().toImage(), rest);

  window.hide();
  EXPECT_FALSE(label->isTurning());
  window.show();
  EXPECT_TRUE(label->isTurning());
  // Moves the spinner off its rest pose first; otherwise the checks for step 0 and the rest
  // picture below would hold even if Reduce Motion stopped it where it stood.
  QMetaObject::invokeMethod(const_cast<QTimer*>(label->turnTimer()), "timeout");
  preferences.set({.reduceMotion = true});
  EXPECT_FALSE(label->isTurning());
  EXPECT_EQ(label->turnStep(), 0);
  EXPECT_EQ(label->grab().toImage(), rest);
  preferences.set({.reduceMotion = false});
  EXPECT_TRUE(label->isTurning());
  label->setSymbol(InspectorSymbol::checkmarkCircleFill, Qt::black);
  EXPECT_FALSE(label->isTurning()) << "other symbols stand still";
}

TEST_F(SetupWindowTest, NothingInstalledOnScreen) {
  // Steps count from 0 and run in the card's order. For Claude Code these are finding the program,
  // connecting the hooks, showing the limits and hearing the first event; the middle steps differ
  // for the other agents.
  SetupCardWidget& claude = card(AgentProvider::claudeCode);
  EXPECT_EQ(claude.badge()->text(), "Not installed");
  EXPECT_TRUE(near(drawnColor(claude.badge()), setupcolors::gray()));
  EXPECT_EQ(claude.step(0)->button()->text(), "How to install");
  EXPECT_TRUE(claude.step(1)->button()->isEnabled()) << "Connect… works for an unfound agent";
  EXPECT_FALSE(claude.step(2)->button()->isEnabled());
  EXPECT_EQ(claude.step(3)->step().state, SetupStepState::blocked);
  EXPECT_TRUE(near(drawnColor(claude.step(0)->symbol()), setupcolors::orange()));

  // The header's dot is the agent's own colour.
  EXPECT_TRUE(near(drawnColor(claude.dot()),
                   setupcolors::agent(settings.primaryColor(AgentProvider::claudeCode))));
  EXPECT_TRUE(near(drawnColor(card(AgentProvider::codex).dot()),
                   setupcolors::agent(settings.primaryColor(AgentProvider::codex))));

  claude.step(0)->button()->click();
  // Comparing the whole list proves that the click opened this page and nothing besides it.
  EXPECT_EQ(workspace.opened, std::vector<std::string>{installPage(AgentProvider::claudeCode)});
}

TEST_F(SetupWindowTest, ConnectWritesTheHooksAndCancelTouchesNothing) {
  claudeInstalled = true;
  writeFile(claudeSettings(), "{\n  \"model\": \"opus\"\n}\n");
  const std::string before = readFile(claudeSettings());
  view().show();
  SetupCardWidget& claude = card(AgentProvider::claudeCode);
  EXPECT_EQ(claude.badge()->text(), "Setup needed");

  claude.step(1)->button()->click();  // "Connect…"
  // The click has returned with the dialog still open, so the page must not open it with a
  // blocking exec(): the test would then hang inside click(). The same holds for the limits and
  // disconnect dialogs.
  ASSERT_TRUE(view().connectDialog());
  EXPECT_EQ(view().connectDialog()->windowTitle(), "Connect Claude Code?");
  EXPECT_EQ(view().confirming(), AgentProvider::claudeCode);
  dialogButton(view().connectDialog(), "Cancel")->click();
  EXPECT_FALSE(view().confirming());
  EXPECT_EQ(readFile(claudeSettings()), before);
  EXPECT_FALSE(view().connectDialog()) << "gone once answered";
  // The folder held settings.json alone, so a count of 1 shows that cancelling left no second
  // file, such as a backup made before the answer.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& each : fs::directory_iterator(claudeSettings().parent_path()))
    ++files;
  EXPECT_EQ(files, 1u) << "no backup either";
  EXPECT_TRUE(view().actionMessage()->isHidden());

  claude.step(1)->button()->click();
  ASSERT_TRUE(view().connectDialog());
  dialogButton(view().connectDialog(), "Connect")->click();
  EXPECT_TRUE(manager().hooksInstalled(AgentProvider::claudeCode));
  EXPECT_EQ(view().actionMessage()->text(), kClaudeInstalled);
  EXPECT_EQ(claude.step(1)->title()->text(), "Connected to Zembrol");
  // Connecting completes one step, but the limits and the first event are still open, so the badge
  // moves from "Setup needed" to "Almost there" and not yet to "Connected".
  EXPECT_EQ(claude.badge()->text(), "Almost there");
  EXPECT_EQ(claude.step(2)->button()->text(), "Turn on…");
  EXPECT_TRUE(claude.step(2)->button()->isEnabled());
}

TEST_F(SetupWindowTest, EditClaudeSettingsKeepsAForeignStatusLine) {
  claudeInstalled = true;
  // The hooks go in first because the limits step can be clicked only once Claude Code is
  // connected.
  manager().installClaudeHooks();
  json settingsFile = json::parse(readFile(claudeSettings()));
  settingsFile["statusLine"] = {{"type", "command"}, {"command", "~/bin/my-status"}};
  writeFile(claudeSettings(), settingsFile.dump(2));
  // Read after the foreign status line is written, so the later comparison covers the exact bytes:
  // even a reformatting of the same JSON would fail it.
  const std::string before = readFile(claudeSettings());
  view().show();

  card(AgentProvider::claudeCode).step(2)->button()->click();  // "Turn on…"
  ASSERT_TRUE(view().limitsDialog());
  EXPECT_TRUE(view().confirmingLimits());
  dialogButton(view().limitsDialog(), "Edit Claude settings")->click();
  EXPECT_FALSE(view().confirmingLimits());
  EXPECT_EQ(readFile(claudeSettings()), before);
  EXPECT_EQ(view().actionMessage()->text(),
            "You already have a Claude Code status line; Zembrol will not replace it. Settings "
            "were not modified.");
  EXPECT_EQ(card(AgentProvider::claudeCode).step(2)->title()->text(),
            "Show Claude limits on your phone");
}

TEST_F(SetupWindowTest, AHookWrittenElsewhereShowsAtTheNextTick) {
  codexInstalled = true;
  view().show();
  SetupCardWidget& codex = card(AgentProvider::codex);
  EXPECT_EQ(codex.step(1)->title()->text(), "Connect Zembrol");
  // Calls the manager directly and bypasses the page's own button, so the page gets no cue to
  // refresh and shows the old title until its next tick.
  manager().installCodexHooks();  // as the guide or another program would
  EXPECT_EQ(codex.step(1)->title()->text(), "Connect Zembrol") << "not before the tick";
  tick();
  EXPECT_EQ(codex.step(1)->title()->text(), "Connected to Zembrol");
  EXPECT_EQ(codex.badge()->text(), "Almost there");
  EXPECT_EQ(codex.step(2)->step().state, SetupStepState::waiting);
  EXPECT_TRUE(codex.step(2)->symbol()->isTurning()) << "the waiting step's spinner turns";
  EXPECT_FALSE(codex.step(1)->symbol()->isTurning());
  EXPECT_EQ(codex.step(2)->button()->text(), "Open Codex");
  EXPECT_TRUE(codex.step(2)->button()->isEnabled());
  EXPECT_EQ(codex.step(3)->detail()->text(),
            "Start any task in Codex — this turns green by itself.");
  // The footer shows a message left by an action started elsewhere.
  EXPECT_NE(view().actionMessage()->text().toStdString().find("Codex hooks installed"),
            std::string::npos);

  // While the page is hidden a tick re-reads nothing, so the removal below goes unnoticed and the
  // card keeps its older title.
  view().hide();
  manager().removeCodexHooks();
  tick();
  EXPECT_EQ(codex.step(1)->title()->text(), "Connected to Zembrol") << "no ticks while hidden";
}

// A codex that only the session's PATH names (a login shell's profile may set PATH afresh):
// the row finds it, reads its sign-in and ticks, with no word of a missing command.
TEST_F(SetupWindowTest, ACodexOnlyTheSessionsPathNamesIsSignedInAndReady) {
  codexInstalled = true;  // ~/.codex is there
  const fs::path codexProgram = sessionPath / "codex";
  fs::create_directories(sessionPath);
  { std::ofstream(codexProgram) << "#!/bin/sh\necho 'Logged in using ChatGPT'\n"; }
  // The script needs the execute bit to be run. The block above has already closed the stream,
  // which flushes the text and matters on Linux, where a file still open for writing cannot be
  // executed.
  fs::permissions(codexProgram, fs::perms::owner_all);
  view().show();
  SetupCardWidget& codex = card(AgentProvider::codex);

  // Ticks on each pass, since the page re-reads at ticks and the sign-in answer may arrive several
  // passes later. On a timeout the message prints what the row showed last.
  ASSERT_TRUE(serveUntil([&] {
    tick();
    return codex.step(0)->detail()->text() == "Signed in and ready.";
  })) << codex.step(0)->detail()->text().toStdString();
  EXPECT_EQ(codex.step(0)->title()->text(), "Codex found");
  EXPECT_EQ(codex.step(0)->step().state, SetupStepState::done);
  EXPECT_EQ(manager().codexReadiness().kind(), CodexReadiness::Kind::ready);
}

// Counts the paints of a window's widgets.
class PaintCounter : public QObject {
 public:
  // Watches the window and the descendants that exist at this moment; widgets created later are
  // not counted, so it has to be made after the page is complete.
  explicit PaintCounter(QWidget& window) {
    window.installEventFilter(this);
    for (QWidget* child : window.findChildren<QWidget*>()) child->installEventFilter(this);
  }
  int paints = 0;
  // Class names of the painted widgets, printed on failure to show which part was redrawn.
  QStringList painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    ++paints;
    painted << QString::fromUtf8(watched->metaObject()->className());
    // False passes the event on, so the widgets still paint as usual while being counted.
    return false;
  }
};

// Left open behind other windows, the page re-reads every 2 s and draws again only what changed:
// a minute with nothing new paints nothing, and the next change paints.
TEST_F(SetupWindowTest, AMinuteWithNothingNewPaintsNothing) {
  // No step waits: no spinner turns (its frames repaint what lies under it).
  claudeInstalled = true;
  settings.setObserveCodexSessions(false);
  view().resize(560, 720);
  view().show();
  // Lets the page reach its resting state and delivers the paints of the first showing before the
  // counter is attached.
  tick();
  QApplication::processEvents();
  for (const QLabel* label : view().findChildren<QLabel*>()) {
    if (const auto* symbol = dynamic_cast<const SymbolLabel*>(label)) {
      // A turning spinner would paint by itself and spoil the count, so the test stops here if its
      // preparation left one running.
      ASSERT_FALSE(symbol->isTurning());
    }
  }
  PaintCounter counter(*view().window());
  // Thirty ticks of 2 s make the minute. Events are processed after each one because update() only
  // posts a repaint, and several posted repaints could merge into one.
  for (int i = 0; i < 30; ++i) {
    tick();
    QApplication::processEvents();
  }
  EXPECT_EQ(counter.paints, 0) << counter.painted.join(", ").toStdString();

  manager().installClaudeHooks();
  tick();
  QApplication::processEvents();
  // Also shows that the counter works, so the zero above means that nothing was painted and not
  // that nothing was seen.
  EXPECT_GT(counter.paints, 0) << "a change is drawn";
}

// Claude Code's many events push Codex's out of the store's history; Codex was still heard.
TEST_F(SetupWindowTest, CodexStaysHeardAfterManyClaudeCodeEvents) {
  codexInstalled = true;
  claudeInstalled = true;
  manager().installCodexHooks();
  manager().installClaudeHooks();
  // Stamps each event with the fixture's clock at the time of the call. Ids differ from event to
  // event while the session stays the same.
  const auto record = [&](std::string id, AgentProvider provider) {
    AgentEvent event;
    event.id = std::move(id);
    event.provider = provider;
    event.sessionID = "s";
    event.eventName = "PreToolUse";
    event.occurredAt = clock.now();
    manager().store().record(std::move(event));
  };
  record("codex", AgentProvider::codex);
  // Moves on after the Codex event, so that event is 2 minutes old in the text expected below
  // while the 600 that follow are fresh.
  clock.advance(2min);
  for (int i = 0; i < 600; ++i) record("claude" + std::to_string(i), AgentProvider::claudeCode);
  view().show();
  SetupCardWidget& codex = card(AgentProvider::codex);
  EXPECT_EQ(codex.badge()->text(), "Connected");
  EXPECT_EQ(codex.step(2)->title()->text(), "Codex trusts the hook");
  EXPECT_EQ(codex.step(3)->detail()->text(),
            "Last activity 2 minutes ago. The top of your screen glows while Codex works.");
  EXPECT_EQ(card(AgentProvider::claudeCode).badge()->text(), "Connected");
}

TEST_F(SetupWindowTest, DisconnectAsksFirstAndThenTheBadgeNoLongerSaysConnected) {
  claudeInstalled = true;
  manager().installClaudeHooks();
  // Installed hooks alone do not make the badge say "Connected"; it takes an event heard from the
  // agent, so one is recorded before the page is shown.
  AgentEvent event;
  event.id = "e1";
  event.provider = AgentProvider::claudeCode;
  event.sessionID = "s";
  event.eventName = "PreToolUse";
  event.occurredAt = clock.now();
  manager().store().record(std::move(event));
  view().show();
  SetupCardWidget& claude = card(AgentProvider::claudeCode);
  EXPECT_EQ(claude.badge()->text(), "Connected");
  ASSERT_EQ(claude.step(1)->button()->text(), "Disconnect");

  claude.step(1)->button()->click();
  ASSERT_TRUE(view().disconnectDialog());
  EXPECT_EQ(view().disconnectDialog()->windowTitle(), "Disconnect Claude Code?");
  EXPECT_TRUE(manager().hooksInstalled(AgentProvider::claudeCode)) << "acted before asking";
  dialogButton(view().disconnectDialog(), "Cancel")->click();
  EXPECT_FALSE(view().disconnectDialog());
  EXPECT_TRUE(manager().hooksInstalled(AgentProvider::claudeCode));
  EXPECT_EQ(claude.badge()->text(), "Connected");

  claude.step(1)->button()->click();
  ASSERT_TRUE(view().disconnectDialog());
  dialogButton(view().disconnectDialog(), "Disconnect")->click();
  EXPECT_FALSE(manager().hooksInstalled(AgentProvider::claudeCode));
  EXPECT_EQ(claude.step(1)->title()->text(), "Connect Zembrol");
  // The recorded event is still from this run, but without installed hooks it no longer counts as
  // a sign of a live connection.
  EXPECT_NE(claude.badge()->text(), "Connected") << "the events are history now";
}

// A confirmation is wide enough for the window manager to show its title whole.
TEST_F(SetupWindowTest, ConfirmationsAreWideEnoughForTheirTitle) {
  codexInstalled = true;
  view().show();
  card(AgentProvider::codex).step(1)->button()->click();  // "Connect…"
  QMessageBox* dialog = view().connectDialog();
  ASSERT_TRUE(dialog);
  // Waits until the dialog is really on screen, since its width is settled by the layout done when
  // it is shown.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  QFont bold = dialog->font();
  bold.setBold(true);
  const int title = QFontMetrics(bold).horizontalAdvance(dialog->windowTitle());
  // Beside the title, a title bar holds the window's icon and its three buttons.
  EXPECT_GE(dialog->width(), title + 120) << dialog->windowTitle().toStdString();
  EXPECT_GE(dialog->width(), confirmationWidth(dialog->windowTitle(), dialog->font()));
  dialogButton(dialog, "Cancel")->click();
}

// After a restart the store is empty, but the shell remembers that the hooks were heard.
TEST_F(SetupWindowTest, HooksHeardBeforeARestartStayTrustedAndConnected) {
  codexInstalled = true;
  manager().installCodexHooks();
  // Stands in for what the shell remembers. The event store stays empty, so trust and "Working"
  // can come from this time alone; Claude Code has no entry and still waits, which shows that the
  // memory is kept per agent.
  heardBefore[AgentProvider::codex] = clock.now() - 3h;
  view().show();
  SetupCardWidget& codex = card(AgentProvider::codex);
  EXPECT_EQ(codex.badge()->text(), "Connected");
  EXPECT_EQ(codex.step(2)->title()->text(), "Codex trusts the hook");
  EXPECT_EQ(codex.step(3)->title()->text(), "Working");
  EXPECT_EQ(card(AgentProvider::claudeCode).step(3)->title()->text(),
            "Waiting for the first event");
}

TEST_F(SetupWindowTest, TheConnectionCheckRunsTheRealHelper) {
  manager().startBroker();
  ASSERT_TRUE(manager().brokerRunning());
  view().show();
  EXPECT_EQ(view().checkButton()->text(), "Check connection");
  view().checkButton()->click();
  // The click returns with the check under way, and the answer arrives later through the event
  // loop. Until then the disabled button prevents a second check from starting.
  EXPECT_EQ(view().checkButton()->text(), "Checking…");
  EXPECT_FALSE(view().checkButton()->isEnabled());
  // isVisibleTo() asks about the line relative to the page. It is hidden during the first check
  // because there is no earlier result to keep.
  EXPECT_FALSE(view().resultLine()->isVisibleTo(&view()));
  ASSERT_TRUE(serveUntil([&] { return !view().testing(); }));
  EXPECT_EQ(view().checkButton()->text(), "Check connection");
  EXPECT_TRUE(view().checkButton()->isEnabled());
  EXPECT_EQ(view().resultLabel()->text(), "Connection check passed: helper → Zembrol works.");
  EXPECT_EQ(view().resultSymbol()->symbol(), InspectorSymbol::checkmarkCircleFill);
  EXPECT_TRUE(near(drawnColor(view().resultSymbol()), setupcolors::green()));
  // The self-test event is no activity of Claude Code.
  EXPECT_EQ(card(AgentProvider::claudeCode).step(3)->title()->text(),
            "Waiting for the first event");

  // A second check keeps the first result in view while it runs.
  view().checkButton()->click();
  EXPECT_EQ(view().checkButton()->text(), "Checking…");
  EXPECT_TRUE(view().resultLine()->isVisibleTo(&view()));
  EXPECT_EQ(view().resultLabel()->text(), "Connection check passed: helper → Zembrol works.");
  ASSERT_TRUE(serveUntil([&] { return !view().testing(); }));
  EXPECT_EQ(view().resultLabel()->text(), "Connection check passed: helper → Zembrol works.");
}

TEST_F(SetupWindowTest, OpenCodeRulesOverTheUsersOwnDenyStayDone) {
  openCodeInstalled = true;
  // With watching on, the step before the approval rules is already done, so the card starts at
  // "Almost there".
  settings.setObserveCodexSessions(true);
  writeFile(openCodeConfig(), R"({"permission": {"bash": "deny"}})");
  view().show();
  SetupCardWidget& openCode = card(AgentProvider::openCode);
  EXPECT_EQ(openCode.badge()->text(), "Almost there");
  EXPECT_EQ(openCode.step(3)->detail()->text(),
            "Start a task in OpenCode — this turns green by itself.");
  EXPECT_EQ(openCode.step(3)->step().state, SetupStepState::waiting);

  ASSERT_EQ(openCode.step(2)->button()->text(), "Turn on…");
  openCode.step(2)->button()->click();
  ASSERT_TRUE(view().connectDialog());
  EXPECT_EQ(view().connectDialog()->windowTitle(), "Connect OpenCode?");
  dialogButton(view().connectDialog(), "Connect")->click();
  EXPECT_EQ(openCode.step(2)->step().state, SetupStepState::done);
  EXPECT_EQ(openCode.step(2)->title()->text(), "Commands and edits ask for approval");
  // Connecting adds the approval rules around the user's entry. A "deny" is stricter than asking,
  // so it stays and the step still counts as done.
  EXPECT_EQ(json::parse(readFile(openCodeConfig()))["permission"]["bash"], "deny")
      << "the user's deny is kept";

  // The option below is the same setting: turning it off turns the step back at once.
  ASSERT_TRUE(view().observeSwitch()->isChecked());
  // Although the setting is named after Codex, it also governs OpenCode's step 1. The card has to
  // follow at once here, since no tick comes between the click and the checks.
  view().observeSwitch()->click();
  EXPECT_FALSE(settings.observeCodexSessions());
  EXPECT_EQ(openCode.step(1)->title()->text(), "Turn on session watching");
  EXPECT_EQ(openCode.badge()->text(), "Setup needed");
  openCode.step(1)->button()->click();  // "Turn on"
  EXPECT_TRUE(settings.observeCodexSessions());
  EXPECT_TRUE(view().observeSwitch()->isChecked());
}

// A list of requests that OpenCode's server sends too long to read is told in the OpenCode
// card, in one quiet line under its steps: from a server on 127.0.0.1 through the real bridge
// and session watching. Once the list fits, the line goes; with watching off, nothing is told.
TEST_F(SetupWindowTest, ADroppedOpenCodeRequestListIsToldInOneQuietLineUntilItFits) {
  testing::OpenCodeListServer server(home.str(), clock.now());
  // The factory is set before watching starts, so the bridge that gets made talks to the test's
  // server.
  openCodeBridgeFactory = server.bridgeFactory(clock, home.str());
  openCodeInstalled = true;
  settings.setObserveCodexSessions(true);
  manager().setObservingSessions(true);
  view().show();
  SetupCardWidget& openCode = card(AgentProvider::openCode);
  QLabel* note = openCode.note();
  ASSERT_NE(note, nullptr);
  EXPECT_FALSE(note->isVisible());

  ASSERT_TRUE(serveUntil([&] {
    // Evaluates directly instead of ticking: the replies come over a real socket in real time,
    // which the fixture's scheduler does not control.
    view().evaluate();
    return note->isVisible();
  }));
  EXPECT_EQ(note->text().toStdString(),
            "OpenCode's server sent a list of requests too long to read, so some of its requests "
            "may not reach Zembrol. Answer them in OpenCode.");
  // Quiet: a footnote in the secondary colour, below the last step.
  EXPECT_LT(note->font().pointSizeF(), openCode.step(3)->title()->font().pointSizeF());
  EXPECT_EQ(note->palette().color(QPalette::WindowText), setupcolors::secondary(openCode));
  EXPECT_GT(note->y(), openCode.step(3)->y());

  server.tooLong = false;
  // Noted after the server starts sending a short list. The count must have risen by the time the
  // line goes, which ties its going to a new list having been asked for and not to mere time
  // passing.
  const std::size_t asked = server.listsAsked();
  ASSERT_TRUE(serveUntil([&] {
    view().evaluate();
    return !note->isVisible();
  }));
  EXPECT_GT(server.listsAsked(), asked);

  // Brings the line back first, so that its absence at the end is due to watching being switched
  // off while the list is still too long.
  server.tooLong = true;
  ASSERT_TRUE(serveUntil([&] {
    view().evaluate();
    return note->isVisible();
  }));
  manager().setObservingSessions(false);
  view().evaluate();
  EXPECT_FALSE(note->isVisible());
}

TEST_F(SetupWindowTest, InputMonitoringGrantedDuringTheRunAsksForARestart) {
  // Called for its effect: the answer at this moment is kept as the launch state. Access granted
  // afterwards differs from it, and that difference is what turns the step into "Restart Zembrol
  // to finish".
  inputMonitoring.grantedAtLaunch();  // the launch snapshot: not granted
  view().show();
  SetupCardWidget& permissions = *view().permissionsCard();
  EXPECT_EQ(permissions.step(0)->title()->text(), "Allow touchpad access");
  permissions.step(0)->button()->click();
  EXPECT_EQ(accessPrompts, 1);
  permissions.step(0)->button()->click();  // the second time opens the help page instead
  // Still 1: the access prompt is raised once per run, and later clicks take the other path.
  EXPECT_EQ(accessPrompts, 1);

  accessGranted = true;
  tick();
  EXPECT_EQ(permissions.step(0)->title()->text(), "Restart Zembrol to finish");
  EXPECT_EQ(permissions.step(0)->button()->text(), "Restart");
  EXPECT_EQ(permissions.badge()->text(), "Setup needed");
  permissions.step(0)->button()->click();
  EXPECT_EQ(relaunches, 1);
}

TEST_F(SetupWindowTest, InputMonitoringGrantedAtLaunchIsAllowed) {
  // Here the grant comes before the snapshot, the reverse of the test above, so launch state and
  // present state agree and no restart is asked for.
  accessGranted = true;
  inputMonitoring.grantedAtLaunch();
  SetupCardWidget& permissions = *view().permissionsCard();
  EXPECT_EQ(permissions.step(0)->title()->text(), "Touchpad access is allowed");
  // isHidden() is true when the button itself was hidden, whether or not the window is on screen.
  EXPECT_TRUE(permissions.step(0)->button()->isHidden());
  EXPECT_EQ(permissions.badge()->text(), "Allowed");
  EXPECT_TRUE(near(drawnColor(permissions.badge()), setupcolors::green()));
}

TEST_F(SetupWindowTest, TheLoginSwitchFollowsTheLoginItemAndSaysWhyItFailed) {
  view().show();
  const QString caption = "So the glow and approvals work right after you log in.";
  EXPECT_FALSE(view().loginSwitch()->isChecked());
  EXPECT_EQ(view().loginCaption()->text(), caption);

  loginItem.failure = "Not a directory";
  view().loginSwitch()->click();
  // The switch shows the login item's actual state and not the click, so a failed change puts it
  // back and the caption gives the reason.
  EXPECT_FALSE(view().loginSwitch()->isChecked()) << "springs back";
  EXPECT_EQ(view().loginCaption()->text(), "Could not change this setting: Not a directory");
  EXPECT_EQ(view().loginCaption()->palette().color(QPalette::WindowText), setupcolors::orange());

  loginItem.failure.reset();
  view().loginSwitch()->click();
  EXPECT_TRUE(view().loginSwitch()->isChecked());
  // A successful change also clears the error, bringing the ordinary caption back.
  EXPECT_EQ(view().loginCaption()->text(), caption);
  // Changed without telling the page, so the switch notices it at the next tick.
  loginItem.on = false;  // removed behind our back
  tick();
  EXPECT_FALSE(view().loginSwitch()->isChecked());
}

TEST_F(SetupWindowTest, TheRealAutostartFileDrivesTheSwitch) {
  // As root too: a file where the autostart folder goes makes the write fail.
  testing::TempDir config;
  AutostartLoginItem autostart(config.str(), "/usr/bin/zembrol");
  SetupEnvironment e = environment();
  // Swaps the fixture's fake for the real login item in a copy of the environment. The object is
  // declared before the page, so the pointer stays valid for as long as the page lives.
  e.loginItem = &autostart;
  // A plain file now has the name of the needed folder, so the system reports "Not a directory",
  // the reason expected in the caption.
  std::ofstream(config.path() / "autostart") << "";
  AgentSetupView page(
      manager(), settings, e, [] {}, nullptr);
  page.setLaunchAtLogin(true);
  EXPECT_FALSE(page.loginSwitch()->isChecked());
  EXPECT_EQ(page.loginCaption()->text(), "Could not change this setting: Not a directory");
  // With the obstacle gone the same call succeeds: on creates the autostart file, off deletes it,
  // and the switch follows both.
  fs::remove(config.path() / "autostart");
  page.setLaunchAtLogin(true);
  EXPECT_TRUE(page.loginSwitch()->isChecked());
  EXPECT_TRUE(fs::exists(autostart.path()));
  page.setLaunchAtLogin(false);
  EXPECT_FALSE(fs::exists(autostart.path()));
  EXPECT_FALSE(page.loginSwitch()->isChecked());
}

// The button beside "Check connection" says what it opens: the touchpad swipe debugger, not a
// view of the connection check (whose result shows under the buttons).
TEST_F(SetupWindowTest, DiagnosticsOpensTheShellsWindow) {
  EXPECT_EQ(view().diagnosticsButton()->text(), "Gesture Diagnostics");
  view().diagnosticsButton()->click();
  // Counted by the callback that controller() passes in, so the page hands the request to its
  // owner and opens no window itself.
  EXPECT_EQ(diagnosticsOpened, 1);
}

}  // namespace
}  // namespace zembrol
