/*
 * Draws a live diagnostics window from a snapshot of the service's state. A change signal queues
 * one refresh(), which copies the values into plain section records and turns them into text.
 * Single values go into labels found by object name, so the names registered while the window is
 * built must match those refresh() uses. The three lists compare the new data with what they
 * showed last and rebuild or move rows only where something differs. Rectangles arrive with y up
 * from the primary screen's bottom and are flipped for display, so that screen's geometry is part
 * of what the displays and history lists compare.
 */
#include "hud/diagnostics_view.h"

#include <QDateTime>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "hud/gesture_detectors.h"
#include "hud/hud_window_manager.h"
#include "hud/hud_window_profile.h"
#include "platform/screens.h"

namespace zembrol {

namespace {

// Stands for a missing value wherever a number or text is optional, so that an absent reading
// can't be taken for zero.
const QString kDash = QStringLiteral("\u2014");
const QColor kRed(255, 59, 48);

// Passes the length along, so the view needn't be zero-terminated.
QString text(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// QString::number ignores the locale, so long counters and nanosecond stamps come out as bare
// digits with no group separators.
template <class T>
QString number(const std::optional<T>& value) {
  return value ? QString::number(*value) : kDash;
}

QString yesNo(bool value, const char* yes, const char* no) {
  return QString::fromUtf8(value ? yes : no);
}

// The shortest text that reads back as the same double, always with a fraction part.
QString plainDecimal(double value) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so 64
  // leave ample room and the error branch is only a fallback.
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return QString::number(value);
  QString result = QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer));
  // 788 becomes "788.0", while 569.5 stays as it is. Exponent forms such as "1e+30" are left
  // alone, and the test for 'n' catches both "nan" and "inf", to which ".0" must not be added.
  if (!result.contains('.') && !result.contains('e') && !result.contains('n')) result += ".0";
  return result;
}

// The newest `count` of `items`, newest first.
template <class T>
std::vector<T> newestFirst(const std::vector<T>& items, std::size_t count) {
  // Capping the count keeps the reverse iterator inside the vector: asked for 20 of 3 items, it
  // copies 3. Reading from the back gives newest first only because the source is filled oldest
  // first.
  const std::size_t shown = std::min(count, items.size());
  return std::vector<T>(items.rbegin(), items.rbegin() + static_cast<std::ptrdiff_t>(shown));
}

QColor secondaryColor(const QWidget& widget) {
  return widget.palette().color(QPalette::PlaceholderText);
}

// Changes one role in a copy of the label's palette, so its other colours stay. WindowText is the
// role a QLabel draws its text with.
void setColor(QLabel& label, const QColor& color) {
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, color);
  label.setPalette(palette);
}

// Scales the base size, so 10 pt gives 11 pt. The base has to be sized in points: pointSizeF() is
// -1 for a font set in pixels. The same holds for the two fonts below.
QFont headlineFont(const QFont& base) {
  QFont font = base;
  font.setBold(true);
  font.setPointSizeF(base.pointSizeF() * 1.1);
  return font;
}

QFont captionFont(const QFont& base) {
  QFont font = base;
  font.setPointSizeF(base.pointSizeF() * 0.85);
  return font;
}

// Takes the family from the system's fixed-width font but the size from `base`, so that digits
// line up without standing out from the text around them.
QFont monospacedFont(const QFont& base) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(base.pointSizeF());
  return font;
}

// A heartbeat trace, drawn here rather than taken from an icon theme.
QPixmap waveformIcon(int size, const QColor& color) {
  // Twice the pixels at a device ratio of 2: size 16 gives a 32 by 32 pixmap that is still
  // painted, and laid out, in 16 by 16 coordinates.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  // A new QPixmap holds undefined pixels, so it has to be filled before anything is drawn over it.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, 1.4);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  const double s = size;
  // Points are fractions of the size, with y growing downwards. For size 16 the flat line lies at
  // 8.8, the peak reaches up to 3.2 and the dip goes down to 14.4.
  QPainterPath path(QPointF(0.5, s * 0.55));
  path.lineTo(s * 0.28, s * 0.55);
  path.lineTo(s * 0.38, s * 0.2);
  path.lineTo(s * 0.52, s * 0.9);
  path.lineTo(s * 0.62, s * 0.4);
  path.lineTo(s * 0.7, s * 0.55);
  path.lineTo(s - 0.5, s * 0.55);
  painter.drawPath(path);
  return pixmap;
}

// Returned without a parent; the layout it is added to hands it to the window.
QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// Removes every widget a list section holds.
void clear(QWidget& container) {
  // findChildren returns a list of its own, so deleting while looping over it is fine. Only direct
  // children are taken, because each deletes its own descendants; a recursive search would delete
  // those twice.
  for (QWidget* child : container.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Deleted at once rather than with deleteLater(), so the old rows have left the layout before
    // the caller adds new ones under the same object names.
    delete child;
  }
}

