#pragma once
// The integration manager's per-agent status and Codex's login state, as the setup windows
// show them. Values; a case that carries a text equals another only when the texts are equal.

#include <optional>
#include <string>

namespace zembrol {

class IntegrationConnectionStatus {
 public:
  enum class Kind { detected, degraded, failed, notDetected, installed, connected };

  static IntegrationConnectionStatus detected(std::optional<std::string> version) {
    return {Kind::detected, std::move(version)};
  }
  static IntegrationConnectionStatus degraded(std::string message) {
    return {Kind::degraded, std::move(message)};
  }
  static IntegrationConnectionStatus failed(std::string message) {
    return {Kind::failed, std::move(message)};
  }
  static IntegrationConnectionStatus notDetected() { return {Kind::notDetected, std::nullopt}; }
  static IntegrationConnectionStatus installed() { return {Kind::installed, std::nullopt}; }
  static IntegrationConnectionStatus connected() { return {Kind::connected, std::nullopt}; }

  Kind kind() const { return m_kind; }
  // The version of `detected`, the message of `degraded` and `failed`.
  const std::optional<std::string>& text() const { return m_text; }

  friend bool operator==(const IntegrationConnectionStatus&,
                         const IntegrationConnectionStatus&) = default;

 private:
  IntegrationConnectionStatus(Kind kind, std::optional<std::string> text)
      : m_kind(kind), m_text(std::move(text)) {}
  Kind m_kind;
  std::optional<std::string> m_text;
};

class CodexReadiness {
 public:
  enum class Kind {
    degraded,
    notInstalled,
    installed,
    authenticationRequired,
    ready,
    connected,
    disconnected,
  };

  static CodexReadiness degraded(std::string message) {
    return {Kind::degraded, std::move(message)};
  }
  static CodexReadiness of(Kind kind) { return {kind, {}}; }

  Kind kind() const { return m_kind; }
  const std::string& message() const { return m_message; }  // of `degraded`

  friend bool operator==(const CodexReadiness&, const CodexReadiness&) = default;

 private:
  CodexReadiness(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
  Kind m_kind;
  std::string m_message;
};

}  // namespace zembrol
