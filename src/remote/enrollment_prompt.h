#pragma once
// EnrollmentPrompt: the user's confirmation that the phone offering its signing keys is the one
// in their hand. Up to three alerts, each asking for the 4 digits the phone shows, all within
// 120 s of the first; a typed code must equal the code of the keys currently waiting. The alert
// itself is injected (the shell's is a modal dialog), as is the clock, so the rules here are
// plain. Main thread.
//
// The answer names the keys it is about, so that the caller applies it only to those keys: after
// "Allow", the keys whose code was typed; otherwise the keys of the code current when the alert
// ended (none when there was none).

#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "model/clock.h"
#include "remote/remote_pairing.h"

namespace zembrol {

class EnrollmentPrompt {
 public:
  // The code the user must type now, with the keys it was made from.
  struct ExpectedCode {
    std::string code;  // 4 digits, 0 to 9
    DeviceKeys keys;
  };
  using ExpectedCodeSource = std::function<std::optional<ExpectedCode>()>;

  struct Alert {
    QString message;
    QString informativeText;
    std::chrono::milliseconds closeAfter;  // the alert ends by itself then (at least 1 s)
  };
  enum class Ending { allow, dontAllow, timedOut };
  struct AlertResult {
    Ending ending = Ending::timedOut;
    QString typed;  // the code field's text
  };
  // Shows one alert and returns once it ended.
  using ShowAlert = std::function<AlertResult(const Alert&)>;

  struct Answer {
    bool accepted = false;
    std::optional<DeviceKeys> keys;
    friend bool operator==(const Answer&, const Answer&) = default;
  };

  static constexpr std::chrono::seconds kLifetime{120};
  static constexpr std::chrono::seconds kShortestAlert{1};
  static constexpr int kAttempts = 3;

  EnrollmentPrompt(ShowAlert showAlert, const Clock& clock);

  // `name` as the phone sent it; `codeAge` in seconds since its pairing code was made.
  Answer confirmPhone(const std::string& name, double codeAge,
                      const ExpectedCodeSource& expectedCode) const;

  // What the code field keeps of an edit: its first four numeric characters (any script).
  static QString filteredCode(const QString& text);
  // The alert's informative text; `added` follows it (the retry note).
  static QString informativeText(const std::string& name, double codeAge, const QString& added);

 private:
  ShowAlert m_showAlert;
  const Clock& m_clock;
};

}  // namespace zembrol