// A wrapping label whose text never changes: its height for a width is worked out once. A new
// row moves every row under it, and each move asked all 200 of them to lay out their text again.
class FixedWrappedLabel final : public QLabel {
 public:
  // Word wrap is what makes the height depend on the width. The text has to stay as given here,
  // because setText() would not empty the cached heights.
  explicit FixedWrappedLabel(const QString& text) : QLabel(text) { setWordWrap(true); }
  // Looks the width up among the few remembered ones and lays the text out only on a miss. A
  // layout pass asks for the same widths again and again, so most of the work falls away.
  int heightForWidth(int width) const override {
    for (const auto& [w, h] : m_heights) {
      if (w == width) return h;
    }
    const int height = QLabel::heightForWidth(width);
    // Drops the entry added first, not the one used least recently, so at most four are kept:
    // after 300, 310, 320 and 330, asking for 340 forgets 300.
    if (m_heights.size() == 4) m_heights.erase(m_heights.begin());
    m_heights.emplace_back(width, height);
    return height;
  }

 protected:
  void changeEvent(QEvent* event) override {
    // Both changes can alter the text's height, so the cached values no longer hold. A palette
    // change doesn't, which is why colouring the label keeps them.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
      m_heights.clear();
    }
    QLabel::changeEvent(event);
  }

 private:
  // Pairs of width and height. Mutable because heightForWidth() is const and yet fills it.
  mutable std::vector<std::pair<int, int>> m_heights;  // the last few widths asked
};

// Gives the local time of day with seconds, without the date. The locale's own short format serves
// only to tell a 12-hour clock from a 24-hour one.
QString eventTime(Date date) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch());
  const QTime time = QDateTime::fromMSecsSinceEpoch(ms.count()).time();
  const QLocale locale;
  // Qt format strings mark the 12-hour clock with an AP or ap field, hence the case-insensitive
  // search. In an English 12-hour locale 15:04:05 reads "3:04:05 PM", otherwise "15:04:05".
  const bool twelveHour =
      locale.timeFormat(QLocale::ShortFormat).contains("ap", Qt::CaseInsensitive);
  return locale.toString(time,
                         twelveHour ? QStringLiteral("h:mm:ss AP") : QStringLiteral("HH:mm:ss"));
}

}  // namespace

// Copies by value, so the sections stay consistent while they are drawn even if the service moves
// on. The records are filled by position: the order of the values here has to follow the order of
// the members in the header.
DiagnosticsSections DiagnosticsSections::from(const DiagnosticsService& service) {
  const DiagnosticsValues& v = service.values();
  DiagnosticsSections s;
  s.header = {std::string(rawValue(v.detectorStatus)), std::string(rawValue(v.transitionState)),
              std::string(displayText(service.conclusion()))};
  // Four counters of one kind follow the lifecycle, so two swapped by mistake would still compile
  // and merely show up in the wrong rows.
  s.eventTap = {v.tapLifecycle, v.callbackCount, v.type29Count, v.type30Count,
                v.decodedDockSwipeCount};
  s.lastGesture = {v.lastRawEvent};
  // The state appears here as well as in the header record. The five optional stamps after it
  // share a type, so only their order ties them to their rows.
  s.transition = {std::string(rawValue(v.transitionState)),
                  v.lastBeganNanoseconds,
                  v.hideRequestedNanoseconds,
                  v.mainActorHideStartedNanoseconds,
                  v.orderOutCompletedNanoseconds,
                  v.restorationNanoseconds};
  s.window = {v.panelStates, v.panelCollectionBehavior, v.lastForcedHideResult};
  // Four delays of single steps, then statistics worked out from the samples of the whole way. The
  // statistics are optional, and their rows show a dash when there are none.
  s.latency = {v.callbackToDecoderMilliseconds, v.decoderToCoordinatorMilliseconds,
               v.coordinatorToMainActorMilliseconds, v.mainActorToOrderOutMilliseconds,
               LatencyStatistics::fromSamples(v.callbackToOrderOutMilliseconds)};
  // Cut to the shown count here, so the list comparison in fillPanelSamples() works on just the
  // rows that can appear.
  s.panelLatency = {newestFirst(v.panelHideSamples, kShownPanelSamples)};
  s.displays = {v.geometries};
  s.history = {newestFirst(v.events, kShownEvents)};
  return s;
}

