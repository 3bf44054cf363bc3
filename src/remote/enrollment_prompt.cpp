/*
 * Confirms a phone by comparing digits the user types with the code of the keys now waiting.
 * confirmPhone fetches that code, shows an alert through the injected callback, and after a
 * mismatch fetches the code again for the next alert. All alerts draw on one deadline, and every
 * refusal looks up the waiting keys afresh.
 */
#include "remote/enrollment_prompt.h"

#include <algorithm>
#include <cmath>

#include "model/display_text.h"
#include "model/localization.h"

namespace zembrol {

namespace {

QString text(std::string_view english) { return QString::fromStdString(localized(english)); }

// Every numeric character of the text, in order (Unicode categories Nd, Nl, No).
QString numericCharacters(const QString& input) {
  QString out;
  for (const char32_t c : input.toUcs4()) {
    if (QChar::isNumber(c)) out += QString::fromUcs4(&c, 1);
  }
  return out;
}

}  // namespace

EnrollmentPrompt::EnrollmentPrompt(ShowAlert showAlert, const Clock& clock)
    : m_showAlert(std::move(showAlert)), m_clock(clock) {}

QString EnrollmentPrompt::filteredCode(const QString& input) {
  // Works on whole code points, so a digit outside the 16-bit range is never cut in half. "12-34
  // 56" becomes "1234", and shorter input is kept whole.
  const QList<uint> numeric = numericCharacters(input).toUcs4();
  const auto kept = numeric.mid(0, 4);
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.data()), kept.size());
}

QString EnrollmentPrompt::informativeText(const std::string& name, double codeAge,
                                          const QString& added) {
  // NaN, infinite and negative ages become 0, because casting a non-finite double to an integer is
  // undefined; 59.9 shows as 59.
  const long long seconds =
      std::isfinite(codeAge) && codeAge > 0 ? static_cast<long long>(std::floor(codeAge)) : 0;
  return text("\u201c") + QString::fromStdString(sanitizedDeviceName(name)) +
         text("\u201d wants to connect and answer requests. The code was shown ") +
         QString::number(seconds) +
         text(
             " seconds ago. Type the 4 digits that this phone shows now. If your phone shows no "
             "digits, or you did not just scan the code yourself, choose Don\u2019t allow.") +
         added;
}

EnrollmentPrompt::Answer EnrollmentPrompt::confirmPhone(
    const std::string& name, double codeAge, const ExpectedCodeSource& expectedCode) const {
  // Set once for all attempts: if the first alert takes 50 s, the second gets at most 70 s.
  const MonotonicTime closing = m_clock.monotonicNow() + kLifetime;
  std::optional<ExpectedCode> expected = expectedCode();
  if (!expected) return {};
  // A refusal is about whatever waits when the alert ends.
  const auto refused = [&] {
    const auto current = expectedCode();
    return Answer{false, current ? std::optional(current->keys) : std::nullopt};
  };

  QString added;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(closing - m_clock.monotonicNow());
    // After the deadline the remainder is zero or negative, and the floor still gives the alert
    // one second.
    const Alert alert{text("Is this your phone?"), informativeText(name, codeAge, added),
                      std::max<std::chrono::milliseconds>(left, kShortestAlert)};
    const AlertResult result = m_showAlert(alert);
    if (result.ending != Ending::allow) return refused();
    // The typed digits are not cut to four here, so "12345" does not match "1234". Digits of
    // another script stay as they are and do not match either.
    if (numericCharacters(result.typed) == QString::fromStdString(expected->code)) {
      return Answer{true, expected->keys};
    }
    if (attempt == kAttempts) return refused();
    added = QStringLiteral("\n\n") + text("Those digits don\u2019t match. Try again.");
    // The phone may have offered other keys while the alert was open, so the next attempt must use
    // their code and return those keys.
    expected = expectedCode();
    if (!expected) return {};
  }
  return refused();
}

}  // namespace zembrol
