/*
 * Builds the pane for one request in a single pass: the constructor stacks title, header, details,
 * an answer control if the request is a question, and the row of buttons. The answer control and
 * the buttons meet in shared state: the control fills m_selectedChoiceIDs or m_freeText,
 * updateAnswerButton() reads them to enable "Answer", and a click on "Answer" sends them. Other
 * buttons send a fixed action. Each action goes to the service together with the request's id. The
 * answer control has to be made before the buttons, and the first updateAnswerButton() has to come
 * after both.
 */
#include "windows/request_detail_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/mock_agent_service.h"
#include "model/display_text.h"
#include "platform/qt_values.h"
#include "windows/inspector_symbols.h"

namespace zembrol {

namespace {

constexpr int kSpacing = 18;
constexpr int kSymbolSize = 16;
// Limits of the free-text field in lines of text; makeAnswerControl() turns them into pixels with
// the field's own font and frame.
constexpr int kFreeTextMinLines = 3;
constexpr int kFreeTextMaxLines = 8;

// High and destructive share one symbol, as they share one colour in riskColor(). The switch has
// no default, so a compiler can warn when a risk is added; the return after it covers a value that
// matches no enumerator.
InspectorSymbol riskSymbol(RequestRisk risk) {
  switch (risk) {
    case RequestRisk::low:
      return InspectorSymbol::checkmarkShield;
    case RequestRisk::medium:
      return InspectorSymbol::exclamationmarkShield;
    case RequestRisk::high:
    case RequestRisk::destructive:
      return InspectorSymbol::xmarkShield;
    case RequestRisk::unknown:
      return InspectorSymbol::questionmarkDiamond;
  }
  return InspectorSymbol::questionmarkDiamond;
}

// Changes a copy, so family and size still follow the view's font and the view itself does not
// turn bold.
QFont headlineFont(const QFont& base) {
  QFont font = base;
  font.setBold(true);
  return font;
}

// The text with leading and trailing white space and line breaks removed is empty.
bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

}  // namespace

// The request is moved into m_request before the body runs, and each make function reads it from
// there. The service is kept as a reference, so it has to outlive the view, whose buttons call it.
// Widgets are created without a parent and get one when a layout of this view takes them.
RequestDetailView::RequestDetailView(AgentRequest request, MockAgentService& service,
                                     QWidget* parent)
    : QWidget(parent), m_request(std::move(request)), m_service(service) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kSpacing, kSpacing, kSpacing, kSpacing);
  layout->setSpacing(kSpacing);

  // The title is the summary cut to the short limit; makeDetails() shows the same summary again as
  // "Operation" with displayPreview()'s default limit.
  auto* title = new QLabel(qs(displayPreview(m_request.summary, kMaxShortPreviewBytes)));
  title->setObjectName(QStringLiteral("detailTitle"));
  title->setFont(headlineFont(font()));
  title->setWordWrap(true);
  layout->addWidget(title);
  layout->addWidget(makeHeader());
  layout->addWidget(makeDetails());
  // makeAnswerControl() returns null for a request that is not a question, and a null widget must
  // not reach the layout.
  if (QWidget* answer = makeAnswerControl()) layout->addWidget(answer);
  layout->addWidget(makeActions());
  layout->addStretch(1);
  // Has to follow makeActions(), which sets m_answerButton. No id is selected and no text typed
  // yet, so a question starts with "Answer" disabled.
  updateAnswerButton();
}

QString RequestDetailView::shortMark(AgentProvider provider) {
  switch (provider) {
    case AgentProvider::claudeCode:
      return QStringLiteral("CC");
    case AgentProvider::codex:
      return QStringLiteral("CX");
    case AgentProvider::openCode:
      return QStringLiteral("OC");
    case AgentProvider::chatGPT:
      return QStringLiteral("GPT");
  }
  // An agent value that matches no enumerator gets an empty mark, which leaves the label blank.
  return {};
}

// Uses the raw risk word as it stands, while the visible label in makeHeader() starts with a
// capital.
QString RequestDetailView::headerAccessibleLabel(const AgentRequest& request) {
  return qs(displayName(request.provider)) + ", " + QString::fromStdString(label(request.type)) +
         ", " + qs(rawValue(request.risk)) + " risk";
}

// Groups the risks as riskSymbol() does. Change both together, because the header paints the
// symbol and the word beside it in this one colour.
QColor RequestDetailView::riskColor(RequestRisk risk) {
  switch (risk) {
    case RequestRisk::low:
      return QColor::fromRgbF(0.37f, 0.78f, 0.54f);
    case RequestRisk::medium:
      return QColor::fromRgbF(1.0f, 0.64f, 0.22f);
    case RequestRisk::high:
    case RequestRisk::destructive:
      return QColor::fromRgbF(0.89f, 0.36f, 0.34f);
    case RequestRisk::unknown:
      return QColor::fromRgbF(0.48f, 0.49f, 0.50f);
  }
  return QColor::fromRgbF(0.48f, 0.49f, 0.50f);
}

