#pragma once
// The inspector: a developer's browser over preview mode's made-up sessions and requests. A
// banner says that nothing reaches an agent; beneath it the sessions, the pending requests and
// the selected request's detail sit side by side. Every answer goes to the preview service.
//
// Main thread.

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "model/agent_session.h"

class QLabel;
class QListWidget;
class QStackedWidget;
class QScrollArea;

namespace zembrol {

class MockAgentService;
class RequestDetailView;
class RequestQueueView;
class ZembrolSettings;

class InspectorView final : public QWidget {
  Q_OBJECT

 public:
  // The banner's background: sRGB (1.0, 0.64, 0.22) at 12 %.
  static QColor bannerColor();

  InspectorView(MockAgentService& service, ZembrolSettings& settings,
                std::optional<std::string> initialRequestID, std::function<void()> openDiagnostics,
                QWidget* parent = nullptr);

  const std::optional<std::string>& selectedRequestID() const { return m_selectedRequestID; }
  const std::optional<std::string>& selectedSessionID() const { return m_selectedSessionID; }
  void selectRequest(std::optional<std::string> id);

  QWidget* banner() const { return m_banner; }
  QListWidget* sessionList() const { return m_sessions; }
  RequestQueueView* requestList() const { return m_requests; }
  // None while the pane shows "Select a Request".
  RequestDetailView* detailView() const { return m_detail; }
  QWidget* detailPane() const;

  // A session row's accessible label: "Codex, api, working, Editing files, 2 pending requests".
  static QString sessionAccessibleLabel(const AgentSession& session);

 private:
  QWidget* makeBanner();
  QWidget* makeSidebar();
  QWidget* makeRequestColumn();
  QWidget* makeDetailColumn();
  void reloadSessions();
  void reloadRequests();
  void reloadDetail();

  MockAgentService& m_service;
  ZembrolSettings& m_settings;              // carried for the window
  std::function<void()> m_openDiagnostics;  // carried for the window
  std::optional<std::string> m_selectedRequestID;
  std::optional<std::string> m_selectedSessionID;

  QWidget* m_banner = nullptr;
  QLabel* m_lastAction = nullptr;
  QListWidget* m_sessions = nullptr;
  RequestQueueView* m_requests = nullptr;
  QStackedWidget* m_detailStack = nullptr;
  QWidget* m_unavailable = nullptr;
  QScrollArea* m_detailScroll = nullptr;
  RequestDetailView* m_detail = nullptr;
};

}  // namespace zembrol
