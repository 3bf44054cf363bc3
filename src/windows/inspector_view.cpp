/*
 * Builds a banner above a three-pane splitter and keeps its panes in step with the service. The
 * constructor makes the widgets, connects the service's change signals and then fills the panes
 * through the reload methods, which need those widgets to exist. Sessions and pending requests are
 * copied from the service into their lists on each reload. The selected request id is the shared
 * state: a pick in the list, a call to selectRequest or the initial id sets it, and reloadDetail
 * turns it into either a detail view or the placeholder page.
 */
#include "windows/inspector_view.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "shell/mock_agent_service.h"
#include "hud/request_queue_view.h"
#include "platform/qt_values.h"
#include "windows/inspector_symbols.h"
#include "windows/request_detail_view.h"

namespace zembrol {

namespace {

// A least height, so a larger font can still make the banner taller.
constexpr int kBannerMinimumHeight = 38;
constexpr int kBannerSymbolSize = 18;
constexpr int kUnavailableSymbolSize = 44;

// Works on its own copy of the font, which must be sized in points, since Qt reports -1 for one
// sized in pixels. A 10-point font at 0.85 gives 8.5 points. Leaving out `bold` also turns off
// boldness that the base font had.
QFont withPointScale(QFont font, double scale, bool bold = false) {
  font.setPointSizeF(font.pointSizeF() * scale);
  font.setBold(bold);
  return font;
}

// Uses a palette role, not a set colour, so the text follows the palette. The label has no parent
// until the caller adds it to a layout.
QLabel* secondaryLabel(const QString& text, const QFont& font) {
  auto* label = new QLabel(text);
  label->setFont(font);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QLabel* columnTitle(const QString& text, const QFont& base) {
  auto* title = new QLabel(text);
  title->setFont(withPointScale(base, 1.3, true));
  title->setContentsMargins(8, 8, 8, 4);
  return title;
}

// A row of the banner's colour over the window.
class Banner final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), InspectorView::bannerColor());
  }
};

}  // namespace

// The alpha makes this a tint that blends with what lies beneath: over white it gives about (1.0,
// 0.957, 0.906), over black about (0.12, 0.077, 0.026).
QColor InspectorView::bannerColor() { return QColor::fromRgbF(1.0f, 0.64f, 0.22f, 0.12f); }

// The service is held by reference and read on every reload, so it must outlive the view. The
// initial id is stored before the first reload, which therefore opens that request at once, or the
// placeholder if the service has no such request.
InspectorView::InspectorView(MockAgentService& service, ZembrolSettings& settings,
                             std::optional<std::string> initialRequestID,
                             std::function<void()> openDiagnostics, QWidget* parent)
    : QWidget(parent),
      m_service(service),
      m_settings(settings),
      m_openDiagnostics(std::move(openDiagnostics)),
      m_selectedRequestID(std::move(initialRequestID)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(makeBanner());

  auto* split = new QSplitter(Qt::Horizontal);
  split->setChildrenCollapsible(false);
  split->addWidget(makeSidebar());
  split->addWidget(makeRequestColumn());
  split->addWidget(makeDetailColumn());
  // Extra width goes to the detail pane; the two lists keep theirs when the window grows.
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 0);
  split->setStretchFactor(2, 1);
  split->setSizes({200, 250, 410});
  layout->addWidget(split, 1);

  connect(&m_service, &MockAgentService::sessionsChanged, this, [this] { reloadSessions(); });
  // Both are needed: the list drops a request that is no longer pending, while the detail looks
  // its request up separately.
  connect(&m_service, &MockAgentService::requestsChanged, this, [this] {
    reloadRequests();
    reloadDetail();
  });
  connect(&m_service, &MockAgentService::lastMockActionChanged, this,
          [this] { m_lastAction->setText(QString::fromStdString(m_service.lastMockAction())); });
  reloadSessions();
  reloadRequests();
  reloadDetail();
}

