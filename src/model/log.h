#pragma once
// Logging for code that does not link Qt. Messages follow the house form
// "zembrol.<area> <what> key=value ..."; the application routes them to its Qt logging
// categories, and without a sink they go to standard error.

#include <functional>
#include <string>
#include <string_view>

namespace zembrol {

enum class LogLevel { debug, info, warning };

using LogSink = std::function<void(LogLevel, std::string_view area, const std::string& message)>;

// Installed once at start-up, before other threads log.
void setLogSink(LogSink sink);

// `area` is the component ("broker", "codex", ...); `message` is the whole line.
void log(LogLevel level, std::string_view area, const std::string& message);
inline void logInfo(std::string_view area, const std::string& message) {
  log(LogLevel::info, area, message);
}
inline void logWarning(std::string_view area, const std::string& message) {
  log(LogLevel::warning, area, message);
}

}  // namespace zembrol
