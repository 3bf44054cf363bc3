#include "connectors/codex_rollout_file_observer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "model/file_io.h"
#include "model/text.h"

namespace zembrol {

namespace fs = std::filesystem;

struct CodexRolloutFileObserver::FileRead {
  CodexRolloutParser parser;
  // Set on a first read: the pending calls still open, by call id.
  std::optional<std::map<std::string, CodexRolloutSignal>> held;
};

CodexRolloutFileObserver::CodexRolloutFileObserver(Configuration configuration, const Clock& clock)
    : CodexRolloutFileObserver(std::move(configuration), clock, Tuning{}) {}

CodexRolloutFileObserver::CodexRolloutFileObserver(Configuration configuration, const Clock& clock,
                                                   Tuning tuning)
    : m_configuration(std::move(configuration)),
      m_clock(clock),
      m_tuning(tuning),
      m_offsets(m_configuration.offsets),
      m_poller(clock, tuning.interval, [this] { scan(m_clock.now()); }) {}

CodexRolloutFileObserver::~CodexRolloutFileObserver() = default;

void CodexRolloutFileObserver::start() { m_poller.start(); }

void CodexRolloutFileObserver::stop() noexcept { m_poller.stop(); }

CodexRolloutObserver::Factory CodexRolloutFileObserver::factory(const Clock& clock) {
  return [&clock](Configuration configuration) -> std::shared_ptr<CodexRolloutObserver> {
    return std::make_shared<CodexRolloutFileObserver>(std::move(configuration), clock);
  };
}

void CodexRolloutFileObserver::scan(Date now) {
  std::error_code error;
  fs::recursive_directory_iterator it(m_configuration.root, fs::directory_options::skip_permission_denied,
                                      error);
  if (error) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) return;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.empty() && name.front() == '.') {
      it.disable_recursion_pending();
      continue;
    }
    if (path.extension() != ".jsonl") continue;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) continue;
    const Date modified = Date(std::chrono::duration_cast<Date::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (now - modified < m_tuning.recency) tail(path.string());
  }
}

void CodexRolloutFileObserver::tail(const std::string& path) {
  // Never blocks: a FIFO or device named *.jsonl is passed over, not waited on.
  fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;

  const auto saved = m_offsets.find(path);
  const bool first = saved == m_offsets.end();
  const std::uint64_t start =
      !first ? saved->second : size > m_tuning.firstReadSpan ? size - m_tuning.firstReadSpan : 0;
  const auto save = [&] {
    if (m_configuration.saveOffsets) m_configuration.saveOffsets(m_offsets);
  };
  if (start >= size) {
    m_offsets[path] = size;
    save();
    return;
  }

  FileRead read;
  if (const auto parser = m_parsers.find(path); parser != m_parsers.end()) read.parser = parser->second;
  if (first) read.held.emplace();
  const std::uint64_t limit = std::min(start + m_tuning.passBudget, size);
  // A first read that starts inside the file skips the partial line it lands in.
  bool discarding = m_discardingOversizedLine.count(path) > 0 || (first && start != 0);
  std::uint64_t pos = start;
  std::string line;  // the start of a line that crosses a read boundary
  std::vector<char> buffer(m_tuning.readSize);

  while (pos < limit) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit - pos, buffer.size()));
    ssize_t got;
    do {
      got = ::pread(fd.get(), buffer.data(), wanted, static_cast<off_t>(pos));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) break;
    const char* p = buffer.data();
    const char* const end = p + got;
    while (p < end) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const std::size_t length = static_cast<std::size_t>((newline ? newline : end) - p);
      if (!discarding) {
        if (line.size() + length > m_tuning.lineCap) {
          std::string().swap(line);  // over the cap: skipped up to its line feed, never held
          discarding = true;
        } else if (!newline) {
          line.append(p, length);
        } else if (line.empty()) {
          handleLine(read, std::string_view(p, length));
        } else {
          line.append(p, length);
          handleLine(read, line);
        }
      }
      if (!newline) {
        pos += length;
        break;
      }
      pos += length + 1;
      line.clear();
      m_offsets[path] = pos;
      discarding = false;
      p = newline + 1;
    }
  }

  if (discarding) {
    m_offsets[path] = pos;
    m_discardingOversizedLine.insert(path);
  } else {
    m_discardingOversizedLine.erase(path);
  }
  if (read.held && m_configuration.onSignal) {
    for (const auto& [callID, signal] : *read.held) m_configuration.onSignal(signal);
  }
  m_parsers[path] = std::move(read.parser);
  save();
}

void CodexRolloutFileObserver::handleLine(FileRead& read, std::string_view line) {
  if (m_tuning.skipUnparsed && !codexRolloutLineMayMatter(line)) return;
  if (!text::isValidUtf8(line)) return;
  for (CodexRolloutSignal& signal : read.parser.parse(line)) {
    if (!read.held) {
      if (m_configuration.onSignal) m_configuration.onSignal(signal);
    } else if (auto* pending = std::get_if<CodexRolloutSignal::Pending>(&signal.value)) {
      const std::string callID = pending->callID;
      read.held->insert_or_assign(callID, std::move(signal));
    } else if (auto* resolved = std::get_if<CodexRolloutSignal::Resolved>(&signal.value)) {
      read.held->erase(resolved->callID);
    }
  }
}

}  // namespace zembrol
