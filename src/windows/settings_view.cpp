/*
 * Assembles the settings window's tabs in a fixed order. Each page comes from its own factory or
 * class and receives just the settings, models and services it works with; the view adds an icon
 * and a title and keeps nothing but the onboarding callback.
 */
#include "windows/settings_view.h"

#include "windows/agent_setup_view.h"
#include "windows/inspector_symbols.h"
#include "windows/settings_tabs.h"

namespace zembrol {

// The pointers in services go to the pages as they are, so what they point to has to outlive the
// view.
ZembrolSettingsView::ZembrolSettingsView(ZembrolSettings& settings, AgentConnections& agents,
                                         RemoteApprovalModel& remote,
                                         std::function<void()> openDiagnostics,
                                         std::function<void()> openOnboarding,
                                         SettingsViewServices services, QWidget* parent)
    : QTabWidget(parent), m_openOnboarding(std::move(openOnboarding)) {
  setObjectName(QStringLiteral("settingsView"));
  setMinimumSize(600, 560);
  const QColor ink = palette().color(QPalette::WindowText);
  // addTab() makes the tab widget the page's owner, which is why the calls below release() their
  // unique_ptr. The icons are drawn once, in the text colour the palette has during construction.
  const auto add = [&](QWidget* page, InspectorSymbol symbol, const QString& title) {
    addTab(page, QIcon(symbolPixmap(symbol, ink, 16, devicePixelRatioF())), title);
  };
  add(makeAppearanceTab(settings, services.screens).release(), InspectorSymbol::paintpalette,
      tr("Appearance"));
  add(makeNotificationsTab(settings, services.sounds, services.soundPlayer).release(),
      InspectorSymbol::bell, tr("Notifications"));
  add(makeBehaviorTab(settings).release(), InspectorSymbol::switch2, tr("Behavior"));
  // Takes over the setup surroundings and the diagnostics callback, so neither can be used after
  // this call.
  add(new AgentSetupView(agents, settings, std::move(services.setupEnvironment),
                         std::move(openDiagnostics), {}),
      InspectorSymbol::puzzlepiece, tr("Integrations"));
  add(makePhonesTab(remote, settings).release(), InspectorSymbol::iphone, tr("Phones"));
}

std::unique_ptr<QWidget> makeSettingsView(ZembrolSettings& settings, AgentConnections& agents,
                                          RemoteApprovalModel& remote,
                                          std::function<void()> openDiagnostics,
                                          std::function<void()> openOnboarding,
                                          SettingsViewServices services) {
  return std::make_unique<ZembrolSettingsView>(settings, agents, remote, std::move(openDiagnostics),
                                               std::move(openOnboarding), std::move(services));
}

}  // namespace zembrol
