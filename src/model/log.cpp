/*
 * Hands each message to the one installed sink, or prints it to standard error, without its level
 * or area, when none is set.
 */
#include "model/log.h"

#include <cstdio>
#include <mutex>

namespace zembrol {
namespace {
LogSink& sink() {
  static LogSink instance;
  return instance;
}
}  // namespace

void setLogSink(LogSink s) { sink() = std::move(s); }

void log(LogLevel level, std::string_view area, const std::string& message) {
  if (const LogSink& s = sink()) {
    s(level, area, message);
    return;
  }
  // Keeps fallback lines from interleaving; sink calls run outside this lock.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace zembrol
