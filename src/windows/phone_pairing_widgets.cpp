/*
 * Starts pairings on the model and draws what the model then reports. pairPhone() switches remote
 * approval on once the new device is stored, either at once or when pairingFinished names it.
 * PairingCodeBlock takes no part in that: the model's signals lead it to refresh(), which reads
 * the problem, the waiting states and the image afresh. The model is what the two have in common,
 * and it must outlive the block, which holds a reference to it.
 */
#include "windows/phone_pairing_widgets.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/zembrol_settings.h"
#include "platform/qt_values.h"
#include "remote/remote_approval_model.h"
#include "windows/setup_widgets.h"
#include "windows/setup_wording.h"

namespace zembrol {

namespace {

using setupwording::text;

}  // namespace

bool pairPhone(RemoteApprovalModel& remote, ZembrolSettings& settings, RemotePlatform platform) {
  // Always the relay: the iCloud stand-in reaches no phone here.
  const auto entry = remote.addDevice(platform, RemoteTransportKind::relay);
  if (!entry) return false;
  // Phone approvals go on once the phone is stored: a pairing that fails leaves them as they were.
  if (remote.device(entry->pairing.id)) {
    // Already stored when addDevice() returned: the connection below would be made too late to
    // hear of it, so the setting is written here.
    settings.setRemoteApprovalEnabled(true);
    return true;
  }
  // Context object for this one pairing. As a child of the model it goes away with the model if no
  // result ever comes.
  auto* watch = new QObject(&remote);
  QObject::connect(&remote, &RemoteApprovalModel::pairingFinished, watch,
                   [watch, settings = QPointer(&settings), id = entry->pairing.id](
                       const std::string& deviceID, bool paired) {
                     // The signal reports whichever pairing ended. With A and B both under way,
                     // the result for A leaves B's watch connected.
                     if (deviceID != id) return;
                     // The settings may be destroyed before the result comes; the QPointer is null
                     // by then.
                     if (paired && settings) settings->setRemoteApprovalEnabled(true);
                     // One result, good or bad, ends the watch. It is deleted later because its
                     // own connection is still running this lambda.
                     watch->deleteLater();
                   });
  return true;
}

std::string pairIPhoneTitle(const std::vector<RemoteDevice>& devices) {
  // An empty list, or one with Android phones alone, gives false and so the plain title.
  const bool hasIPhone = std::any_of(devices.begin(), devices.end(), [](const RemoteDevice& d) {
    return d.platform == RemotePlatform::ios;
  });
  return hasIPhone ? text("Pair another iPhone…") : text("Pair iPhone…");
}

std::string pairedPhonesText(std::size_t count) {
  // Zero takes the plural form below: "0 phones paired".
  if (count == 1) return text("1 phone paired");
  return text("%1 phones paired", {std::to_string(count)});
}

PairButtons addPairButtons(QHBoxLayout& row, QWidget* parent,
                           const std::function<void(RemotePlatform)>& pair,
                           Qt::Alignment alignment) {
  const auto add = [&](const char* title, RemotePlatform platform) {
    auto* button = new QPushButton(qtext(title), parent);
    // In a dialog, an auto-default button could be pressed by an Enter meant for something else.
    button->setAutoDefault(false);
    // `pair` is copied, since the caller's function may be a temporary that is gone by the first
    // click. With `parent` as context the connection ends when it does.
    QObject::connect(button, &QPushButton::clicked, parent, [pair, platform] { pair(platform); });
    row.addWidget(button, 0, alignment);
    return button;
  };
  PairButtons buttons;
  buttons.iPhone = add("Pair iPhone…", RemotePlatform::ios);
  buttons.android = add("Pair Android…", RemotePlatform::android);
  return buttons;
}

PairingCodeBlock::PairingCodeBlock(RemoteApprovalModel& remote, Style style, QWidget* parent)
    : QWidget(parent), m_remote(remote), m_style(style) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);

  m_problem = footnote({}, this, setupcolors::red());
  m_problem->setObjectName(QStringLiteral("pairingProblem"));
  layout->addWidget(m_problem);

  m_preparing = new QWidget(this);
  auto* preparing = new QHBoxLayout(m_preparing);
  preparing->setContentsMargins(0, 0, 0, 0);
  preparing->setSpacing(8);
  auto* spinner = new SymbolLabel(14, m_preparing);
  spinner->setSymbol(InspectorSymbol::progress, setupcolors::secondary(*this));
  preparing->addWidget(spinner, 0, Qt::AlignVCenter);
  preparing->addWidget(
      footnote(qtext("Preparing code…"), m_preparing, setupcolors::secondary(*this)), 1,
      Qt::AlignVCenter);
  layout->addWidget(m_preparing);

  m_keyringWait =
      footnote(qtext(RemoteApprovalModel::kWaitingForKeyringText), this, setupcolors::orange());
  m_keyringWait->setObjectName(QStringLiteral("keyringWait"));
  layout->addWidget(m_keyringWait);

  m_code = new QWidget(this);
  auto* code = new QVBoxLayout(m_code);
  code->setContentsMargins(0, 0, 0, 0);
  code->setSpacing(8);
  m_image = new QLabel(m_code);
  m_image->setObjectName(QStringLiteral("pairingCode"));
  m_image->setFixedSize(style.codeSide, style.codeSide);
  m_image->setAlignment(Qt::AlignCenter);
  code->addWidget(m_image, 0, Qt::AlignHCenter);
  m_caption = footnote(qtext("Scan with Zembrol on your phone. The code works once and expires "
                             "in a few minutes."),
                       m_code, setupcolors::secondary(*this));
  m_caption->setAlignment(Qt::AlignHCenter);
  // Lines centred in the block's width, or in a centred column of the given width: a label
  // aligned in its layout would shrink to its shortest line.
  if (style.captionMaxWidth > 0) {
    m_caption->setFixedWidth(style.captionMaxWidth);
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    centred->addWidget(m_caption);
    centred->addStretch(1);
    code->addLayout(centred);
  } else {
    code->addWidget(m_caption);
  }
  if (style.hideButton) {
    m_hide = new QPushButton(qtext("Hide code"), m_code);
    m_hide->setAutoDefault(false);
    // Hides nothing itself: the model is asked to stop, and the block follows when the model
    // signals a change.
    connect(m_hide, &QPushButton::clicked, this, [this] { m_remote.stopShowingCode(); });
    code->addWidget(m_hide, 0, Qt::AlignHCenter);
  }
  layout->addWidget(m_code);

  // Each signal leads to the same full refresh, so the order in which they arrive does not matter.
  for (const auto signal :
       {&RemoteApprovalModel::qrImageChanged, &RemoteApprovalModel::pairingProblemChanged,
        &RemoteApprovalModel::isPreparingCodeChanged,
        &RemoteApprovalModel::waitingForKeyringChanged}) {
    connect(&m_remote, signal, this, [this] { refresh(); });
  }
  // The signals tell of changes alone; a pairing begun before this block existed is picked up
  // here.
  refresh();
}