namespace diagnosticstext {

// Only a missing value gives the dash; a measured zero is shown as "0.000 ms" in a locale with a
// decimal point.
QString milliseconds(std::optional<double> value) {
  if (!value) return kDash;
  return QLocale().toString(*value, 'f', 3) + QStringLiteral(" ms");
}

QString scale(double value) { return QLocale().toString(value, 'f', 1) + QStringLiteral("\u00d7"); }

// Uses plainDecimal() and not the locale: with a decimal comma, the commas between the four
// numbers could not be told from those inside them.
QString rect(const Rect& r) {
  return QStringLiteral("(%1, %2, %3, %4)")
      .arg(plainDecimal(r.x), plainDecimal(r.y), plainDecimal(r.width), plainDecimal(r.height));
}

// rectToQt() does the flip; this only puts the result back into a Rect, so that rect() can print
// it like the others.
Rect topLeft(const Rect& r, const QRect& primary) {
  const QRectF flipped = rectToQt(r, primary);
  return {flipped.x(), flipped.y(), flipped.width(), flipped.height()};
}

// Without `primary`, rectangles stay exactly as recorded. With it, a value is recognised as a
// rectangle by its shape, whatever its key, and is then flipped and printed in the form the
// displays list uses.
QString fields(const DiagnosticFields& fields, const QRect* primary) {
  if (fields.empty()) return QStringLiteral("[:]");
  // The HUD writes rectangles as "{{x, y}, {width, height}}" with y up: frames from the bottom
  // of the primary screen, the contour's bounds from the bottom of its drawing, which spans the
  // panel's height but the glow room below it.
  static const QRegularExpression shape(QStringLiteral(
      R"(^\{\{(-?[0-9.e+-]+), (-?[0-9.e+-]+)\}, \{(-?[0-9.e+-]+), (-?[0-9.e+-]+)\}\}$)"));
  // The pattern is anchored at both ends, so text that merely contains a rectangle doesn't match
  // and is shown as it is.
  const auto parse = [](const std::string& value) -> std::optional<Rect> {
    const QRegularExpressionMatch m = shape.match(text(value));
    if (!m.hasMatch()) return std::nullopt;
    return Rect{m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble(),
                m.captured(4).toDouble()};
  };
  // Looked up before the loop, because the contour's bounds can only be flipped once the height of
  // the drawing is known, and that comes from another field of the same event.
  std::optional<double> drawingHeight;
  if (const auto frame = fields.find("frame"); frame != fields.end()) {
    if (const auto r = parse(frame->second)) {
      // Held at zero for a frame lower than the glow room, so the height is never negative.
      drawingHeight = std::max(0.0, r->height - HudWindowManager::kGlowRoom);
    }
  }
  QStringList pairs;
  for (const auto& [key, value] : fields) {
    // The one key whose text is reworded; the red line in the touchpad section uses the same
    // wording.
    QString shown = key == "failure" ? tapFailure(value) : text(value);
    if (const auto r = primary ? parse(value) : std::nullopt) {
      if (key == "pathBounds") {
        // Flipped inside the drawing, not the screen. With a drawing height of 100, bounds at y 10
        // with height 30 end up at 100 - 10 - 30 = 60 from the top.
        if (drawingHeight && r->width > 0 && r->height > 0) {
          shown = rect({r->x, *drawingHeight - r->y - r->height, r->width, r->height});
        } else {
          // With no readable frame, or with empty bounds, the coordinates keep their direction and
          // only the notation changes.
          shown = rect(*r);
        }
      } else {
        shown = rect(topLeft(*r, *primary));
      }
    }
    // Both texts go into a single arg() call. Chained calls would also replace a "%2" that
    // happened to stand in the key.
    pairs << QStringLiteral("\"%1\": \"%2\"").arg(text(key), shown);
  }
  return QStringLiteral("[") + pairs.join(QStringLiteral(", ")) + QStringLiteral("]");
}

// Reads the flags as a decimal number and names the bits it knows. An empty text gives the dash,
// "0" gives "none", and anything that isn't wholly a number is shown unchanged.
QString workspaceBehavior(const std::string& flags) {
  std::uint32_t bits = 0;
  const auto [end, error] = std::from_chars(flags.data(), flags.data() + flags.size(), bits);
  // from_chars stops at the first character it can't use, so "12x" parses as 12 without an error;
  // comparing `end` with the end of the text catches that. A number too large for 32 bits is
  // reported through `error`.
  if (flags.empty() || error != std::errc() || end != flags.data() + flags.size()) {
    return flags.empty() ? kDash : text(flags);
  }
  namespace cb = collectionBehavior;
  // The order of this table is the order of the phrases. A bit that isn't listed adds nothing, so
  // a value made up only of such bits reads "none".
  const std::pair<std::uint32_t, const char*> names[] = {
      {cb::canJoinAllSpaces, "on every workspace"},
      {cb::moveToActiveSpace, "follows the current workspace"},
      {cb::transient, "transient"},
      {cb::stationary, "stays put while workspaces switch"},
      {cb::ignoresCycle, "left out of Alt+Tab"},
      {cb::fullScreenAuxiliary, "shown over full-screen windows"},
  };
  QStringList shown;
  for (const auto& [bit, name] : names) {
    if (bits & bit) shown << QString::fromUtf8(name);
  }
  return shown.isEmpty() ? QStringLiteral("none") : shown.join(QStringLiteral(", "));
}

// Goes from the raw text to the enum and from there to words, so a status that doesn't convert
// still shows up as its raw text.
QString detectorStatus(const std::string& raw) {
  const std::optional<DetectorStatus> status = fromRawValue<DetectorStatus>(raw);
  if (!status) return text(raw);
  // With no default case, compilers that check enum switches can point out a status added later.
  // The return after the switch covers a value that matches none of them.
  switch (*status) {
    case DetectorStatus::enhancedUnavailable:
      return QStringLiteral("Touchpad reader \u2014 unavailable");
    case DetectorStatus::enhancedUnverified:
      return QStringLiteral("Touchpad reader \u2014 no swipe read yet");
    case DetectorStatus::enhancedVerified:
      return QStringLiteral("Touchpad reader \u2014 verified");
    case DetectorStatus::publicBestEffort:
      return QStringLiteral("Qt gestures \u2014 best effort");
  }
  return text(raw);
}

// Matches the two known failures by their whole text; any other message passes through unchanged,
// so nothing reported is lost.
QString tapFailure(const std::string& failure) {
  if (failure == kPermissionDenied) {
    return QStringLiteral("No read access to the touchpad under /dev/input (the group input)");
  }
  if (failure == kTapNotEnabled) return QStringLiteral("The touchpad reader did not start");
  return text(failure);
}

// Falls back to the raw value after the switch, as detectorStatus() does.
QString displayMode(DisplayMode mode) {
  switch (mode) {
    case DisplayMode::hardwareNotch:
      return QStringLiteral("around the cut-out");
    case DisplayMode::topCapsule:
      return QStringLiteral("capsule at the top");
  }
  return text(rawValue(mode));
}

// Serves as the row's accessible name, so the state, which the row also marks by colour, is
// spelled out in words.
QString panelSampleLabel(const PanelHideSample& sample) {
  return text(sample.role) + QStringLiteral(" window ") + QString::number(sample.windowNumber) +
         QStringLiteral(", gesture ") + QString::number(sample.gestureID) + QStringLiteral(", ") +
         (sample.visibleAfterOrderOut ? QStringLiteral("still visible") : QStringLiteral("hidden"));
}

}  // namespace diagnosticstext

