#pragma once
// Collects every log line written while it lives (from any thread), so a test can check what
// a component reported, and that it left out what it must not log.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/log.h"

namespace zembrol::testing {

class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](LogLevel, std::string_view, const std::string& line) {
      std::lock_guard lock(m_mutex);
      m_lines.push_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  // Lines that hold `text`.
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(
        m_lines.begin(), m_lines.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  bool contains(std::string_view text) const { return count(text) > 0; }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

}  // namespace zembrol::testing