void PairingCodeBlock::refresh() {
  const auto& problem = m_remote.pairingProblem();
  m_problem->setText(problem ? qs(*problem) : QString());
  m_problem->setVisible(problem.has_value());
  m_preparing->setVisible(m_remote.isPreparingCode());
  const bool waiting = m_remote.isWaitingForKeyring();
  m_keyringWait->setVisible(waiting);

  const QImage& image = m_remote.qrImage();
  m_code->setVisible(!image.isNull());
  if (image.isNull()) {
    m_image->clear();
  } else {
    // Module edges stay sharp: no smoothing, whatever the scale.
    const qreal ratio = devicePixelRatioF();
    // Scaled in device pixels: a side of 200 at ratio 1.5 makes a 300 pixel image.
    const int side = static_cast<int>(m_style.codeSide * ratio);
    QPixmap pixmap =
        QPixmap::fromImage(image.scaled(side, side, Qt::KeepAspectRatio, Qt::FastTransformation));
    // Tells the label that those 300 pixels cover 200 points; without it the code would be drawn
    // too large for its fixed frame.
    pixmap.setDevicePixelRatio(ratio);
    m_image->setPixmap(pixmap);
  }
  // Hidden parts take no room, so the block shrinks to nothing when there is nothing to say.
  setVisible(problem.has_value() || m_remote.isPreparingCode() || waiting || !image.isNull());
}

}  // namespace zembrol
