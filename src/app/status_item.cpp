/*
 * Everything shown is pulled from the Source functions at the moment it is needed, and each choice
 * is passed on to an Actions function; the class holds only the menu and the tray icon. The menu
 * is filled at construction and again whenever it is about to show, so its rows are as old as its
 * opening. The icon is different: it changes only when updateStatusIcon() is called, and that does
 * nothing until install() has found a tray.
 */
#include "app/status_item.h"

#include <QApplication>
#include <QColor>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidgetAction>

#include "app/status_icon.h"
#include "model/localization.h"
#include "model/log.h"

namespace zembrol {

namespace {

QString localText(std::string_view english) { return QString::fromStdString(localized(english)); }

QColor toneColor(SessionDetailTone tone, const QPalette& palette) {
  switch (tone) {
    case SessionDetailTone::alert:
      return QColor(255, 59, 48);
    // The disabled text colour follows the desktop's palette, and the tertiary tone is the same
    // colour at 60% opacity.
    case SessionDetailTone::secondary:
      return palette.color(QPalette::Disabled, QPalette::WindowText);
    case SessionDetailTone::tertiary: {
      QColor faint = palette.color(QPalette::Disabled, QPalette::WindowText);
      faint.setAlphaF(0.6f);
      return faint;
    }
  }
  return palette.color(QPalette::WindowText);
}

QPixmap dotImage(const QColor& color, bool idle) {
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1;
  // Ten points square: at ratio 2 that is 20 by 20 pixels. The ratio is set before the painter
  // opens, so the dot is drawn in points.
  QPixmap pixmap(QSize(10, 10) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  sessionDot(painter, color, idle, QRectF(0, 0, 10, 10));
  return pixmap;
}

}  // namespace

QString statusText(const std::optional<LiveGlowStyle>& style) {
  if (!style || style->entries.empty()) return localText("No agents working");
  QStringList names;
  bool waiting = false;
  for (const LiveGlowEntry& entry : style->entries) {
    names << QString::fromUtf8(displayName(entry.provider).data(),
                               static_cast<int>(displayName(entry.provider).size()));
    // One bright entry turns the whole sentence to waiting, while the names still list every
    // glowing agent, not just the one that waits.
    waiting = waiting || entry.bright;
  }
  return names.join(QStringLiteral(", ")) +
         (waiting ? localText(": waiting for your answer") : localText(" working"));
}

// The menu is filled before the constructor returns, so liveStyle, visibility and clock must be
// set by then: they are called unchecked, and an empty std::function throws. Sessions,
// requestWaiting and the actions may be left empty.
StatusItem::StatusItem(Source source, Actions actions, QObject* parent)
    : QObject(parent),
      m_source(std::move(source)),
      m_actions(std::move(actions)),
      m_menu(std::make_unique<QMenu>()) {
  // The modifiers are read once, as the menu opens: pressing one later needs a reopening. Most
  // X window managers take Alt with a click for themselves (it moves windows); Shift they leave.
  connect(m_menu.get(), &QMenu::aboutToShow, this, [this] {
    // Asks the window system for the keys held now; the state kept from past events could be
    // stale, since a click on the tray need not bring the application any key event.
    const Qt::KeyboardModifiers held = QGuiApplication::queryKeyboardModifiers();
    rebuildMenu(held.testFlag(Qt::AltModifier) || held.testFlag(Qt::ShiftModifier));
  });
  // A menu that hangs from no menu bar matches no shortcut of its items: it does so itself.
  m_menu->installEventFilter(this);
  rebuildMenu(false);
}

StatusItem::~StatusItem() = default;

bool StatusItem::eventFilter(QObject* watched, QEvent* event) {
  if (watched != m_menu.get() || event->type() != QEvent::KeyPress) return false;
  // The modifiers are part of the comparison, so Ctrl+Shift+R does not match Ctrl+R.
  const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
  for (QAction* action : m_menu->actions()) {
    // A disabled row is passed over: Ctrl+R with no request waiting goes on to the menu as an
    // ordinary key.
    if (action->isEnabled() && !action->shortcut().isEmpty() && action->shortcut() == pressed) {
      // The menu closes first, so whatever the action opens does not appear beneath it.
      m_menu->hide();
      action->trigger();
      return true;
    }
  }
  return false;
}

// Once the icon exists a further call does nothing. After a missing tray m_tray is still null, so
// a later call tries again.
void StatusItem::install() {
  if (m_tray) return;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    logWarning("app", "zembrol.app no system tray: the tray icon is not shown");
    return;
  }
  m_tray = std::make_unique<QSystemTrayIcon>();
  // The tray icon only borrows the menu. m_tray is declared after m_menu and so is destroyed
  // first, before the menu it points to.
  m_tray->setContextMenu(m_menu.get());
  // A left click opens the menu too: there is nothing else to click for.
  connect(m_tray.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) m_menu->popup(QCursor::pos());
          });
  // The icon is set before show(), so the tray is not asked to show an empty one.
  updateStatusIcon();
  m_tray->show();
}

QString StatusItem::toolTip() const {
  return QStringLiteral("Zembrol: ") + statusText(m_source.liveStyle());
}