QWidget* RequestDetailView::makeHeader() {
  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("detailHeader"));
  header->setAccessibleName(headerAccessibleLabel(m_request));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);

  auto* mark = new QLabel(shortMark(m_request.provider));
  mark->setObjectName(QStringLiteral("providerMark"));
  mark->setFont(headlineFont(font()));
  row->addWidget(mark);

  auto* names = new QVBoxLayout;
  auto* project = new QLabel(qs(displayPreview(m_request.projectName, kMaxShortPreviewBytes)));
  project->setObjectName(QStringLiteral("projectName"));
  project->setFont(headlineFont(font()));
  // Wrapped: a long project name would otherwise widen the pane past its column.
  project->setWordWrap(true);
  auto* type = new QLabel(QString::fromStdString(label(m_request.type)));
  type->setObjectName(QStringLiteral("requestType"));
  type->setWordWrap(true);
  type->setForegroundRole(QPalette::PlaceholderText);
  names->addWidget(project);
  names->addWidget(type);
  // The stretch gives the names the spare width, which pushes the risk symbol and its word to the
  // far end of the row.
  row->addLayout(names, 1);

  const QColor color = riskColor(m_request.risk);
  auto* symbol = new QLabel;
  symbol->setObjectName(QStringLiteral("riskSymbol"));
  symbol->setPixmap(
      symbolPixmap(riskSymbol(m_request.risk), color, kSymbolSize, devicePixelRatioF()));
  QString text = qs(rawValue(m_request.risk));
  // "medium" becomes "Medium". The check is needed because an empty string has no first character
  // to index.
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  auto* risk = new QLabel(text);
  risk->setObjectName(QStringLiteral("riskLabel"));
  // Starts from the label's own palette and replaces one role, so its other colours stay as the
  // style set them.
  QPalette palette = risk->palette();
  palette.setColor(QPalette::WindowText, color);
  risk->setPalette(palette);
  row->addWidget(symbol);
  row->addWidget(risk);
  return header;
}

QWidget* RequestDetailView::makeDetails() {
  auto* box = new QGroupBox(tr("Request Details"));
  box->setObjectName(QStringLiteral("requestDetails"));
  auto* layout = new QVBoxLayout(box);
  auto* form = new QFormLayout;
  auto* operation = new QLabel(qs(displayPreview(m_request.summary)));
  operation->setObjectName(QStringLiteral("operation"));
  operation->setWordWrap(true);
  auto* scope = new QLabel(qs(displayPreview(m_request.scope)));
  scope->setObjectName(QStringLiteral("scope"));
  scope->setWordWrap(true);
  form->addRow(tr("Operation"), operation);
  form->addRow(tr("Scope"), scope);
  layout->addLayout(form);
  // The details go below the form, without a caption, and take the full width of the box. Their
  // text can be selected with the mouse, unlike the two values above.
  auto* details = new QLabel(qs(displayPreview(m_request.details)));
  details->setObjectName(QStringLiteral("details"));
  details->setWordWrap(true);
  details->setTextInteractionFlags(Qt::TextSelectableByMouse);
  details->setContentsMargins(0, 8, 0, 0);
  details->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(details);
  return box;
}

