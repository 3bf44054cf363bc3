/*
 * Shows agent requests as a list of rows with provider, risk, summary and project, and reports
 * which one the user picks. The model owns the requests, and the delegate reads them from it by
 * row to measure and paint. The selection is kept as a request id, not a row, so it survives a new
 * list. m_applyingSelection is raised while code changes the list or the selection, so
 * onSelectionChanged answers only to changes made through the view.
 */
#include "hud/request_queue_view.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include "shell/agent_sound.h"
#include "model/display_text.h"
#include "platform/qt_values.h"

namespace zembrol {

namespace {

constexpr int kLineSpacing = 4;
constexpr int kRowPadding = 6;
constexpr int kSummaryMaxLines = 2;

// Channels come as 0 to 255 and are divided down to Qt's 0 to 1, so 51 becomes 0.2; opacity is
// passed on undivided.
QColor themeColor(const RGBColor& color) {
  return QColor::fromRgbF(static_cast<float>(color.red / 255),
                          static_cast<float>(color.green / 255),
                          static_cast<float>(color.blue / 255), static_cast<float>(color.opacity));
}

// What a row shows of the agent's text: two lines at most, so a short preview is enough.
QString rowText(const std::string& agentText) {
  return qs(displayPreview(agentText, kMaxShortPreviewBytes));
}

QFont captionFont(const QFont& base) {
  QFont font = base;
  font.setPointSizeF(base.pointSizeF() * 0.85);
  return font;
}

}  // namespace

class RequestQueueModel final : public QAbstractListModel {
 public:
  enum Role { RequestIndexRole = Qt::UserRole + 1 };

  int rowCount(const QModelIndex& parent = {}) const override {
    // A flat list: the rows themselves have no children.
    return parent.isValid() ? 0 : static_cast<int>(requests.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const AgentRequest& request = requests[static_cast<std::size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole:
        return rowText(request.summary);
      case Qt::AccessibleTextRole:
        return RequestQueueView::accessibleLabel(request);
      case RequestIndexRole:
        return index.row();
      default:
        return {};
    }
  }

  // The reset calls make attached views drop their old indexes before rows are read again.
  void reset(std::vector<AgentRequest> rows) {
    beginResetModel();
    requests = std::move(rows);
    endResetModel();
  }

  std::vector<AgentRequest> requests;
};

namespace {

// Keeps a reference to the model, which must live as long as the delegate is used; the view is the
// parent of both. paint() and sizeHint() must agree on fonts, padding and line breaks, or rows get
// clipped or gain gaps.
class RequestRowDelegate final : public QStyledItemDelegate {
 public:
  RequestRowDelegate(const RequestQueueModel& model, QObject* parent)
      : QStyledItemDelegate(parent), m_model(model) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // With the text blanked, the style draws just the background and the selection; the text is
    // laid out by hand below.
    background.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const AgentRequest& request = m_model.requests[static_cast<std::size_t>(index.row())];
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette& palette = option.palette;
    const QColor text = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    // The placeholder colour is meant for the normal background, so a selected row uses the
    // highlight's text colour throughout.
    const QColor secondary = selected ? text : palette.color(QPalette::PlaceholderText);
    const QRect area = option.rect.adjusted(kRowPadding, kRowPadding, -kRowPadding, -kRowPadding);
    const QFont caption = captionFont(option.font);
    const QFontMetrics captionMetrics(caption);
    const QFontMetrics bodyMetrics(option.font);

    painter->save();
    int y = area.top();
    painter->setFont(caption);
    painter->setPen(text);
    const QRect header(area.left(), y, area.width(), captionMetrics.height());
    // The name is a string view with no promised terminator, so its length is passed along.
    painter->drawText(
        header, Qt::AlignLeft | Qt::AlignVCenter,
        QString::fromUtf8(displayName(request.provider).data(),
                          static_cast<qsizetype>(displayName(request.provider).size())));
    painter->setPen(RequestQueueView::riskColor(request.risk));
    painter->drawText(header, Qt::AlignRight | Qt::AlignVCenter,
                      RequestQueueView::riskText(request.risk));
    y += captionMetrics.height() + kLineSpacing;

    painter->setFont(option.font);
    painter->setPen(text);
    for (const QString& line :
         RequestQueueView::summaryLines(rowText(request.summary), option.font, area.width())) {
      painter->drawText(QRect(area.left(), y, area.width(), bodyMetrics.height()),
                        Qt::AlignLeft | Qt::AlignVCenter, line);
      y += bodyMetrics.height();
    }
    y += kLineSpacing;

    painter->setFont(caption);
    painter->setPen(secondary);
    painter->drawText(
        QRect(area.left(), y, area.width(), captionMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        captionMetrics.elidedText(rowText(request.projectName), Qt::ElideRight, area.width()));
    painter->restore();
  }

