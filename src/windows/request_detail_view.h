#pragma once
// The inspector's detail pane for one preview request: what it asks, how risky it is, and the
// answers a real approval would offer. Every answer goes to the preview service, which only
// records it; nothing reaches an agent. A new view is made for each selected request, so a
// typed answer or picked options never carry over to another request.
//
// Main thread.

#include <QWidget>

#include <set>
#include <string>

#include "model/presentation_state.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace zembrol {

class MockAgentService;

class RequestDetailView final : public QWidget {
  Q_OBJECT

 public:
  RequestDetailView(AgentRequest request, MockAgentService& service, QWidget* parent = nullptr);

  const AgentRequest& request() const { return m_request; }
  const std::set<std::string>& selectedChoiceIDs() const { return m_selectedChoiceIDs; }

  // The agent's short mark: "CC", "CX", "OC", "GPT".
  static QString shortMark(AgentProvider provider);
  // The header's accessible label: "Claude Code, Command, high risk".
  static QString headerAccessibleLabel(const AgentRequest& request);
  static QColor riskColor(RequestRisk risk);

 private:
  QWidget* makeHeader();
  QWidget* makeDetails();
  QWidget* makeAnswerControl();
  QWidget* makeActions();
  void updateAnswerButton();

  AgentRequest m_request;
  MockAgentService& m_service;
  std::set<std::string> m_selectedChoiceIDs;
  QPlainTextEdit* m_freeText = nullptr;
  QPushButton* m_answerButton = nullptr;
};

}  // namespace zembrol