QWidget* InspectorView::makeBanner() {
  m_banner = new Banner;
  m_banner->setObjectName(QStringLiteral("previewBanner"));
  m_banner->setMinimumHeight(kBannerMinimumHeight);
  auto* row = new QHBoxLayout(m_banner);
  auto* symbol = new QLabel;
  symbol->setPixmap(symbolPixmap(InspectorSymbol::testTube, palette().color(QPalette::WindowText),
                                 kBannerSymbolSize, devicePixelRatioF()));
  auto* title = new QLabel(tr("Mock / Preview Mode"));
  title->setObjectName(QStringLiteral("bannerTitle"));
  title->setFont(withPointScale(font(), 1.0, true));
  auto* note = secondaryLabel(tr("No decision is sent to Claude Code or Codex."), font());
  note->setObjectName(QStringLiteral("bannerNote"));
  // Starts with the service's current text; after that the lastMockActionChanged connection keeps
  // it up to date.
  m_lastAction = secondaryLabel(QString::fromStdString(m_service.lastMockAction()),
                                withPointScale(font(), 0.85));
  m_lastAction->setObjectName(QStringLiteral("lastMockAction"));
  row->addWidget(symbol, 0, Qt::AlignVCenter);
  row->addWidget(title, 0, Qt::AlignVCenter);
  row->addWidget(note, 0, Qt::AlignVCenter);
  row->addStretch(1);
  row->addWidget(m_lastAction, 0, Qt::AlignVCenter);
  // Joins the two fixed texts into one spoken name. The last action is left out, as it changes
  // later.
  m_banner->setAccessibleName(title->text() + ", " + note->text());
  return m_banner;
}

QWidget* InspectorView::makeSidebar() {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* title = columnTitle(QStringLiteral("Zembrol"), font());
  title->setObjectName(QStringLiteral("sidebarTitle"));
  layout->addWidget(title);
  auto* section = secondaryLabel(tr("Sessions"), withPointScale(font(), 0.85, true));
  section->setObjectName(QStringLiteral("sessionsSection"));
  section->setContentsMargins(8, 0, 8, 0);
  layout->addWidget(section);
  m_sessions = new QListWidget;
  m_sessions->setObjectName(QStringLiteral("sessionList"));
  m_sessions->setSelectionMode(QAbstractItemView::SingleSelection);
  connect(m_sessions, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    // Clearing the list reports a null item. Ignoring it keeps the remembered id, with which
    // reloadSessions finds the same session again.
    if (item) m_selectedSessionID = item->data(Qt::UserRole).toString().toStdString();
  });
  layout->addWidget(m_sessions, 1);
  return column;
}

QWidget* InspectorView::makeRequestColumn() {
  auto* column = new QWidget;
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* title = columnTitle(tr("Requests"), font());
  title->setObjectName(QStringLiteral("requestsTitle"));
  layout->addWidget(title);
  m_requests = new RequestQueueView;
  m_requests->setObjectName(QStringLiteral("requestList"));
  // The list already shows this selection, so only the stored id and the detail have to follow. An
  // empty id leads to the placeholder.
  m_requests->onSelectionChanged = [this](const std::optional<std::string>& id) {
    m_selectedRequestID = id;
    reloadDetail();
  };
  layout->addWidget(m_requests, 1);
  return column;
}

QWidget* InspectorView::makeDetailColumn() {
  m_detailStack = new QStackedWidget;
  m_detailStack->setObjectName(QStringLiteral("detailPane"));

  m_unavailable = new QWidget;
  m_unavailable->setObjectName(QStringLiteral("selectRequest"));
  auto* layout = new QVBoxLayout(m_unavailable);
  // This stretch and the one after the description share the spare height and so centre the
  // placeholder.
  layout->addStretch(1);
  auto* symbol = new QLabel;
  symbol->setPixmap(symbolPixmap(InspectorSymbol::checklist,
                                 palette().color(QPalette::PlaceholderText), kUnavailableSymbolSize,
                                 devicePixelRatioF()));
  symbol->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(tr("Select a Request"));
  title->setObjectName(QStringLiteral("unavailableTitle"));
  title->setFont(withPointScale(font(), 1.4, true));
  title->setAlignment(Qt::AlignCenter);
  auto* description =
      secondaryLabel(tr("Pending mock approvals and questions appear here."), font());
  description->setObjectName(QStringLiteral("unavailableDescription"));
  description->setAlignment(Qt::AlignCenter);
  description->setWordWrap(true);
  layout->addWidget(symbol);
  layout->addWidget(title);
  layout->addWidget(description);
  layout->addStretch(1);

  m_detailScroll = new QScrollArea;
  // Lets the detail follow the viewport's width; otherwise it would keep its own size when the
  // splitter moves.
  m_detailScroll->setWidgetResizable(true);
  m_detailScroll->setFrameShape(QFrame::NoFrame);
  m_detailScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Never sideways: the pane keeps the detail's least width instead (see reloadDetail).
  m_detailScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  m_detailStack->addWidget(m_unavailable);
  m_detailStack->addWidget(m_detailScroll);
  return m_detailStack;
}

// Gives the stack's current page, which is the placeholder or the scroll area around the detail,
// not the detail view itself.
QWidget* InspectorView::detailPane() const { return m_detailStack->currentWidget(); }