void StatusItem::updateStatusIcon() {
  if (!m_tray) return;
  const std::optional<LiveGlowStyle> style = m_source.liveStyle();
  std::vector<QColor> colors;
  bool attention = false;
  if (style) {
    for (const LiveGlowEntry& entry : style->entries) {
      colors.push_back(m_source.primaryColor(entry.provider));
      attention = attention || entry.bright;
    }
  }
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1;
  // At least two pixels per point, even on a plain screen: ratio 1 gives a 36 by 36 image, ratio 3
  // gives 54 by 54.
  StatusIconImage icon = statusIcon(!colors.empty(), attention, colors, std::max<qreal>(ratio, 2));
  if (icon.isTemplate) {
    // Trays here do not tint: draw the outline in the panel's text colour.
    QImage tinted = icon.image;
    QPainter painter(&tinted);
    // SourceIn keeps the alpha already in the image and replaces only the colour, so the outline's
    // smooth edges survive the fill.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), QApplication::palette().color(QPalette::WindowText));
    painter.end();
    icon.image = tinted;
  }
  m_tray->setIcon(QIcon(QPixmap::fromImage(icon.image)));
  m_tray->setToolTip(toolTip());
}

void StatusItem::rebuildMenu(bool developer) {
  QMenu& menu = *m_menu;
  // The QMenu object stays, because the tray and the event filter hold on to it; only its rows are
  // replaced. Actions the menu owns are deleted here, so a pointer to a row must not be kept
  // across a rebuild.
  menu.clear();
  // The developer rows' submenus belong to the menu; they go with the rows they hung from.
  qDeleteAll(menu.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly));
  menu.setAccessibleName(toolTip());

  menu.addAction(statusText(m_source.liveStyle()))->setEnabled(false);
  addSessionItems();
  menu.addSeparator();

  QAction* answer = menu.addAction(localText("Answer Waiting Request"));
  answer->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  // Read once per rebuild: a request that arrives while the menu is open does not enable the row
  // until the next one.
  answer->setEnabled(m_source.requestWaiting && m_source.requestWaiting());
  connect(answer, &QAction::triggered, this, [this] {
    if (m_actions.answerRequest) m_actions.answerRequest();
  });

  const bool visible = m_source.visibility().userWantsVisible();
  QAction* glow = menu.addAction(visible ? localText("Hide Glow") : localText("Show Glow"));
  connect(glow, &QAction::triggered, this, [this, glow] {
    if (m_actions.toggleHUD) m_actions.toggleHUD();
    // The label is read back from the policy instead of being flipped, so it stays right even if
    // the toggle changed nothing.
    glow->setText(m_source.visibility().userWantsVisible() ? localText("Hide Glow")
                                                           : localText("Show Glow"));
  });
  const auto add = [&](std::string_view title, const std::function<void()>& action,
                       const QKeySequence& shortcut = {}) {
    QAction* item = menu.addAction(localText(title));
    item->setShortcut(shortcut);
    // The lambda keeps its own copy of the function. An empty one leaves the row in place, and
    // choosing it does nothing.
    connect(item, &QAction::triggered, this, [action] {
      if (action) action();
    });
  };
  add("Welcome Guide\u2026", m_actions.showOnboarding);
  add("Connect Agents\u2026", m_actions.showSetup);
  add("Settings\u2026", m_actions.showSettings, QKeySequence(Qt::CTRL | Qt::Key_Comma));
  if (developer) {
    menu.addSeparator();
    menu.addAction(QStringLiteral("Developer"))->setEnabled(false);
    // The callback appends to this same menu, so its entries land between the Developer heading
    // and Quit.
    if (m_actions.addDeveloperItems) m_actions.addDeveloperItems(menu);
  }
  menu.addSeparator();
  add("Quit Zembrol", m_actions.quit, QKeySequence(Qt::CTRL | Qt::Key_Q));
}

void StatusItem::addSessionItems() {
  // One reading of the clock serves the query and all rows, so their durations are measured to the
  // same moment.
  const Date now = m_source.clock->now();
  const auto sessions = m_source.sessions ? m_source.sessions(now)
                                          : std::vector<LiveActivityTracker::SessionSnapshot>{};
  // Without sessions there is neither a separator nor a heading.
  if (sessions.empty()) return;
  QMenu& menu = *m_menu;
  menu.addSeparator();
  menu.addAction(localText("Sessions"))->setEnabled(false);
  const QPalette palette = menu.palette();
  for (std::size_t i = 0; i < sessions.size() && i < kMaxSessionRows; ++i) {
    const auto& session = sessions[i];
    const SessionRowTexts texts = sessionRowTexts(session, now);
    // The plain title carries both parts; the row itself shows the detail in its own colour.
    auto* row = new QWidgetAction(&menu);
    row->setText(texts.title + QStringLiteral("   ") + texts.detail);
    row->setEnabled(false);
    auto* widget = new QWidget;
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(8, 2, 12, 2);
    layout->setSpacing(6);
    auto* dot = new QLabel;
    dot->setPixmap(dotImage(m_source.primaryColor(session.provider),
                            session.state == LiveActivityTracker::SessionSnapshot::State::idle));
    auto* label = new QLabel;
    label->setTextFormat(Qt::RichText);
    // The label is rich text, so title and detail are escaped: a "<" in a project name would
    // otherwise start a tag. Filling the three places in one call keeps a "%2" inside a title from
    // being taken for a placeholder. HexArgb carries the alpha of the faint tone.
    label->setText(QStringLiteral("%1&nbsp;&nbsp;&nbsp;<span style=\"color:%2\">%3</span>")
                       .arg(texts.title.toHtmlEscaped(),
                            toneColor(texts.tone, palette).name(QColor::HexArgb),
                            texts.detail.toHtmlEscaped()));
    layout->addWidget(dot);
    layout->addWidget(label, 1);
    // The action takes ownership of the widget, and with it the layout and both labels; the action
    // itself is the menu's child.
    row->setDefaultWidget(widget);
    menu.addAction(row);
  }
  // Eleven sessions give eight rows and "+3 more"; exactly eight give no such line.
  if (sessions.size() > kMaxSessionRows) {
    menu.addAction(localText("+%1 more").arg(sessions.size() - kMaxSessionRows))->setEnabled(false);
  }
}

}  // namespace zembrol
