/*
 * Builds the developer rows and holds the small helpers that their handlers share. Each submenu
 * comes from a list of title and value pairs; the value is stored in the action as text, and a
 * click passes the action to the DeveloperActions method, which reads the value back with
 * representedText. Marks follow a two-step rule: the click handler first undoes Qt's own toggle,
 * then the chosen method calls checkOnly if it accepts the value. The choice lists are built on
 * first use and kept for the life of the process.
 */
#include "app/developer_menu.h"

#include <QAction>
#include <QMenu>

#include <cctype>
#include <functional>

#include "hud/hud_visual_state.h"
#include "model/localization.h"
#include "model/mock_scenario.h"

namespace zembrol {

namespace {

// Takes the text as it is, without a lookup in the translations. Submenu titles and the choices in
// them go through here, while the direct rows of the menu go through localText.
QString plain(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

template <class E>
std::string raw(E value) {
  return std::string(rawValue(value));
}

QString localText(std::string_view english) { return QString::fromStdString(localized(english)); }

// A submenu of choices; the checked one (if any) carries the mark.
QMenu& addChoices(QMenu& menu, std::string_view title, const developermenu::Choices& choices,
                  std::optional<std::string_view> checked,
                  const std::function<void(QAction&)>& choose) {
  // The parent menu owns the submenu, and the submenu owns its actions, so nothing here has to be
  // deleted by hand.
  auto* submenu = new QMenu(plain(title), &menu);
  menu.addMenu(submenu);
  for (const auto& [itemTitle, value] : choices) {
    QAction* item = submenu->addAction(plain(itemTitle));
    // The action keeps its own copy of the value, so the list may be a temporary one, as the
    // scenario list is.
    item->setData(plain(value));
    // Without a checked value the rows are plain commands and never show a mark; the scenarios and
    // the appearances are built that way.
    if (checked) {
      item->setCheckable(true);
      item->setChecked(value == *checked);
    }
    // Qt toggles a checkable action before it emits triggered. Clicking an unchecked row arrives
    // with on = true, so the mark is set back to false; clicking the checked row arrives with
    // false and goes back to true. setChecked does not emit triggered, so this cannot call itself.
    // The callback is captured by copy because the caller's function object ends with the call
    // that builds the menu.
    QObject::connect(item, &QAction::triggered, item,
                     [item, choose, checkable = checked.has_value()](bool on) {
                       // The action decides the marks; a refused choice leaves them as they were.
                       if (checkable) item->setChecked(!on);
                       choose(*item);
                     });
  }
  // Returned so that the caller can add rows that are not choices, such as the reset row under the
  // scenarios.
  return *submenu;
}

}  // namespace

namespace developermenu {

const Choices& appearances() {
  // Each state titled with its raw value, capitalised.
  static const Choices choices = [] {
    Choices out;
    for (HudVisualState state : allCases<HudVisualState>()) {
      std::string title(rawValue(state));
      // toupper is defined only for unsigned char values and EOF, so a plain char, which may be
      // negative, is converted first. The letters after the first stay as they are in the raw
      // value.
      title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
      out.emplace_back(std::move(title), rawValue(state));
    }
    return out;
  }();
  return choices;
}

const Choices& contourDebugModes() {
  using Mode = ContourDebugMode;
  static const Choices choices{{"Production", raw(Mode::production)},
                               {"Panel Bounds Test", raw(Mode::panelBounds)},
                               {"Solid Contour Test", raw(Mode::solidContour)},
                               {"Glow Test", raw(Mode::glow)},
                               {"Bottom Edge Geometry Test", raw(Mode::bottomEdgeGeometry)}};
  return choices;
}

const Choices& windowProfiles() {
  // In X11 terms: on every workspace is sticky; the level stacks it above others; "stays put"
  // and screen capture are recorded only. The stored values keep their names.
  using P = HudWindowProfile;
  static const Choices choices{
      {"Every workspace", raw(P::baseline)},
      {"Every workspace, stays put", raw(P::stationary)},
      {"Every workspace, stays put, not transient", raw(P::noTransient)},
      {"Every workspace, stays put, stacked higher", raw(P::statusLevel)},
      {"Current workspace only (default)", raw(P::activeSpace)},
      {"Current workspace only, no screen capture", raw(P::activeSpaceNoSharing)},
      {"Every workspace, stays put, no screen capture", raw(P::stationaryNoSharing)}};
  return choices;
}

const Choices& detectionModes() {
  static const Choices choices{{"Touchpad reader (experimental)", raw(DetectionMode::enhanced)},
                               {"Qt gestures only", raw(DetectionMode::publicCompatibility)}};
  return choices;
}

}  // namespace developermenu

void addDeveloperItems(QMenu& menu, DeveloperActions& actions, const DeveloperMenuState& state) {
  const auto add = [&menu](std::string_view title, std::function<void()> action,
                           const QKeySequence& shortcut = {}) {
    QAction* item = menu.addAction(localText(title));
    // Rows without a shortcut pass an empty key sequence, which assigns none.
    item->setShortcut(shortcut);
    QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] { action(); });
  };
  // The rows' handlers keep this bare pointer, so the actions object has to live as long as the
  // rows can be clicked.
  DeveloperActions* a = &actions;
  add("Test: Welcome Guide (from the start)", [a] { a->showOnboarding(); });
  add("Test: Welcome Guide (permissions page)", [a] { a->showOnboardingPermissions(); });
  add(
      "Open Inspector", [a] { a->showInspector(); }, QKeySequence(Qt::CTRL | Qt::Key_I));
  add("Show Pending Approval", [a] { a->showPendingApproval(); });
  add("Start Managed Codex", [a] { a->startManagedCodex(); });
  add("Codex Test Prompt (work, then approval)", [a] { a->runCodexTestPrompt(); });

