#pragma once
// StatusItem: the tray icon and its menu, the application's one permanent surface besides the
// HUD. The icon shows which agents glow; the menu, rebuilt at every opening, repeats that in
// words, lists the live sessions and offers the waiting request's card, the glow toggle, the
// windows and Quit. Holding Alt or Shift while it opens adds the developer entries. Main thread.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "activity/live_activity_tracker.h"
#include "activity/live_glow_style.h"
#include "model/clock.h"
#include "model/hud_visibility.h"

class QColor;
class QMenu;
class QSystemTrayIcon;

namespace zembrol {

// "No agents working", "Claude Code, Codex working", "Claude Code, Codex: waiting for your
// answer".
QString statusText(const std::optional<LiveGlowStyle>& style);

class StatusItem : public QObject {
  Q_OBJECT

 public:
  // What the menu shows; read afresh at every opening.
  struct Source {
    std::function<std::optional<LiveGlowStyle>()> liveStyle;
    // The live sessions, sorted; empty in preview mode.
    std::function<std::vector<LiveActivityTracker::SessionSnapshot>(Date now)> sessions;
    std::function<HudVisibilityPolicy()> visibility;
    std::function<QColor(AgentProvider)> primaryColor;
    // Whether a request waits for the user's answer.
    std::function<bool()> requestWaiting;
    const Clock* clock = &systemClock();
  };
  struct Actions {
    std::function<void()> toggleHUD;  // the caller flips and applies the visibility policy
    // Opens the waiting request's card with the keyboard in it.
    std::function<void()> answerRequest;
    std::function<void()> showOnboarding;
    std::function<void()> showSetup;
    std::function<void()> showSettings;
    std::function<void()> quit;
    // Appends the developer entries to the menu.
    std::function<void(QMenu&)> addDeveloperItems;
  };

  static constexpr std::size_t kMaxSessionRows = 8;

  StatusItem(Source source, Actions actions, QObject* parent = nullptr);
  ~StatusItem() override;

  // Puts the icon in the system tray. Without a tray (a desktop that has none) it logs once
  // and the application goes on serving.
  void install();
  bool installed() const { return m_tray != nullptr; }
  // Redraws the icon and its tooltip from the live style.
  void updateStatusIcon();
  // Refills the menu; `developer` adds the developer entries.
  void rebuildMenu(bool developer);

  QMenu& menu() { return *m_menu; }
  QSystemTrayIcon* trayIcon() const { return m_tray.get(); }
  QString toolTip() const;

 protected:
  // The open menu's own shortcuts.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void addSessionItems();

  Source m_source;
  Actions m_actions;
  std::unique_ptr<QMenu> m_menu;
  std::unique_ptr<QSystemTrayIcon> m_tray;
};

}  // namespace zembrol