// Builds the widgets from top to bottom, registers the value labels by name and fills them at the
// end. The view keeps a reference to the service, which therefore has to outlive it.
DiagnosticsView::DiagnosticsView(DiagnosticsService& model, QWidget* parent)
    : QWidget(parent), m_model(model) {
  setMinimumSize(720, 560);
  auto* root = new QVBoxLayout(this);
  // No margins here, so the dividers run from edge to edge; the header and the button row bring
  // their own.
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Header.
  auto* header = new QWidget;
  auto* headerLayout = new QVBoxLayout(header);
  headerLayout->setSpacing(5);
  auto* titleRow = new QHBoxLayout;
  auto* icon = new QLabel;
  icon->setObjectName(QStringLiteral("header.icon"));
  icon->setAccessibleName(QStringLiteral("waveform.path.ecg"));
  icon->setPixmap(waveformIcon(16, palette().color(QPalette::WindowText)));
  auto* title = new QLabel(QStringLiteral("WORKSPACE SWIPE DEBUGGER"));
  title->setFont(headlineFont(font()));
  titleRow->addWidget(icon);
  titleRow->addWidget(title);
  titleRow->addStretch(1);
  // Makes a label and enters it in m_values under its object name, where refresh() looks it up.
  const auto headerLabel = [this](const char* name) {
    auto* label = new QLabel;
    label->setObjectName(QString::fromLatin1(name));
    m_values[label->objectName()] = label;
    return label;
  };
  titleRow->addWidget(headerLabel("header.detectorStatus"));
  // Apart from the detector's status, which would otherwise read on into the state.
  auto* stateTitle = new QLabel(QStringLiteral("\u00b7  HUD"));
  setColor(*stateTitle, secondaryColor(*this));
  titleRow->addWidget(stateTitle);
  QLabel* state = headerLabel("header.transitionState");
  state->setFont(monospacedFont(font()));
  titleRow->addWidget(state);
  headerLayout->addLayout(titleRow);
  QLabel* conclusion = headerLabel("header.conclusion");
  setColor(*conclusion, secondaryColor(*this));
  headerLayout->addWidget(conclusion);
  root->addWidget(header);
  root->addWidget(divider());

  // Sections.
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("sections"));
  // Lets the column take the width of the viewport, which is what makes the long history fields
  // wrap instead of running off to the side.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // With a bar that came and went, the viewport's width would change with the content, and the
  // wrapped rows would have to be laid out anew.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* column = new QWidget;
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setSpacing(18);
  buildSections(*columnLayout);
  // Takes up spare height, so the sections stay together at the top of a tall window.
  columnLayout->addStretch(1);
  scroll->setWidget(column);
  root->addWidget(scroll, 1);
  root->addWidget(divider());

  // Buttons.
  auto* buttons = new QHBoxLayout;
  // The root layout has no margins, so the row asks the style for one and uses that value on its
  // four sides.
  const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
  buttons->setContentsMargins(margin, margin, margin, margin);
  buttons->addStretch(1);
  auto* copy = new QPushButton(QStringLiteral("Copy Diagnostics"));
  copy->setObjectName(QStringLiteral("copyDiagnostics"));
  auto* exportButton = new QPushButton(QStringLiteral("Export Diagnostics\u2026"));
  exportButton->setObjectName(QStringLiteral("exportDiagnostics"));
  connect(copy, &QPushButton::clicked, this, [this] { m_model.copyReport(); });
  connect(exportButton, &QPushButton::clicked, this, [this] { m_model.exportReport(); });
  buttons->addWidget(copy);
  buttons->addWidget(exportButton);
  root->addLayout(buttons);

  // Changes don't redraw directly; they go through scheduleRefresh(), which folds a burst of them
  // into one redraw.
  connect(&m_model, &DiagnosticsService::changed, this, &DiagnosticsView::scheduleRefresh);
  // Has to come last, since it writes to labels and lists created above. Called directly, so the
  // window has its values before it is first shown.
  refresh();
}