  developermenu::Choices scenarios;
  for (MockScenario scenario : allCases<MockScenario>()) {
    scenarios.emplace_back(title(scenario), raw(scenario));
  }
  QMenu& mock = addChoices(menu, "Mock Scenarios", scenarios, std::nullopt,
                           [a](QAction& item) { a->selectScenario(item); });
  mock.addSeparator();
  QAction* reset = mock.addAction(QStringLiteral("Reset Mock State"));
  QObject::connect(reset, &QAction::triggered, reset, [a] { a->resetMockState(); });

  addChoices(menu, "Appearance Test", developermenu::appearances(), std::nullopt,
             [a](QAction& item) { a->selectAppearance(item); });
  menu.addSeparator();
  add(
      "Gesture Diagnostics", [a] { a->showDiagnostics(); }, QKeySequence(Qt::CTRL | Qt::Key_D));
  // Production is checked at every opening, whatever was chosen before.
  addChoices(menu, "Contour Visibility Debugger", developermenu::contourDebugModes(),
             std::string_view("production"),
             [a](QAction& item) { a->selectContourDebugMode(item); });
  // The mark is found by comparing each row's stored text with the raw value of the current
  // profile, so a row's value must be exactly that raw value.
  addChoices(menu, "Window Profile (experiment)", developermenu::windowProfiles(),
             rawValue(state.windowProfile), [a](QAction& item) { a->selectWindowProfile(item); });
  add("Pre-Hidden Swipe Test (hide 10s)", [a] { a->preHiddenSwipeTest(); });
  add("Force Hide HUD", [a] { a->forceHideHUD(); });
  add("Restore HUD", [a] { a->restoreHUD(); });
  add("Simulate Gesture Began", [a] { a->simulateGestureBegan(); });
  add("Simulate Gesture Cancelled", [a] { a->simulateGestureCancelled(); });
  addChoices(menu, "Detection Mode", developermenu::detectionModes(), rawValue(state.detectionMode),
             [a](QAction& item) { a->selectDetectionMode(item); });
}

// One time stands for the callback and the decoding alike, so a simulated swipe shows no delay
// between the two. The caller has to read it from the clock on which the gesture will be judged.
GestureSignal simulatedGesture(GesturePhase phase, std::uint64_t now) {
  GestureSignal signal;
  signal.gesture = {phase, kHorizontalAxis};
  signal.rawEvent.callbackNanoseconds = now;
  signal.rawEvent.eventType = kDockSwipeEventType;
  signal.rawEvent.subtype = kDockSwipeSubtype;
  signal.rawEvent.axis = kHorizontalAxis;
  // The phase field of the raw event: 1 began, 8 cancelled.
  signal.rawEvent.phase = static_cast<std::int64_t>(phase);
  signal.rawEvent.callbackThread = "simulation-main";
  signal.rawEvent.decoderAccepted = true;
  signal.callbackNanoseconds = now;
  signal.decodedNanoseconds = now;
  return signal;
}

std::optional<std::string> representedText(const QAction& item) {
  const QVariant data = item.data();
  // The type is checked first because toString also converts other types: a row holding the number
  // 3 would otherwise be taken for the text "3". A row without data fails the same check.
  if (data.typeId() != QMetaType::QString) return std::nullopt;
  return data.toString().toStdString();
}

void checkOnly(QAction& item) {
  auto* menu = qobject_cast<QMenu*>(item.parent());
  // An action that does not belong to a menu has no sibling rows to clear, so it is only checked.
  if (!menu) {
    item.setChecked(true);
    return;
  }
  for (QAction* each : menu->actions()) {
    // Separators and plain commands in the same menu are passed over. With rows A, B and C and A
    // checked, choosing B leaves A and C unchecked and B checked.
    if (each->isCheckable()) each->setChecked(each == &item);
  }
}

}  // namespace zembrol
