#include "connectors/transcript_activity_file_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "model/file_io.h"
#include "model/text.h"

namespace zembrol {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kTailBytes = 256 * 1024;

std::optional<Date> modificationDate(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

TranscriptActivityFileMonitor::TranscriptActivityFileMonitor(Configuration configuration, const Clock& clock)
    : m_configuration(std::move(configuration)), m_poller(clock, kInterval, [this, &clock] { scan(clock.now()); }) {}

TranscriptActivityFileMonitor::~TranscriptActivityFileMonitor() = default;

void TranscriptActivityFileMonitor::start() { m_poller.start(); }

void TranscriptActivityFileMonitor::stop() noexcept { m_poller.stop(); }

TranscriptActivityMonitor::Factory TranscriptActivityFileMonitor::factory(const Clock& clock) {
  return [&clock](Configuration configuration) -> std::shared_ptr<TranscriptActivityMonitor> {
    return std::make_shared<TranscriptActivityFileMonitor>(std::move(configuration), clock);
  };
}

void TranscriptActivityFileMonitor::scan(Date now) {
  for (const Source& source : m_configuration.sources) {
    std::error_code error;
    // A root that is a link is searched in its target, depths counted from there.
    fs::path base = fs::canonical(source.root, error);
    if (error) base = source.root;
    fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, error);
    if (error) continue;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (!name.empty() && name.front() == '.') {
        it.disable_recursion_pending();
        continue;
      }
      const int depth = it.depth() + 1;  // a file directly in the base is at depth 1
      if (depth >= source.maxDepth) it.disable_recursion_pending();
      if (depth > source.maxDepth || path.extension() != ".jsonl") continue;
      const std::optional<Date> modified = modificationDate(path);
      if (!modified || now - *modified >= m_configuration.window) continue;
      const std::string sessionID = path.stem().string();
      if (source.provider == AgentProvider::claudeCode && lastTurnEnded(path.string()) == true) {
        if (m_configuration.onEnded) m_configuration.onEnded(AgentProvider::claudeCode, sessionID);
      } else if (m_configuration.onActive) {
        m_configuration.onActive(source.provider, sessionID);
      }
    }
  }
}

std::optional<bool> TranscriptActivityFileMonitor::lastTurnEnded(const std::string& path) {
  // Never blocks on a FIFO or device planted under the transcripts.
  fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  const std::uint64_t from = size > kTailBytes ? size - kTailBytes : 0;

  std::string tail(static_cast<std::size_t>(size - from), '\0');
  std::size_t filled = 0;
  while (filled < tail.size()) {
    const ssize_t got = ::pread(fd.get(), tail.data() + filled, tail.size() - filled,
                                static_cast<off_t>(from + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  tail.resize(filled);
  if (tail.empty() || !text::isValidUtf8(tail)) return std::nullopt;

  std::string_view rest(tail);
  while (!rest.empty()) {
    const std::size_t cut = rest.rfind('\n');
    const std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    if (line.empty()) continue;
    const nlohmann::json object = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (!object.is_object()) continue;
    const auto type = object.find("type");
    if (type == object.end() || !type->is_string()) continue;
    if (*type == "user") return false;
    if (*type != "assistant") continue;
    const auto message = object.find("message");
    if (message == object.end() || !message->is_object()) return false;
    const auto reason = message->find("stop_reason");
    if (reason == message->end() || !reason->is_string()) return false;
    const std::string& stop = reason->get_ref<const std::string&>();
    return stop == "end_turn" || stop == "stop_sequence" || stop == "max_tokens";
  }
  return std::nullopt;
}

}  // namespace zembrol