// The widgets are children of this one and Qt deletes them with it, so the raw pointers kept as
// members need no clean-up.
DiagnosticsView::~DiagnosticsView() = default;

// `name` serves both as object name and as key in m_values, so it must be unique: a second row
// with the same name would take over the entry, and the first would no longer be updated.
QLabel* DiagnosticsView::addRow(QVBoxLayout& section, const QString& label, const QString& name) {
  auto* row = new QHBoxLayout;
  auto* title = new QLabel(label);
  auto* value = new QLabel;
  value->setObjectName(name);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(title);
  row->addStretch(1);
  row->addWidget(value);
  // The labels were made without a parent; joining the section's layout makes them children of its
  // group box.
  section.addLayout(row);
  m_values[name] = value;
  return value;
}

// Adds the groups in the order in which they appear. The row names given here are the ones
// refresh() sets, so a row renamed or removed in one place has to be changed in the other too.
void DiagnosticsView::buildSections(QVBoxLayout& column) {
  const auto group = [&column](const char* title) {
    auto* box = new QGroupBox(QString::fromUtf8(title));
    box->setObjectName(QString::fromUtf8(title));
    auto* layout = new QVBoxLayout(box);
    column.addWidget(box);
    return layout;
  };
  const auto rows = [this](QVBoxLayout& layout,
                           std::initializer_list<std::pair<const char*, const char*>> list) {
    for (const auto& [label, name] : list)
      addRow(layout, QString::fromUtf8(label), QString::fromLatin1(name));
  };

  // Linux words for what the touchpad reader (libinput on /dev/input) does; the object names
  // keep the report's terms.
  QVBoxLayout* tap = group("Touchpad Reader");
  rows(*tap, {{"Device access", "eventTap.permission"},
              {"Opened", "eventTap.created"},
              {"Watched by the event loop", "eventTap.source"},
              {"State", "eventTap.state"},
              {"Events read", "eventTap.callbackCount"},
              {"Other gesture events", "eventTap.type29"},
              {"Swipe events", "eventTap.type30"},
              {"Horizontal workspace swipes", "eventTap.decoded"}});
  // Kept as a member rather than in m_values because its visibility changes along with its text.
  m_tapFailure = new QLabel;
  m_tapFailure->setObjectName(QStringLiteral("eventTap.failure"));
  m_tapFailure->setWordWrap(true);
  setColor(*m_tapFailure, kRed);
  tap->addWidget(m_tapFailure);

  rows(*group("Last Gesture"), {{"Event type", "lastGesture.eventType"},
                                {"Gesture subtype", "lastGesture.subtype"},
                                {"Axis", "lastGesture.axis"},
                                {"Phase", "lastGesture.phase"},
                                {"Progress", "lastGesture.progress"},
                                {"Velocity X / Y", "lastGesture.velocity"},
                                {"Reader thread", "lastGesture.callbackThread"},
                                {"Decoder", "lastGesture.decoder"},
                                {"Timestamp (ns)", "lastGesture.timestamp"}});

  rows(*group("Transition"), {{"Current state", "transition.state"},
                              {"Last began", "transition.began"},
                              {"Hide requested", "transition.hideRequested"},
                              {"Main-thread hide started", "transition.mainActorStarted"},
                              {"Panels hidden", "transition.orderOutCompleted"},
                              {"Restoration", "transition.restoration"}});

  rows(*group("Window"), {{"HUD panels", "window.panels"},
                          {"Visible", "window.visible"},
                          {"Hidden", "window.hidden"},
                          {"Workspace behavior", "window.collectionBehavior"},
                          {"Last forced hide", "window.lastForcedHide"}});

  rows(*group("Latency"), {{"Read \u2192 decoder", "latency.callbackToDecoder"},
                           {"Decoder \u2192 coordinator", "latency.decoderToCoordinator"},
                           {"Coordinator \u2192 main thread", "latency.coordinatorToMain"},
                           {"Main thread \u2192 hidden", "latency.mainToOrderOut"},
                           {"Overall median", "latency.median"},
                           {"Overall p95", "latency.p95"},
                           {"Overall maximum", "latency.maximum"}});

  // Puts a bare container inside the group box for the list's rows. clear() can then delete the
  // container's children without touching the box, and the fill methods can rely on its layout
  // being a QVBoxLayout.
  const auto list = [&group](const char* title, const char* name, int spacing) {
    auto* container = new QWidget;
    container->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    group(title)->addWidget(container);
    return container;
  };
  m_samples = list("Per-Panel Hide", "panelSamples", 5);
  m_displays = list("Displays", "displays", 8);
  m_history = list("Relevant Event History", "history", 5);
}