QString InspectorView::sessionAccessibleLabel(const AgentSession& session) {
  return qs(displayName(session.provider)) + ", " + QString::fromStdString(session.projectName) +
         ", " + QString::fromStdString(label(session.state)) + ", " +
         QString::fromStdString(session.currentActivity) + ", " +
         QString::number(session.pendingRequestCount) + " pending requests";
}

// Rebuilds every row from scratch. The selection survives through m_selectedSessionID, not through
// the list items, which clear() deletes.
void InspectorView::reloadSessions() {
  m_sessions->clear();
  const QFont caption = withPointScale(font(), 0.85);
  for (const AgentSession& session : m_service.sessions()) {
    auto* item = new QListWidgetItem(m_sessions);
    item->setData(Qt::UserRole, QString::fromStdString(session.id));
    // The item has no text of its own, as its labels sit in a separate row widget, so the spoken
    // text is set here.
    item->setData(Qt::AccessibleTextRole, sessionAccessibleLabel(session));

    auto* row = new QWidget;
    auto* lines = new QVBoxLayout(row);
    lines->setContentsMargins(6, 4, 6, 4);
    lines->setSpacing(4);
    lines->addWidget(new QLabel(QString::fromStdString(session.projectName)));
    lines->addWidget(secondaryLabel(qs(displayName(session.provider)) + QStringLiteral(" · ") +
                                        QString::fromStdString(label(session.state)),
                                    caption));
    auto* activity = new QLabel(QString::fromStdString(session.currentActivity));
    activity->setFont(caption);
    activity->setWordWrap(true);
    // Caps the activity at two lines: with a line spacing of 15 pixels the label is at most 30
    // high, and longer text is cut off.
    activity->setMaximumHeight(2 * QFontMetrics(caption).lineSpacing());
    lines->addWidget(activity);
    // The list sizes a row by its item, not by the widget placed on it, so the hint is passed on
    // once the labels are in.
    item->setSizeHint(row->sizeHint());
    m_sessions->setItemWidget(item, row);
    // This runs the currentItemChanged handler, which merely stores the same id again.
    if (m_selectedSessionID == session.id) m_sessions->setCurrentItem(item);
  }
}

void InspectorView::reloadRequests() {
  std::vector<AgentRequest> pending;
  for (const AgentRequest& request : m_service.requests()) {
    if (request.status == RequestDeliveryStatus::pending) pending.push_back(request);
  }
  // The rows go in before the selection, so that the stored id is applied to the new list.
  m_requests->setRequests(std::move(pending));
  m_requests->setSelection(m_selectedRequestID);
}

// Selects from code: sets the list's selection as well as the stored id, then reloads the detail
// itself without relying on the list to report the change. An empty id shows the placeholder.
void InspectorView::selectRequest(std::optional<std::string> id) {
  m_selectedRequestID = std::move(id);
  m_requests->setSelection(m_selectedRequestID);
  reloadDetail();
}

void InspectorView::reloadDetail() {
  // Looked up among all requests, so a decided request stays while it is selected.
  const AgentRequest* found = nullptr;
  if (m_selectedRequestID) {
    for (const AgentRequest& request : m_service.requests()) {
      if (request.id == *m_selectedRequestID) {
        found = &request;
        break;
      }
    }
  }
  // Reached with no selection or with an id the service doesn't have. The id is kept, so a later
  // reload shows the request if it turns up.
  if (!found) {
    if (m_detail) {
      // takeWidget hands the view back to us, so it must be deleted here. deleteLater lets any of
      // its code that is still running return first.
      m_detailScroll->takeWidget();
      m_detail->deleteLater();
      m_detail = nullptr;
    }
    m_detailStack->setCurrentWidget(m_unavailable);
    return;
  }
  // A view per request id: a new selection starts with no typed text and no chosen options.
  if (!m_detail || m_detail->request().id != found->id) {
    if (m_detail) {
      m_detailScroll->takeWidget();
      m_detail->deleteLater();
    }
    m_detail = new RequestDetailView(*found, m_service);
    m_detailScroll->setWidget(m_detail);
    // The splitter may narrow the pane only as far as the detail's buttons and labels fit.
    const int scrollBar = m_detailScroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Room for the vertical scroll bar is added because it takes its width from the viewport. With
    // a placeholder minimum of 200, a detail minimum of 380 and a bar of 16, the pane's minimum is
    // max(200, 396) = 396.
    m_detailStack->setMinimumWidth(std::max(m_unavailable->minimumSizeHint().width(),
                                            m_detail->minimumSizeHint().width() + scrollBar));
  }
  m_detailStack->setCurrentWidget(m_detailScroll);
}

}  // namespace zembrol