// Returns the input for a question, or null for other request types. Just the free-text case sets
// m_freeText, and updateAnswerButton() tells the two kinds of answer apart by that pointer.
QWidget* RequestDetailView::makeAnswerControl() {
  switch (m_request.type) {
    case AgentRequestType::singleChoice: {
      auto* picker = new QWidget;
      auto* form = new QFormLayout(picker);
      form->setContentsMargins(0, 0, 0, 0);
      auto* combo = new QComboBox;
      combo->setObjectName(QStringLiteral("answerPicker"));
      // Becomes the current entry as the first one added. That does not emit activated(), so the
      // selected ids stay empty until the user picks something.
      combo->addItem(tr("Choose…"), QString());
      for (const RequestChoice& choice : m_request.choices) {
        combo->addItem(qs(displayPreview(choice.title, kMaxShortPreviewBytes)),
                       QString::fromStdString(choice.id));
      }
      // A picked entry, "Choose…" included, becomes the one selected id.
      connect(combo, &QComboBox::activated, this, [this, combo](int index) {
        m_selectedChoiceIDs = {combo->itemData(index).toString().toStdString()};
        updateAnswerButton();
      });
      form->addRow(tr("Answer"), combo);
      return picker;
    }
    case AgentRequestType::multipleChoice: {
      auto* box = new QGroupBox(tr("Answers"));
      box->setObjectName(QStringLiteral("answerToggles"));
      auto* layout = new QVBoxLayout(box);
      for (const RequestChoice& choice : m_request.choices) {
        auto* toggle = new QCheckBox(qs(displayPreview(choice.title, kMaxShortPreviewBytes)));
        // The handler keeps its own copy of the id. Ids have to differ within a request: two boxes
        // with the same id would share one entry in the set, and clearing either box would remove
        // it.
        connect(toggle, &QCheckBox::toggled, this, [this, id = choice.id](bool on) {
          if (on) {
            m_selectedChoiceIDs.insert(id);
          } else {
            m_selectedChoiceIDs.erase(id);
          }
          updateAnswerButton();
        });
        layout->addWidget(toggle);
      }
      return box;
    }
    case AgentRequestType::freeText: {
      auto* field = new QWidget;
      auto* form = new QFormLayout(field);
      form->setContentsMargins(0, 0, 0, 0);
      m_freeText = new QPlainTextEdit;
      m_freeText->setObjectName(QStringLiteral("freeText"));
      const int line = m_freeText->fontMetrics().lineSpacing();
      // Frame and document margin count twice, for top and bottom. With a frame of 1, a margin of
      // 4 and lines of 20 pixels this is 2 * (1 + 4) = 10, so the field may be 3 * 20 + 10 = 70 to
      // 8 * 20 + 10 = 170 pixels high.
      const int frame = 2 * (m_freeText->frameWidth() +
                             static_cast<int>(m_freeText->document()->documentMargin()));
      m_freeText->setMinimumHeight(kFreeTextMinLines * line + frame);
      m_freeText->setMaximumHeight(kFreeTextMaxLines * line + frame);
      connect(m_freeText, &QPlainTextEdit::textChanged, this, [this] { updateAnswerButton(); });
      form->addRow(tr("Answer"), m_freeText);
      return field;
    }
    default:
      return nullptr;
  }
}

// Lays out "Deny", then "Allow Once" or "Answer" where the request permits it, and "Open in Agent"
// at the far end. The handlers capture the id by value.
QWidget* RequestDetailView::makeActions() {
  auto* actions = new QWidget;
  actions->setObjectName(QStringLiteral("actions"));
  auto* row = new QHBoxLayout(actions);
  row->setContentsMargins(0, 0, 0, 0);
  const std::string id = m_request.id;

  const AgentRequestType type = m_request.type;
  // Has to list the same types as the cases in makeAnswerControl(). A type named here without a
  // control there would show an "Answer" button that nothing can enable.
  const bool question = type == AgentRequestType::singleChoice ||
                        type == AgentRequestType::multipleChoice ||
                        type == AgentRequestType::freeText;
  // Any request can be turned down, a question too; only an action can be allowed.
  auto* deny = new QPushButton(tr("Deny"));
  connect(deny, &QPushButton::clicked, this,
          [this, id] { m_service.perform(MockAction::deny(), id); });
  row->addWidget(deny);
  // A request that is no question and fails this risk check is left with "Deny" and "Open in
  // Agent".
  if (!question && isLowOrMedium(m_request.risk)) {
    auto* allow = new QPushButton(tr("Allow Once"));
    allow->setDefault(true);
    connect(allow, &QPushButton::clicked, this,
            [this, id] { m_service.perform(MockAction::allowOnce(), id); });
    row->addWidget(allow);
  }

  if (question) {
    // Stays null for a request that is not a question, which updateAnswerButton() checks first.
    m_answerButton = new QPushButton(tr("Answer"));
    m_answerButton->setObjectName(QStringLiteral("answerButton"));
    // Text and ids are read at the moment of the click. The text is sent as typed: isBlank() trims
    // just for its test, so " ok " goes out with its spaces. m_freeText is set whenever the type
    // is freeText, because the constructor makes the control before this button.
    connect(m_answerButton, &QPushButton::clicked, this, [this, id, type] {
      if (type == AgentRequestType::freeText) {
        m_service.perform(MockAction::answer(m_freeText->toPlainText().toStdString()), id);
      } else {
        m_service.perform(MockAction::choices(m_selectedChoiceIDs), id);
      }
    });
    row->addWidget(m_answerButton);
  }
  row->addStretch(1);

  auto* open = new QPushButton(tr("Open in Agent"));
  connect(open, &QPushButton::clicked, this,
          [this, id] { m_service.perform(MockAction::openInAgent(), id); });
  row->addWidget(open);
  return actions;
}

// Runs after each change to the answer. With a text field, a line of spaces keeps the button off
// and "ok" turns it on; with choices, clearing the last ticked box turns it off again.
void RequestDetailView::updateAnswerButton() {
  if (!m_answerButton) return;
  m_answerButton->setEnabled(m_freeText ? !isBlank(m_freeText->toPlainText())
                                        : !m_selectedChoiceIDs.empty());
}

}  // namespace zembrol
