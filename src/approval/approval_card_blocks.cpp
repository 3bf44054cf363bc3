/*
 * Builds the content blocks of an approval card as widget trees, each under the parent it is
 * given. The texts come mostly from approval_card_values, which cuts long input to a preview, so a
 * huge request costs no more to lay out than a moderate one. Every text is fitted to a width
 * worked out from kContentWidth, less the padding, icon and gap around it. The functions keep no
 * state and the widgets do not follow later changes of the request. Object names mark the parts
 * that can be looked up.
 */
#include "approval/approval_card_blocks.h"

#include <cmath>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "approval/agent_approval_card.h"
#include "approval/approval_card_values.h"
#include "approval/glass_fill.h"
#include "approval/panel_widgets.h"
#include "model/display_text.h"
#include "model/localization.h"
#include "platform/qt_values.h"

namespace zembrol {
namespace {

constexpr int kContentWidth = AgentApprovalCard::kContentWidth;
constexpr int kBlockSpacing = 6;
constexpr int kCommandBoxPadding = 8;
constexpr double kCommandBoxRadius = 9;
constexpr int kCollapsedCommandLines = 3;
constexpr int kCollapsedQuestionLines = 4;
constexpr int kExpandedCommandMaxHeight = 220;

// The rounded box behind a command.
class CommandBox : public QWidget {
 public:
  // Increased contrast makes the black fill denser, 0.6 instead of 0.45, so the text on it stands
  // out more.
  CommandBox(bool increaseContrast, QWidget* parent)
      : QWidget(parent), m_opacity(increaseContrast ? 0.6 : 0.45) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedRectPath(QRectF(rect()), kCommandBoxRadius),
                     withAlpha(Qt::black, m_opacity));
  }

 private:
  double m_opacity;
};

}  // namespace

QWidget* cardRiskRow(const NormalizedAgentRequest& request, bool increaseContrast,
                     QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName("riskRow");
  auto* layout = rowLayout(row, 6);
  const QColor color = panelRiskText(increaseContrast);
  const QFont font = panelFont(11.5, QFont::DemiBold);
  // Rounded up, because the icon's box takes whole pixels. The icon is as tall as one line of text
  // and both are aligned to the top, so it stays beside the first line when the reasons wrap.
  const int lineHeight = static_cast<int>(std::ceil(QFontMetricsF(font).height()));
  auto* icon = SymbolView::symbol(PanelSymbol::exclamationmarkTriangleFill, QSize(13, lineHeight),
                                  11.5, color, row);
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto* text = new PanelText(qs(riskReasonsLine(request)), font, color, row);
  text->setObjectName("riskReasons");
  // The 6 is the spacing given to rowLayout above, and the two must change together. With an icon
  // 13 wide the text gets kContentWidth - 19.
  text->fitToWidth(kContentWidth - icon->width() - 6);
  layout->addWidget(text, 1, Qt::AlignTop);
  return row;
}

// A question gives a bare text, anything else a command in a box. Both carry the name
// "summaryBlock", so a lookup finds the block whichever was built.
QWidget* cardSummaryBlock(const NormalizedAgentRequest& request, bool expanded,
                          bool increaseContrast, QWidget* parent) {
  // Collapsed, a few lines show: laying out more of the text would only cost time.
  const QString summary =
      qs(shownSummary(request, expanded ? kMaxPreviewBytes : kMaxShortPreviewBytes));
  if (isQuestion(request)) {
    auto* text = new PanelText(summary, panelFont(13.5), panelPrimaryText(), parent);
    text->setObjectName("summaryBlock");
    // A limit of 0 means that every line of the preview shows.
    text->fitToWidth(kContentWidth, expanded ? 0 : kCollapsedQuestionLines);
    return text;
  }
  auto* box = new CommandBox(increaseContrast, parent);
  box->setObjectName("summaryBlock");
  auto* layout = stackLayout(box, kBlockSpacing);
  layout->setContentsMargins(kCommandBoxPadding, kCommandBoxPadding, kCommandBoxPadding,
                             kCommandBoxPadding);
  // The padding stands on both sides, so the text is 16 narrower than the box.
  const int inner = kContentWidth - 2 * kCommandBoxPadding;
  auto* command = new PanelText(summary, panelMonospacedFont(12), panelPrimaryText(), box);
  command->setObjectName("commandText");
  if (expanded) {
    // No limit on lines here, but one on height: past 220 the text scrolls instead of making the
    // card taller.
    command->fitToWidth(inner, 0, kExpandedCommandMaxHeight);
  } else {
    command->fitToWidth(inner, kCollapsedCommandLines);
  }
  layout->addWidget(command);
  // The counts are taken from the request and not from the short preview above, so the notice
  // tells the length of what is hidden too.
  if (!expanded && isLongSummary(request)) {
    auto* notice = new PanelText(qs(longCommandNotice(summaryCounts(request))), panelFont(11),
                                 panelSecondaryText(), box);
    notice->setObjectName("longCommandNotice");
    notice->setSelectable(false);
    notice->fitToWidth(inner);
    layout->addWidget(notice);
  }
  return box;
}

QWidget* cardDetailsBlock(const NormalizedAgentRequest& request, bool increaseContrast,
                          QWidget* parent) {
  const std::optional<WritePreview> write = writePreview(request);
  // Decided before any widget is made, so the null case leaves nothing behind in the parent.
  // Callers must test the result before adding it to a layout.
  if (request.scope.empty() && request.details.empty() && !write) return nullptr;
  auto* block = new QWidget(parent);
  block->setObjectName("detailsBlock");
  auto* layout = stackLayout(block, kBlockSpacing);
  if (write) {
    // A file write is never approved blind: what it will write, in a box that scrolls.
    auto* heading =
        new PanelText(qs(localized(write->kind == WritePreview::Kind::content ? "Content to write:"
                                                                              : "Change to make:")),
                      panelFont(11.5, QFont::DemiBold), panelSecondaryText(), block);
    heading->setObjectName("writeHeading");
    heading->setSelectable(false);
    heading->fitToWidth(kContentWidth);
    layout->addWidget(heading);
    auto* box = new CommandBox(increaseContrast, block);
    box->setObjectName("writePreview");
    auto* boxLayout = stackLayout(box, 0);
    boxLayout->setContentsMargins(kCommandBoxPadding, kCommandBoxPadding, kCommandBoxPadding,
                                  kCommandBoxPadding);
    auto* text = new PanelText(qs(write->text), panelMonospacedFont(11.5), panelPrimaryText(), box);
    text->setObjectName("writeText");
    text->fitToWidth(kContentWidth - 2 * kCommandBoxPadding, 0, kExpandedCommandMaxHeight);
    boxLayout->addWidget(text);
    layout->addWidget(box);
  }
  // Captures the block and its layout by reference, so it can be used only inside this call.
  const auto line = [&](const QString& text, const char* name) {
    // Shown as received: these lines are not sanitised.
    auto* label = new PanelText(text, panelFont(12), panelSecondaryText(), block);
    label->setObjectName(name);
    label->fitToWidth(kContentWidth);
    layout->addWidget(label);
  };
  if (!request.scope.empty()) {
    line(qs(localized("Scope: ") + displayPreview(request.scope)), "scopeLine");
  }
  if (!request.details.empty()) line(qs(displayPreview(request.details)), "detailsLine");
  return block;
}

}  // namespace zembrol