  // Adds up what paint() draws: padding, two caption lines, the summary and two gaps. With
  // captions 12 high, body text 15 and a two-line summary that is 12 + 24 + 30 + 8 = 74. An empty
  // summary still reserves one body line.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const AgentRequest& request = m_model.requests[static_cast<std::size_t>(index.row())];
    const QFontMetrics captionMetrics(captionFont(option.font));
    const QFontMetrics bodyMetrics(option.font);
    // At least 1, so that wrapping has a positive width even before the view has a real size.
    const int width = std::max(1, option.rect.width() - 2 * kRowPadding);
    const auto lines = static_cast<int>(
        RequestQueueView::summaryLines(rowText(request.summary), option.font, width).size());
    const int height = 2 * kRowPadding + 2 * captionMetrics.height() +
                       std::max(1, lines) * bodyMetrics.height() + 2 * kLineSpacing;
    return {width + 2 * kRowPadding, height};
  }

 private:
  const RequestQueueModel& m_model;
};

}  // namespace

RequestQueueView::RequestQueueView(QWidget* parent)
    : QListView(parent), m_model(new RequestQueueModel) {
  m_model->setParent(this);
  setModel(m_model);
  setItemDelegate(new RequestRowDelegate(*m_model, this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Rows differ in height with one or two summary lines, so each must be measured.
  setUniformItemSizes(false);
  setWordWrap(true);
  // Lays the rows out again when the view is resized, since the wrapping depends on the width.
  setResizeMode(QListView::Adjust);
  setAccessibleName(QStringLiteral("Requests"));
  // Connected after setModel(), which creates the selection model used here.
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            // An invalid index means nothing is current; the remembered id stays as it was.
            if (m_applyingSelection || !current.isValid()) return;
            m_selection = m_model->requests[static_cast<std::size_t>(current.row())].id;
            if (onSelectionChanged) onSelectionChanged(m_selection);
          });
}

RequestQueueView::~RequestQueueView() = default;

// The selected id is kept even when the new list lacks it: no row is highlighted then, and the row
// is selected again if a later list brings it back. The callback is not called.
void RequestQueueView::setRequests(std::vector<AgentRequest> requests) {
  m_applyingSelection = true;
  m_model->reset(std::move(requests));
  m_applyingSelection = false;
  showSelection();
}

const std::vector<AgentRequest>& RequestQueueView::requests() const { return m_model->requests; }

void RequestQueueView::setSelection(std::optional<std::string> id) {
  m_selection = std::move(id);
  showSelection();
}

// Makes the view match m_selection. The first row with the id wins. The flag is lowered at the
// end, so callers must not count on it staying raised across this call.
void RequestQueueView::showSelection() {
  m_applyingSelection = true;
  selectionModel()->clear();
  if (m_selection) {
    for (std::size_t row = 0; row < m_model->requests.size(); ++row) {
      if (m_model->requests[row].id != *m_selection) continue;
      const QModelIndex index = m_model->index(static_cast<int>(row));
      selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
      break;
    }
  }
  m_applyingSelection = false;
}

// Spoken order: provider, type, risk, scope, summary. The risk colour is not heard, so the word
// "risk" follows its label.
QString RequestQueueView::accessibleLabel(const AgentRequest& request) {
  const std::string_view name = displayName(request.provider);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) + ", " +
         QString::fromStdString(label(request.type)) + ", " +
         QString::fromStdString(label(request.risk)) + " risk, " + rowText(request.scope) + ", " +
         rowText(request.summary);
}

// Capitalises the first letter of each word, so "not known" becomes "Not Known". A word is
// whatever follows a space; one that starts with a digit or sign stays as it is.
QString RequestQueueView::riskText(RequestRisk risk) {
  QString text = QString::fromStdString(label(risk));
  bool wordStart = true;
  for (QChar& c : text) {
    if (wordStart && c.isLetter()) c = c.toUpper();
    wordStart = c.isSpace();
  }
  return text;
}

// High and destructive share red, so the colour alone does not tell them apart. The return after
// the switch serves values outside the enum.
QColor RequestQueueView::riskColor(RequestRisk risk) {
  switch (risk) {
    case RequestRisk::low:
      return themeColor(Theme::green);
    case RequestRisk::medium:
      return themeColor(Theme::accent);
    case RequestRisk::unknown:
      return themeColor(Theme::gray);
    case RequestRisk::high:
    case RequestRisk::destructive:
      return themeColor(Theme::red);
  }
  return themeColor(Theme::gray);
}

// Breaks the summary into at most kSummaryMaxLines lines, and gives an empty list for an empty
// summary. Both painting and measuring use it, so the row's height fits the lines drawn.
QStringList RequestQueueView::summaryLines(const QString& summary, const QFont& font, int width) {
  QStringList lines;
  if (summary.isEmpty()) return lines;
  const QFontMetrics metrics(font);
  QTextLayout layout(summary, font);
  QTextOption option;
  // Breaks inside a word when it is wider than the row, as a long path can be.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  while (lines.size() < kSummaryMaxLines) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width decides how much text the line takes, so it is set before textLength() is read.
    line.setLineWidth(width);
    const bool last = lines.size() == kSummaryMaxLines - 1;
    // Everything from this line's start to the end of the summary. On the last line simplified()
    // turns line breaks into spaces, as it is drawn as a single line; text that fits on one line
    // never gets here a second time.
    const QString rest = summary.mid(line.textStart());
    // The last line takes what is left and is cut at the tail.
    lines << (last ? metrics.elidedText(rest.simplified(), Qt::ElideRight, width)
                   : summary.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return lines;
}

}  // namespace zembrol
