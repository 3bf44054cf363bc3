/*
 * Gathers screen and wake signals into one recompute, which rebuilds the full geometry list and
 * hands it to onChange. startObserving connects the application's screen signals, each screen's
 * own signals and the wake notifier, and keeps all the connections in one list for stopObserving
 * to undo. The wake comes from logind over D-Bus, through a slot that turns its sleep signal into
 * didWake.
 */
#include "hud/screen_topology.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QScreen>

#include "model/log.h"
#include "platform/main_thread.h"

namespace zembrol {

LogindWakeNotifier::LogindWakeNotifier(QObject* parent) : WakeNotifier(parent) {
  QDBusConnection bus = QDBusConnection::systemBus();
  // The check short-circuits: without a system bus no subscription is tried, and either failure
  // ends in the log line while the object stays usable but silent.
  if (!bus.isConnected() || !bus.connect("org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                                         SLOT(prepareForSleep(bool)))) {
    logInfo("screens", "zembrol.screens wake not watched: no logind on the system bus");
  }
}

void LogindWakeNotifier::prepareForSleep(bool start) {
  // logind sends true before the machine sleeps and false after it wakes.
  if (!start) emit didWake();
}

ScreenTopology::ScreenTopology(const ScreenSource& screens, WakeNotifier& wake, QObject* parent)
    : QObject(parent), m_screens(screens), m_wake(wake) {}

ScreenTopology::~ScreenTopology() { stopObserving(); }

void ScreenTopology::watchScreen(QScreen* screen) {
  const auto changed = [this] { recompute(); };
  m_connections.push_back(connect(screen, &QScreen::geometryChanged, this, changed));
  m_connections.push_back(connect(screen, &QScreen::availableGeometryChanged, this, changed));
  m_connections.push_back(connect(screen, &QScreen::logicalDotsPerInchChanged, this, changed));
  m_connections.push_back(connect(screen, &QScreen::physicalDotsPerInchChanged, this, changed));
}

void ScreenTopology::startObserving() {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    m_connections.push_back(
        connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
          watchScreen(screen);
          recompute();
        }));
    m_connections.push_back(
        connect(app, &QGuiApplication::screenRemoved, this, [this] { recompute(); }));
    m_connections.push_back(
        connect(app, &QGuiApplication::primaryScreenChanged, this, [this] { recompute(); }));
    // screenAdded does not report screens that are already there, so they are hooked up here.
    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
  }
  // Outside the application check, so the wake is watched even without a QGuiApplication.
  m_connections.push_back(connect(&m_wake, &WakeNotifier::didWake, this, [this] { recompute(); }));
  recompute();
}

void ScreenTopology::stopObserving() {
  for (const QMetaObject::Connection& connection : m_connections) disconnect(connection);
  m_connections.clear();
}

void ScreenTopology::recompute() {
  Q_ASSERT(isMainThread());
  // With no receiver nothing is computed, so onChange must be set before startObserving for the
  // first list to arrive.
  if (!onChange) return;
  ScreenGeometryList list;
  for (ScreenInfo& screen : m_screens.screens()) {
    // The descriptor is read before the screen is moved into the list; the other order would read
    // a moved-from object.
    NotchGeometry geometry = NotchGeometry::forScreen(screen.descriptor());
    list.emplace_back(std::move(screen), std::move(geometry));
  }
  onChange(list);
}

}  // namespace zembrol