void DiagnosticsView::scheduleRefresh() {
  // Ten changes within one turn of the event loop queue a single redraw: the first sets the flag,
  // and the other nine return here. The flag is a plain bool, so this must run on the view's own
  // thread.
  if (m_refreshScheduled) return;
  m_refreshScheduled = true;
  // Queued with the view as its receiver, so Qt drops the call if the view is destroyed before it
  // runs.
  QMetaObject::invokeMethod(
      this, [this] { refresh(); }, Qt::QueuedConnection);
}

void DiagnosticsView::refresh() {
  // Cleared before drawing, so a change that arrives during the redraw can queue another one
  // instead of being lost.
  m_refreshScheduled = false;
  const DiagnosticsSections s = DiagnosticsSections::from(m_model);
  // at() throws for a name that was never registered, so a mismatch with the names in
  // buildSections() shows on the first redraw, not as an empty row.
  const auto set = [this](const char* name, const QString& value) {
    m_values.at(QString::fromLatin1(name))->setText(value);
  };

  set("header.detectorStatus", diagnosticstext::detectorStatus(s.header.detectorStatus));
  set("header.transitionState", text(s.header.transitionState));
  set("header.conclusion", text(s.header.conclusion));

  const EventTapDebuggerSection& tap = s.eventTap;
  set("eventTap.permission", yesNo(tap.lifecycle.permissionGranted, "Granted", "Denied"));
  set("eventTap.created", yesNo(tap.lifecycle.tapCreated, "Yes", "Failed"));
  set("eventTap.source", yesNo(tap.lifecycle.sourceAdded, "Added", "Missing"));
  set("eventTap.state", yesNo(tap.lifecycle.enabled, "Enabled", "Disabled"));
  set("eventTap.callbackCount", QString::number(tap.callbackCount));
  set("eventTap.type29", QString::number(tap.type29Count));
  set("eventTap.type30", QString::number(tap.type30Count));
  set("eventTap.decoded", QString::number(tap.decodedCount));
  // Emptied and hidden when there is no failure, so that the line takes no room in the section.
  m_tapFailure->setText(tap.lifecycle.creationFailure
                            ? diagnosticstext::tapFailure(*tap.lifecycle.creationFailure)
                            : QString());
  m_tapFailure->setVisible(tap.lifecycle.creationFailure.has_value());

  const std::optional<RawDockSwipeEvent>& raw = s.lastGesture.rawEvent;
  // Takes a pointer to a member, so one helper serves fields of different number types.
  // Floating-point ones are shown to six significant digits, as QString::number does by default:
  // 0.12345678 gives 0.123457.
  const auto field = [&raw](auto member) { return raw ? QString::number((*raw).*member) : kDash; };
  set("lastGesture.eventType", field(&RawDockSwipeEvent::eventType));
  set("lastGesture.subtype", field(&RawDockSwipeEvent::subtype));
  set("lastGesture.axis", field(&RawDockSwipeEvent::axis));
  set("lastGesture.phase", field(&RawDockSwipeEvent::phase));
  set("lastGesture.progress", field(&RawDockSwipeEvent::progress));
  set("lastGesture.velocity", field(&RawDockSwipeEvent::velocityX) + QStringLiteral(" / ") +
                                  field(&RawDockSwipeEvent::velocityY));
  set("lastGesture.callbackThread", raw ? text(raw->callbackThread) : kDash);
  set("lastGesture.decoder", raw ? yesNo(raw->decoderAccepted, "Accepted", "Rejected") : kDash);
  set("lastGesture.timestamp", field(&RawDockSwipeEvent::callbackNanoseconds));

  const TransitionDebuggerSection& transition = s.transition;
  set("transition.state", text(transition.state));
  set("transition.began", number(transition.began));
  set("transition.hideRequested", number(transition.hideRequested));
  set("transition.mainActorStarted", number(transition.mainActorStarted));
  set("transition.orderOutCompleted", number(transition.orderOutCompleted));
  set("transition.restoration", number(transition.restored));

  const WindowDebuggerSection& window = s.window;
  // Visible panels are counted and the hidden ones are the rest: of 3 panels with 1 visible, 2 are
  // hidden. The size is cast to a signed type below so that the subtraction is done in signed
  // numbers.
  const auto visible = std::count_if(window.panelStates.begin(), window.panelStates.end(),
                                     [](const auto& entry) { return entry.second; });
  set("window.panels", QString::number(window.panelStates.size()));
  set("window.visible", QString::number(visible));
  set("window.hidden",
      QString::number(static_cast<std::ptrdiff_t>(window.panelStates.size()) - visible));
  set("window.collectionBehavior", diagnosticstext::workspaceBehavior(window.collectionBehavior));
  set("window.lastForcedHide", text(window.forcedHideResult));

  const LatencyDebuggerSection& latency = s.latency;
  using diagnosticstext::milliseconds;
  set("latency.callbackToDecoder", milliseconds(latency.callbackToDecoder));
  set("latency.decoderToCoordinator", milliseconds(latency.decoderToCoordinator));
  set("latency.coordinatorToMain", milliseconds(latency.coordinatorToMain));
  set("latency.mainToOrderOut", milliseconds(latency.mainToOrderOut));
  // Turns absent statistics into an absent value, so the three overall rows show the dash through
  // milliseconds() like the ones above them.
  const auto statistic = [&latency](double LatencyStatistics::*member) {
    return latency.statistics ? std::optional<double>((*latency.statistics).*member) : std::nullopt;
  };
  set("latency.median", milliseconds(statistic(&LatencyStatistics::median)));
  set("latency.p95", milliseconds(statistic(&LatencyStatistics::p95)));
  set("latency.maximum", milliseconds(statistic(&LatencyStatistics::maximum)));

  // Read once for the whole redraw, so the displays and the history flip their rectangles against
  // the same screen.
  const QRect primary = primaryScreenGeometry();
  fillPanelSamples(s.panelLatency);
  fillDisplays(s.displays, primary);
  fillHistory(s.history, primary);
}

