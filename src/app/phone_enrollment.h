#pragma once
// The shell's side of a phone's enrollment: when the pairing model reports keys waiting for
// confirmation, ask the user for the phone's 4-digit code, then hand the answer back. An answer
// counts only for the enrollment it was given about: the same phone and exactly the keys whose
// code the user typed (or, for a refusal, the keys waiting when the alert ended). Nothing is
// left waiting without an alert: newer keys of the same phone get an alert of their own, and
// the model drops an enrollment whose phone is gone. Main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/clock.h"
#include "remote/enrollment_prompt.h"
#include "remote/remote_approval_model.h"

namespace zembrol {

class Scheduler;

// The modal alert: "Allow" and "Don’t allow", a code field that keeps four numeric characters,
// on top and brought to the front, closed by itself after `closeAfter`.
EnrollmentPrompt::AlertResult showEnrollmentAlert(const EnrollmentPrompt::Alert& alert);

class PhoneEnrollment {
 public:
  using ConfirmPhone = std::function<EnrollmentPrompt::Answer(
      const std::string& name, double codeAge, const EnrollmentPrompt::ExpectedCodeSource&)>;

  // `confirmPhone`: none runs the EnrollmentPrompt over showEnrollmentAlert.
  PhoneEnrollment(RemoteApprovalModel& model, Scheduler& scheduler, const Clock& clock,
                  ConfirmPhone confirmPhone = {});
  ~PhoneEnrollment();
  PhoneEnrollment(const PhoneEnrollment&) = delete;
  PhoneEnrollment& operator=(const PhoneEnrollment&) = delete;

  // The model's onEnrollmentRequest: asks on the next turn of the event loop.
  void handleEnrollmentRequest(const RemoteApprovalModel::PendingEnrollment& enrollment);
  // The code the alert for `deviceID` expects now: that of the keys waiting for that device,
  // with those keys; none once another device's enrollment waits, or none does.
  std::optional<EnrollmentPrompt::ExpectedCode> expectedEnrollmentCode(
      const std::string& deviceID) const;

 private:
  void confirm(const RemoteApprovalModel::PendingEnrollment& enrollment);

  RemoteApprovalModel& m_model;
  Scheduler& m_scheduler;
  const Clock& m_clock;
  ConfirmPhone m_confirmPhone;
  std::shared_ptr<PhoneEnrollment*> m_self;  // the posted task holds it weakly
};

}  // namespace zembrol
