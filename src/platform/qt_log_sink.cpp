/*
 * Installs a log sink that passes each line to a Qt logging category, created on the first line of
 * its area and reused afterwards.
 */
#include "platform/qt_log_sink.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QLoggingCategory>

#include "model/log.h"

namespace zembrol {
namespace {

const QLoggingCategory& categoryFor(std::string_view area) {
  static std::mutex mutex;
  // Categories keep a pointer to their name: both live until the process ends.
  static std::map<std::string,
                  std::pair<std::unique_ptr<std::string>, std::unique_ptr<QLoggingCategory>>,
                  std::less<>>
      categories;
  std::lock_guard lock(mutex);
  // std::less<> lets the map be searched by string_view, without building a string for each log
  // line.
  auto it = categories.find(area);
  if (it == categories.end()) {
    // The name sits on the heap so that its characters stay put when the pointer is moved into the
    // map; a short std::string moved by value would change address.
    auto name = std::make_unique<std::string>("dev.zembrol.Zembrol." + std::string(area));
    auto category = std::make_unique<QLoggingCategory>(name->c_str());
    it = categories.emplace(std::string(area), std::pair(std::move(name), std::move(category)))
             .first;
  }
  return *it->second.second;
}

}  // namespace

void installQtLogSink() {
  setLogSink([](LogLevel level, std::string_view area, const std::string& message) {
    const QLoggingCategory& category = categoryFor(area);
    switch (level) {
      case LogLevel::debug:
        // The message is passed as an argument, so a '%' in it is not read as a format.
        qCDebug(category, "%s", message.c_str());
        break;
      case LogLevel::info:
        qCInfo(category, "%s", message.c_str());
        break;
      case LogLevel::warning:
        qCWarning(category, "%s", message.c_str());
        break;
    }
  });
}

}  // namespace zembrol