void DiagnosticsView::fillPanelSamples(const PanelLatencySection& section) {
  // An optional that holds nothing is unequal to any vector, even an empty one, so the first call
  // gets past this line and puts up "No samples".
  if (m_shownSamples == section.samples) return;
  m_shownSamples = section.samples;
  clear(*m_samples);
  auto& layout = *static_cast<QVBoxLayout*>(m_samples->layout());
  // The placeholder is a direct child of the container like the rows, so the next fill clears it
  // away in the same manner.
  if (section.samples.empty()) {
    auto* none = new QLabel(QStringLiteral("No samples"));
    none->setObjectName(QStringLiteral("panelSamples.empty"));
    setColor(*none, secondaryColor(*this));
    layout.addWidget(none);
    return;
  }
  QFont roleFont = captionFont(font());
  roleFont.setWeight(QFont::DemiBold);
  const QFont digits = monospacedFont(font());
  int index = 0;
  for (const PanelHideSample& sample : section.samples) {
    auto* row = new QWidget;
    // Numbered by position, so panelSample.0 is the newest. The labels inside carry the same names
    // in every row and have to be looked up through their row.
    row->setObjectName(QStringLiteral("panelSample.%1").arg(index++));
    row->setAccessibleName(diagnosticstext::panelSampleLabel(sample));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* role = new QLabel(text(sample.role));
    role->setFont(roleFont);
    auto* number = new QLabel(QStringLiteral("#") + QString::number(sample.windowNumber));
    number->setFont(digits);
    auto* screen = new QLabel(text(sample.screenID));
    auto* duration =
        new QLabel(diagnosticstext::milliseconds(sample.callbackToCompletionMilliseconds));
    duration->setObjectName(QStringLiteral("duration"));
    duration->setFont(digits);
    auto* state = new QLabel(sample.visibleAfterOrderOut ? QStringLiteral("VISIBLE")
                                                         : QStringLiteral("hidden"));
    state->setObjectName(QStringLiteral("state"));
    // A panel still visible after it was told to hide is the case to look for, so it gets the red
    // used for failures.
    setColor(*state, sample.visibleAfterOrderOut ? kRed : secondaryColor(*this));
    line->addWidget(role);
    line->addWidget(number);
    line->addWidget(screen);
    line->addStretch(1);
    line->addWidget(duration);
    line->addWidget(state);
    layout.addWidget(row);
  }
}

void DiagnosticsView::fillDisplays(const DisplayDiagnosticsSection& section, const QRect& primary) {
  // The primary screen is compared along with the geometries because the printed rectangles depend
  // on it: if only that screen changes, the blocks still have to be redrawn.
  auto shown = std::make_pair(section.geometries, primary);
  if (m_shownDisplays == shown) return;
  m_shownDisplays = std::move(shown);
  clear(*m_displays);
  auto& layout = *static_cast<QVBoxLayout*>(m_displays->layout());
  int index = 0;
  for (const NotchGeometry& geometry : section.geometries) {
    auto* block = new QWidget;
    // Gives names such as "display.0.scale", so each line can be found without going through its
    // block.
    const QString prefix = QStringLiteral("display.%1.").arg(index++);
    block->setObjectName(prefix + QStringLiteral("block"));
    auto* lines = new QVBoxLayout(block);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(3);
    const auto add = [&](const char* name, const QString& value) {
      auto* label = new QLabel(value);
      label->setObjectName(prefix + QString::fromLatin1(name));
      label->setTextInteractionFlags(Qt::TextSelectableByMouse);
      lines->addWidget(label);
      return label;
    };
    // Only the title needs more than its text, which is why `add` returns the label.
    add("title", QStringLiteral("Screen ") + text(geometry.screenID) + QStringLiteral(" \u2014 ") +
                     diagnosticstext::displayMode(geometry.mode))
        ->setFont(headlineFont(font()));
    add("scale", QStringLiteral("Scale: ") + diagnosticstext::scale(geometry.scale));
    add("notch", QStringLiteral("Cut-out: ") +
                     (geometry.physicalNotchRect ? diagnosticstext::rect(diagnosticstext::topLeft(
                                                       *geometry.physicalNotchRect, primary))
                                                 : QStringLiteral("none")));
    add("hud", QStringLiteral("HUD: ") +
                   diagnosticstext::rect(diagnosticstext::topLeft(geometry.hudRect, primary)));
    layout.addWidget(block);
  }
}

