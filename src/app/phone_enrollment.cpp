/*
 * Asks the user to confirm a phone's keys and hands the answer to the pairing model. A request is
 * posted to the scheduler, then confirm() runs the prompt, which fetches the expected code through
 * expectedEnrollmentCode(). The default prompt blocks in a nested event loop, so the model can
 * change meanwhile; confirm() therefore reads the pending enrollment again afterwards and either
 * finishes it, drops the answer or posts another round.
 */
#include "app/phone_enrollment.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "approval/panel_style.h"
#include "model/localization.h"
#include "model/log.h"
#include "model/scheduler.h"
#include "platform/x11_window_state.h"
#include "remote/crypto.h"

namespace zembrol {

// Blocks in exec() until a button, a window close or the timer ends the dialog. It reports the
// typed text and how the dialog ended, and does not judge the code itself.
EnrollmentPrompt::AlertResult showEnrollmentAlert(const EnrollmentPrompt::Alert& alert) {
  QDialog dialog;
  dialog.setObjectName("enrollmentAlert");
  dialog.setWindowTitle(QStringLiteral("Zembrol"));
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
  dialog.setModal(true);

  auto* layout = new QVBoxLayout(&dialog);
  auto* message = new QLabel(alert.message, &dialog);
  message->setObjectName("message");
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  auto* informative = new QLabel(alert.informativeText, &dialog);
  informative->setObjectName("informativeText");
  informative->setWordWrap(true);
  informative->setTextFormat(Qt::PlainText);  // the phone's name is the phone's text
  message->setTextFormat(Qt::PlainText);

  auto* field = new QLineEdit(&dialog);
  field->setObjectName("codeField");
  field->setFixedSize(160, 26);
  field->setPlaceholderText(QStringLiteral("0000"));
  field->setAlignment(Qt::AlignCenter);
  field->setFont(panelDigitsFont(18, QFont::DemiBold));
  // setText() emits textChanged again, so this handler re-enters itself; the comparison ends that
  // once filtering leaves the text as it is.
  QObject::connect(field, &QLineEdit::textChanged, field, [field](const QString& text) {
    const QString kept = EnrollmentPrompt::filteredCode(text);
    if (kept != text) field->setText(kept);
  });

  auto* buttons = new QDialogButtonBox(&dialog);
  QPushButton* allow =
      buttons->addButton(QString::fromStdString(localized("Allow")), QDialogButtonBox::AcceptRole);
  QPushButton* deny = buttons->addButton(QString::fromStdString(localized("Don\u2019t allow")),
                                         QDialogButtonBox::RejectRole);
  allow->setObjectName("allow");
  deny->setObjectName("dontAllow");
  allow->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

  layout->addWidget(message);
  layout->addWidget(informative);
  layout->addWidget(field, 0, Qt::AlignHCenter);
  layout->addWidget(buttons);
  field->setFocus();

  // The timer and the user's refusal both end in reject() and give the same dialog result; this
  // flag tells them apart.
  bool timedOut = false;
  QTimer closer;
  closer.setSingleShot(true);
  QObject::connect(&closer, &QTimer::timeout, &dialog, [&] {
    timedOut = true;
    dialog.reject();
  });
  closer.start(alert.closeAfter);

  dialog.adjustSize();
  // On every desktop, as the HUD's panels are: the phone waits whichever desktop is shown.
  dialog.winId();
  // windowHandle() is null until the native window exists, which the winId() call brings about.
  // The desktop is set before show().
  setX11WindowDesktop(dialog.windowHandle(), kAllDesktops);
  dialog.show();
  dialog.raise();
  dialog.activateWindow();
  QApplication::alert(&dialog);  // until the application is active again
  const int result = dialog.exec();
  closer.stop();

  EnrollmentPrompt::AlertResult answer;
  answer.typed = field->text();
  // Escape or closing the window gives Rejected with timedOut still false, so it counts as
  // dontAllow.
  answer.ending = result == QDialog::Accepted ? EnrollmentPrompt::Ending::allow
                                              : (timedOut ? EnrollmentPrompt::Ending::timedOut
                                                          : EnrollmentPrompt::Ending::dontAllow);
  return answer;
}

PhoneEnrollment::PhoneEnrollment(RemoteApprovalModel& model, Scheduler& scheduler,
                                 const Clock& clock, ConfirmPhone confirmPhone)
    : m_model(model),
      m_scheduler(scheduler),
      m_clock(clock),
      m_confirmPhone(std::move(confirmPhone)),
      m_self(std::make_shared<PhoneEnrollment*>(this)) {
  // The default prompt holds the clock by reference, so the clock must outlive this object.
  if (!m_confirmPhone) {
    m_confirmPhone = [&clock](const std::string& name, double codeAge,
                              const EnrollmentPrompt::ExpectedCodeSource& expected) {
      return EnrollmentPrompt(showEnrollmentAlert, clock).confirmPhone(name, codeAge, expected);
    };
  }
}

PhoneEnrollment::~PhoneEnrollment() = default;

void PhoneEnrollment::handleEnrollmentRequest(
    const RemoteApprovalModel::PendingEnrollment& enrollment) {
  // Posting lets the model's notification return before an alert blocks. The task carries its own
  // copy of the enrollment, as the pending one may be replaced before it runs.
  m_scheduler.post([weak = std::weak_ptr(m_self), enrollment] {
    if (const auto self = weak.lock()) (*self)->confirm(enrollment);
  });
}

std::optional<EnrollmentPrompt::ExpectedCode> PhoneEnrollment::expectedEnrollmentCode(
    const std::string& deviceID) const {
  const auto& pending = m_model.pendingEnrollment();
  if (!pending || pending->deviceID != deviceID) return std::nullopt;
  const RemoteDevice* device = m_model.device(deviceID);
  if (!device) return std::nullopt;
  // The code is worked out on each call from the keys pending at that moment, so keys replaced
  // during an alert are picked up. The keys go along with the code so that confirm() can tell
  // which ones an answer was about.
  return EnrollmentPrompt::ExpectedCode{
      RemoteCrypto::shortAuthenticationCode(device->pairing.key, pending->keys.deviceKey,
                                            pending->keys.riskKey),
      pending->keys};
}

void PhoneEnrollment::confirm(const RemoteApprovalModel::PendingEnrollment& enrollment) {
  const RemoteDevice* device = m_model.device(enrollment.deviceID);
  if (!device) return;  // forgotten: the model no longer keeps its enrollment
  // Seconds since the device record was created: created at 1000 and asked at 1090 gives 90. It is
  // taken once, before the alert, and does not grow while that is open.
  const double codeAge =
      secondsSince1970(RemoteDate(m_clock.now())) - secondsSince1970(device->createdAt);

  const std::weak_ptr<PhoneEnrollment*> weak = m_self;
  const std::string deviceID = enrollment.deviceID;
  const EnrollmentPrompt::Answer answer =
      m_confirmPhone(enrollment.name, codeAge, [weak, deviceID] {
        const auto self = weak.lock();
        return self ? (*self)->expectedEnrollmentCode(deviceID) : std::nullopt;
      });
  if (weak.expired()) return;  // the shell went away during the alert

  // Only an answer about the keys still waiting for this phone counts; another phone's
  // enrollment is not this alert's to end.
  const auto& pending = m_model.pendingEnrollment();
  if (!pending || pending->deviceID != deviceID) {
    logInfo("remote", "zembrol.remote enrollment answer dropped: that enrollment is gone");
    return;
  }
  const RemoteDate now(m_clock.now());
  // If the user allowed the code of keys A and keys B are pending now, the comparison fails and
  // nothing is finished. An answer without keys takes the same way out.
  if (answer.keys && pending->keys == *answer.keys) {
    m_model.finishEnrollment(answer.accepted, now);
    // A refusal leaves the shown code in place, and so does accepting a phone other than the one
    // whose code is shown.
    if (answer.accepted && m_model.shownDeviceID() == deviceID) m_model.stopShowingCode();
    return;
  }
  // The phone sent newer keys while the alert was open and the user allowed the code of the
  // older ones: the phone shows a new code now, which its own alert asks for.
  logInfo("remote", "zembrol.remote enrollment asked again: the phone sent newer keys");
  // Goes through the scheduler again, so this call returns before the next alert opens.
  handleEnrollmentRequest(*pending);
}

}  // namespace zembrol
