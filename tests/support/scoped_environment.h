#pragma once
// Sets (or, with no value, removes) an environment variable for the life of the object and
// puts the old value back afterwards. Use it before any thread starts.

#include <cstdlib>
#include <optional>
#include <string>

namespace zembrol::testing {

class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name, const std::optional<std::string>& value)
      : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnvironmentVariable(const char* name, const char* value)
      : ScopedEnvironmentVariable(name, value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnvironmentVariable() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

}  // namespace zembrol::testing