void DiagnosticsView::fillHistory(const EventHistorySection& section, const QRect& primary) {
  // Frames are shown from the primary screen's corner: another primary redraws every row.
  if (primary != m_historyPrimary) {
    // The list is emptied right after the widgets are deleted; otherwise the reuse step below
    // would pick up dangling pointers.
    for (const EventRow& row : m_eventRows) delete row.widget;
    m_eventRows.clear();
    m_historyPrimary = primary;
  }
  // Rows of events still shown are kept; an event is never changed once recorded, so a row
  // whose event is the same draws the same.
  std::map<std::string, EventRow> reusable;
  // Indexes the present rows by event id. If two share an id, the map keeps the first, and the
  // second's widget is deleted here because nothing would refer to it any more.
  for (EventRow& row : m_eventRows) {
    if (!reusable.try_emplace(row.event.id, row).second) delete row.widget;
  }
  std::vector<EventRow> rows;
  rows.reserve(section.events.size());
  for (const DiagnosticEvent& event : section.events) {
    const auto found = reusable.find(event.id);
    // The whole event is compared, not just the id. If the contents differ, a new row is made, and
    // the old one stays in `reusable` to be deleted below.
    if (found != reusable.end() && found->second.event == event) {
      rows.push_back(found->second);
      // Taken out once used, so that a second event with the same id gets a row of its own and the
      // loop below doesn't delete a widget still in use.
      reusable.erase(found);
    } else {
      rows.push_back({event, nullptr});
    }
  }
  // What is left belongs to events no longer shown. Deleting these widgets first means the
  // positions below count only rows that stay.
  for (auto& [id, gone] : reusable) delete gone.widget;

  auto& layout = *static_cast<QVBoxLayout*>(m_history->layout());
  // After each step the layout's first index + 1 places hold the right rows. With C, B, A shown
  // and D, C, B wanted, A is already gone and D goes in at 0; C and B are then found at 1 and 2
  // and aren't touched.
  for (std::size_t index = 0; index < rows.size(); ++index) {
    EventRow& row = rows[index];
    const int position = static_cast<int>(index);
    if (!row.widget) {
      row.widget = makeEventRow(row.event, primary);
      layout.insertWidget(position, row.widget);
    } else if (layout.indexOf(row.widget) != position) {
      // The places above are settled, so a row out of place lies further down, and taking it out
      // doesn't shift the target position.
      layout.removeWidget(row.widget);
      layout.insertWidget(position, row.widget);
    }
    // Renumbered on every pass, since a kept row moves down when newer events come in above it.
    row.widget->setObjectName(QStringLiteral("event.%1").arg(index));
  }
  m_eventRows = std::move(rows);
}

// Builds the row from the event and the primary screen alone, which is what lets fillHistory()
// keep it while both are unchanged. The caller gives it a parent by inserting it into the layout.
QWidget* DiagnosticsView::makeEventRow(const DiagnosticEvent& event, const QRect& primary) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  auto* time = new QLabel(eventTime(event.timestamp));
  time->setFont(monospacedFont(font()));
  auto* category = new QLabel(text(event.category));
  setColor(*category, secondaryColor(*this));
  // The detector's events are named by its status, shown in this desktop's words.
  auto* name = new QLabel(event.category == "detector" ? diagnosticstext::detectorStatus(event.name)
                                                       : text(event.name));
  // Wrapped: an event's fields run to hundreds of characters, which would push every value of
  // the window far off to the right.
  auto* fields = new FixedWrappedLabel(diagnosticstext::fields(event.fields, &primary));
  fields->setObjectName(QStringLiteral("fields"));
  // Sets off a font change event, which empties the label's cached heights, so none measured in
  // another font is kept.
  fields->setFont(captionFont(font()));
  setColor(*fields, secondaryColor(*this));
  // The labels use fonts of different kinds and sizes; aligning them by baseline keeps their text
  // on one line.
  line->addWidget(time, 0, Qt::AlignBaseline);
  line->addWidget(category, 0, Qt::AlignBaseline);
  line->addWidget(name, 0, Qt::AlignBaseline);
  line->addStretch(1);
  line->addWidget(fields, 0, Qt::AlignBaseline);
  // Joins the texts as displayed, so the accessible name carries the same local time, wording and
  // flipped rectangles as the row.
  row->setAccessibleName(
      QStringList{time->text(), category->text(), name->text(), fields->text()}.join(
          QStringLiteral(", ")));
  return row;
}

}  // namespace zembrol
