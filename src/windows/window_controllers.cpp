/*
 * Builds the content of four windows and decides what a repeated show does with content that
 * exists already. Each controller stores its constructor arguments because the content is made
 * later, when WindowController::show() needs a window and gets it from makeWindow(). Whatever
 * makeWindow() reads, such as the start page or the request to select, must therefore be set
 * before the base show() runs. The raw m_view pointers point into windows handed over to the base
 * class, so they are valid no longer than those windows.
 */
#include "windows/window_controllers.h"

#include <QVBoxLayout>

#include "windows/agent_setup_view.h"
#include "windows/inspector_view.h"
#include "windows/onboarding_view.h"
#include "windows/settings_view.h"

namespace zembrol {

InspectorWindowController::InspectorWindowController(MockAgentService& service,
                                                     ZembrolSettings& settings,
                                                     std::function<void()> openDiagnostics)
    : WindowController(QStringLiteral("Zembrol Inspector — Mock Preview"), {860, 560}, {680, 440}),
      m_service(service),
      m_settings(settings),
      m_openDiagnostics(std::move(openDiagnostics)) {}

void InspectorWindowController::show(std::optional<std::string> requestID) {
  if (!window()) {
    // No view exists yet to take the request, so it is stored for makeWindow() to pass on. It is
    // written only while there is no window; later requests go to the view directly.
    m_initialRequestID = std::move(requestID);
  } else if (requestID && m_view && !m_view->detailView()) {
    // Nothing of the preview is selected any more: nothing was, or the selected request went
    // with its scenario. The window opens on the request it is given again.
    m_view->selectRequest(std::move(requestID));
  }
  WindowController::show();
}

std::unique_ptr<QWidget> InspectorWindowController::makeWindow() {
  auto view =
      std::make_unique<InspectorView>(m_service, m_settings, m_initialRequestID, m_openDiagnostics);
  // Taken before the return hands ownership to the caller; show() reaches the view through this
  // pointer.
  m_view = view.get();
  return view;
}

SettingsWindowController::SettingsWindowController(ZembrolSettings& settings,
                                                   AgentConnections& agents,
                                                   RemoteApprovalModel& remote,
                                                   std::function<void()> openDiagnostics,
                                                   std::function<void()> openOnboarding,
                                                   SettingsViewServices services)
    : WindowController(QStringLiteral("Zembrol Settings"), {680, 760}, {600, 560}),
      m_settings(settings),
      m_agents(agents),
      m_remote(remote),
      m_openDiagnostics(std::move(openDiagnostics)),
      m_openOnboarding(std::move(openOnboarding)),
      m_services(std::move(services)) {}

std::unique_ptr<QWidget> SettingsWindowController::makeWindow() {
  // The stored callbacks and services are passed without std::move, so the members still hold them
  // if the window has to be built again.
  return makeSettingsView(m_settings, m_agents, m_remote, m_openDiagnostics, m_openOnboarding,
                          m_services);
}

namespace {

// A window with the title bar's close button only: it cannot be resized or minimised.
void closeButtonOnly(QWidget& window) {
  // CustomizeWindowHint switches off Qt's default title bar hints, leaving just those named here.
  // Changing the flags of a visible widget hides it, so this belongs before the first show.
  window.setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                        Qt::CustomizeWindowHint);
}

}  // namespace

SetupWindowController::SetupWindowController(AgentConnections& agents, ZembrolSettings& settings,
                                             SetupEnvironment environment,
                                             std::function<void()> openDiagnostics)
    : WindowController(QStringLiteral("Connect your agents"), {560, 700}),
      m_agents(agents),
      m_settings(settings),
      m_environment(std::move(environment)),
      m_openDiagnostics(std::move(openDiagnostics)) {}

std::unique_ptr<QWidget> SetupWindowController::makeWindow() {
  auto window = std::make_unique<QWidget>();
  closeButtonOnly(*window);
  // The same size as the constructor gives the base class; change the two together.
  window->setFixedSize(560, 700);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  // The return gives `window` away, so the callback captures the plain pointer. The view is a
  // child of the host and is destroyed with it.
  QWidget* host = window.get();
  m_view = new AgentSetupView(
      m_agents, m_settings, m_environment, m_openDiagnostics, [host] { host->close(); }, host);
  layout->addWidget(m_view);
  return window;
}

OnboardingWindowController::OnboardingWindowController(AgentConnections& agents,
                                                       ZembrolSettings& settings,
                                                       RemoteApprovalModel& remote,
                                                       SetupEnvironment environment,
                                                       std::function<void()> stopShowingCode)
    : WindowController(QStringLiteral("Welcome to Zembrol"), MacOnboardingView::kSize),
      m_agents(agents),
      m_settings(settings),
      m_remote(remote),
      m_environment(std::move(environment)),
      m_stopShowingCode(std::move(stopShowingCode)) {}

void OnboardingWindowController::show(int startPage) {
  // The order matters: the old window must go first so that the base show() builds a new one, and
  // the page must be set before makeWindow() reads it.
  discardWindow();  // an open guide is replaced, with all its state
  m_view = nullptr;
  m_startPage = startPage;
  WindowController::show();
}

std::unique_ptr<QWidget> OnboardingWindowController::makeWindow() {
  auto window = std::make_unique<QWidget>();
  closeButtonOnly(*window);
  window->setFixedSize(MacOnboardingView::kSize);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  QWidget* host = window.get();
  m_view = new MacOnboardingView(
      m_agents, m_settings, m_remote, m_environment, m_startPage, m_stopShowingCode,
      [this, host] {
        // An empty std::function throws when called, hence the test.
        if (m_stopShowingCode) m_stopShowingCode();
        host->close();
      },
      host);
  layout->addWidget(m_view);
  return window;
}

}  // namespace zembrol
