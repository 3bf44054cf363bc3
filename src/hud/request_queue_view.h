#pragma once
// The list of pending requests in the inspector's middle column: one row per request (agent and
// risk, the summary in at most two lines, the project), and the selected request's id, which the
// owner reads back. It owns no requests; the owner hands it the rows.
//
// Main thread.

#include <QListView>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/presentation_state.h"

class QFont;

namespace zembrol {

class RequestQueueModel;

class RequestQueueView final : public QListView {
  Q_OBJECT

 public:
  explicit RequestQueueView(QWidget* parent = nullptr);
  ~RequestQueueView() override;

  // Replaces the rows; the selection stays as it is, also when its request is no longer listed.
  void setRequests(std::vector<AgentRequest> requests);
  const std::vector<AgentRequest>& requests() const;

  std::optional<std::string> selection() const { return m_selection; }
  // Selects the row of `id` (none clears the highlight) without calling onSelectionChanged.
  void setSelection(std::optional<std::string> id);
  // Called when the user selects a row.
  std::function<void(const std::optional<std::string>&)> onSelectionChanged;

  // "Codex, File write, medium risk, Module 3, Request 3".
  static QString accessibleLabel(const AgentRequest& request);
  // The risk's label with each word capitalised: "Destructive".
  static QString riskText(RequestRisk risk);
  static QColor riskColor(RequestRisk risk);
  // The summary broken into lines of at most `width` px, two at most, the second cut with "…".
  static QStringList summaryLines(const QString& summary, const QFont& font, int width);

 private:
  void showSelection();

  RequestQueueModel* m_model;
  std::optional<std::string> m_selection;
  bool m_applyingSelection = false;
};

}  // namespace zembrol
