#pragma once
// User defaults kept in memory, with every write recorded in order, so tests can check what a
// component stored without touching a file.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "model/user_defaults.h"

namespace zembrol::testing {

class InMemoryUserDefaults final : public UserDefaults {
 public:
  InMemoryUserDefaults() = default;
  explicit InMemoryUserDefaults(std::map<std::string, DefaultsValue> values)
      : m_values(std::move(values)) {}

  DefaultsValue value(const std::string& key) const override {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(key);
    return it == m_values.end() ? DefaultsValue() : it->second;
  }

  // Changes a value as another program would: no write is recorded.
  void setBehindTheStoresBack(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(m_mutex);
    store(key, std::move(value));
  }

  std::map<std::string, DefaultsValue> values() const {
    std::lock_guard lock(m_mutex);
    return m_values;
  }
  // Every write through the store, in order (monostate for a removal).
  std::vector<std::pair<std::string, DefaultsValue>> writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
  }

 protected:
  void write(const std::string& key, DefaultsValue value) override {
    std::lock_guard lock(m_mutex);
    m_writes.emplace_back(key, value);
    store(key, std::move(value));
  }

 private:
  void store(const std::string& key, DefaultsValue value) {
    if (std::holds_alternative<std::monostate>(value))
      m_values.erase(key);
    else
      m_values.insert_or_assign(key, std::move(value));
  }

  mutable std::mutex m_mutex;
  std::map<std::string, DefaultsValue> m_values;
  std::vector<std::pair<std::string, DefaultsValue>> m_writes;
};

}  // namespace zembrol::testing
