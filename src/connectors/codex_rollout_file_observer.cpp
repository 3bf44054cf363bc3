#include "connectors/codex_rollout_file_observer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "model/file_io.h"
#include "model/text.h"

namespace zembrol {

struct CodexRolloutFileObserver::FileState {
  SessionFileInfo info;  // as last stat'ed
  // Where reading resumes (whole lines read); none before a first read.
  std::optional<std::uint64_t> offset;
  // The file the offset belongs to: another inode there means the file was replaced.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool read = false;         // the offset comes from a read or a saved position: worth keeping
  bool discarding = false;   // inside a line over the cap
  bool queued = false;       // in m_toRead
  bool queuedFirst = false;  // also at its front, changed since the pass before
  bool recent = false;       // in m_recent
  std::uint64_t serial = 0;  // tells this entry from an earlier one of the same path
  std::uint64_t walk = 0;    // the walk that saw it last
  std::unique_ptr<CodexRolloutParser> parser;  // once read
  // A file rewritten again waits before its next read, longer after each rewrite in a row.
  ContinuousTime nextRead{};
  std::uint32_t rewrites = 0;
};

struct CodexRolloutFileObserver::FileRead {
  CodexRolloutParser parser;
  // Set on a first read: the pending calls still open, by call id.
  std::optional<std::map<std::string, CodexRolloutSignal>> held;
};

namespace {

bool needsRead(const SessionFileInfo& info, const std::optional<std::uint64_t>& offset,
               std::uint64_t device, std::uint64_t inode) {
  return !offset || *offset != info.size || info.device != device || info.inode != inode;
}

}  // namespace

CodexRolloutFileObserver::CodexRolloutFileObserver(Configuration configuration, const Clock& clock)
    : CodexRolloutFileObserver(std::move(configuration), clock, Tuning{}) {}

CodexRolloutFileObserver::CodexRolloutFileObserver(Configuration configuration, const Clock& clock,
                                                   Tuning tuning)
    : m_configuration(std::move(configuration)),
      m_clock(clock),
      m_tuning(tuning),
      m_walk(m_configuration.root, tuning.maxDepth),
      m_poller(clock, tuning.interval, [this] { scan(m_clock.now()); }) {}

CodexRolloutFileObserver::~CodexRolloutFileObserver() {
  m_poller.stopAndJoin();
  // The last positions, whatever the interval.
  if (m_positionsChanged) save(m_lastScan, true);
}

void CodexRolloutFileObserver::start() { m_poller.start(); }

void CodexRolloutFileObserver::stop() noexcept { m_poller.stop(); }

CodexRolloutObserver::Factory CodexRolloutFileObserver::factory(const Clock& clock) {
  return [&clock](Configuration configuration) -> std::shared_ptr<CodexRolloutObserver> {
    return std::make_shared<CodexRolloutFileObserver>(std::move(configuration), clock);
  };
}

void CodexRolloutFileObserver::loadOnce() {
  if (m_carried) return;
  m_carried = m_configuration.loadOffsets ? m_configuration.loadOffsets() : Offsets{};
  m_saved = *m_carried;
}

void CodexRolloutFileObserver::scan(Date now) {
  loadOnce();
  ++m_counters.passes;
  m_previousScan = m_lastScan;
  m_lastScan = now;
  const std::uint64_t walk = m_walk.walksCompleted() + 1;  // the stamp of the walk under way
  // Where something changed since the last pass first, then a slice of the whole.
  m_walk.changes(
      m_tuning.walkEntriesPerPass,
      [&](const std::string& path, const SessionFileInfo& info) { note(path, info, now, walk); });
  const bool walked = m_walk.step(
      m_tuning.walkEntriesPerPass,
      [&](const std::string& path, const SessionFileInfo& info) { note(path, info, now, walk); });
  m_counters.listed = m_walk.entriesRead();
  if (walked) {
    // Not seen in a whole walk: gone, or out of reach.
    for (auto it = m_files.begin(); it != m_files.end();) {
      const auto next = std::next(it);
      if (it->second.walk != walk) erase(it);
      it = next;
    }
    if (!m_walkedOnce && !m_carried->empty()) m_positionsChanged = true;
    m_carried->clear();
    m_walkedOnce = true;
  }
  recheck(now);
  readChanged();
  save(now, false);
}

void CodexRolloutFileObserver::note(const std::string& path, const SessionFileInfo& info, Date now,
                                    std::uint64_t walk) {
  if (!info.regular) return;  // a FIFO or device named *.jsonl is never opened
  const bool recent = now - info.modified < m_tuning.recency;
  auto it = m_files.find(path);
  bool changed = it == m_files.end();
  if (changed) {
    std::optional<std::uint64_t> carried;
    if (const auto saved = m_carried->find(path); saved != m_carried->end()) {
      carried = saved->second;
      m_carried->erase(saved);
    }
    if (!recent && !carried && m_oldFiles >= m_tuning.maxOldFiles) return;
    it = m_files.emplace(path, FileState{}).first;
    FileState& file = it->second;
    file.serial = ++m_serials;
    file.device = info.device;
    file.inode = info.inode;
    if (carried) {
      file.offset = carried;
      file.read = true;
    } else {
      ++m_oldFiles;
      // An old file is only noted: read from this size on should it change.
      if (!recent) file.offset = info.size;
    }
  }
  FileState& file = it->second;
  file.walk = walk;
  changed = changed || file.info != info;
  file.info = info;
  if (!recent) return;
  if (!file.recent) {
    file.recent = true;
    m_recent.emplace_back(path, file.serial);
    changed = true;
  }
  if (changed && needsRead(info, file.offset, file.device, file.inode)) queue(it);
}

void CodexRolloutFileObserver::recheck(Date now) {
  const std::size_t count = std::min(m_tuning.recheckedPerPass, m_recent.size());
  const auto drop = [this](std::size_t index) {
    m_recent[index] = std::move(m_recent.back());
    m_recent.pop_back();
  };
  for (std::size_t done = 0; done < count && !m_recent.empty(); ++done) {
    if (m_recentCursor >= m_recent.size()) m_recentCursor = 0;
    const auto& [path, serial] = m_recent[m_recentCursor];
    const auto it = m_files.find(path);
    // Gone, or another entry of that path since: this one is dropped.
    if (it == m_files.end() || it->second.serial != serial || !it->second.recent) {
      drop(m_recentCursor);
      continue;
    }
    FileState& file = it->second;
    const std::optional<SessionFileInfo> info = sessionFileInfo(it->first);
    if (!info || !info->regular) {
      drop(m_recentCursor);
      erase(it);
      continue;
    }
    if (now - info->modified >= m_tuning.recency) {
      drop(m_recentCursor);
      file.recent = false;
      file.info = *info;
      continue;
    }
    if (file.info != *info) {
      file.info = *info;
      if (needsRead(file.info, file.offset, file.device, file.inode)) queue(it);
    }
    ++m_recentCursor;
  }
}

void CodexRolloutFileObserver::queue(Files::iterator file) {
  FileState& state = file->second;
  // Written since the last pass: a session at work now, read before a backlog of older
  // changes (a restore, a sync), even when it waits in it already.
  const bool fresh = state.info.modified > m_previousScan;
  if (state.queued && (!fresh || state.queuedFirst)) return;
  state.queued = true;
  if (fresh) {
    state.queuedFirst = true;
    m_toRead.push_front(file->first);
  } else {
    m_toRead.push_back(file->first);
  }
}

void CodexRolloutFileObserver::erase(Files::iterator file) {
  if (file->second.read) {
    m_positionsChanged = true;
  } else {
    --m_oldFiles;
  }
  m_files.erase(file);  // its path in m_recent or m_toRead is passed over there
}

void CodexRolloutFileObserver::readChanged() {
  m_passBytes = 0;
  const ContinuousTime now = m_clock.continuousNow();
  std::vector<CodexRolloutSignal> signals;
  std::size_t reads = 0;
  for (std::size_t left = m_toRead.size();
       left > 0 && reads < m_tuning.filesReadPerPass && m_passBytes < m_tuning.passBudget; --left) {
    std::string path = std::move(m_toRead.front());
    m_toRead.pop_front();
    const auto it = m_files.find(path);
    if (it == m_files.end() || !it->second.queued) continue;
    if (it->second.nextRead > now) {
      m_toRead.push_back(std::move(path));  // backing off: stays queued
      continue;
    }
    it->second.queued = false;
    it->second.queuedFirst = false;
    ++reads;
    read(it, signals);
  }
  deliver(std::move(signals));
}

void CodexRolloutFileObserver::tail(const std::string& path) {
  loadOnce();
  auto it = m_files.find(path);
  if (it == m_files.end()) {
    it = m_files.emplace(path, FileState{}).first;
    FileState& file = it->second;
    file.serial = ++m_serials;
    if (const auto saved = m_carried->find(path); saved != m_carried->end()) {
      file.offset = saved->second;
      file.read = true;
      m_carried->erase(saved);
    } else {
      ++m_oldFiles;
    }
    if (const auto info = sessionFileInfo(path)) {
      file.info = *info;
      file.device = info->device;
      file.inode = info->inode;
    }
  }
  m_passBytes = 0;
  std::vector<CodexRolloutSignal> signals;
  read(it, signals);
  deliver(std::move(signals));
}

void CodexRolloutFileObserver::read(Files::iterator it, std::vector<CodexRolloutSignal>& signals) {
  const std::string& path = it->first;
  FileState& file = it->second;
  ++m_counters.fileReads;
  // Never blocks: a FIFO or device named *.jsonl is passed over, not waited on.
  fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  const auto device = static_cast<std::uint64_t>(info.st_dev);
  const auto inode = static_cast<std::uint64_t>(info.st_ino);
  const std::optional<std::uint64_t> before = file.offset;

  // Shrunk below the offset, or another file now: read again from its new start.
  std::set<std::string> heldBefore;
  const bool rewritten =
      file.offset && (size < *file.offset || device != file.device || inode != file.inode);
  if (rewritten) {
    ++m_counters.rewrites;
    if (file.parser) heldBefore = file.parser->pending;
    file.offset.reset();
    file.parser.reset();
    file.discarding = false;
    // Rewritten again and again: each time twice the wait before the next read.
    const std::uint32_t streak = ++file.rewrites;
    if (streak >= 2) {
      const std::chrono::nanoseconds wait = std::min<std::chrono::nanoseconds>(
          m_tuning.interval * (1ull << std::min(streak - 2, 20u)), m_tuning.maxBackoff);
      file.nextRead = m_clock.continuousNow() + wait;
    }
  } else {
    file.rewrites = 0;
  }
  file.device = device;
  file.inode = inode;
  if (!file.read) {
    file.read = true;
    --m_oldFiles;
  }

  const bool first = !file.offset;
  const std::uint64_t start = !first                          ? *file.offset
                              : size > m_tuning.firstReadSpan ? size - m_tuning.firstReadSpan
                                                              : 0;
  FileRead read;
  if (file.parser) read.parser = *file.parser;
  if (first) read.held.emplace();
  const std::uint64_t limit = std::min(start + m_tuning.passBudget, size);
  // A first read that starts inside the file skips the partial line it lands in.
  bool discarding = file.discarding || (first && start != 0);
  std::uint64_t pos = start;
  std::uint64_t lineEnd = start;  // just past the last whole line
  std::string line;               // the start of a line that crosses a read boundary
  std::vector<char> buffer(
      std::min<std::uint64_t>(m_tuning.readSize, std::max<std::uint64_t>(limit - start, 1)));

  while (pos < limit) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit - pos, buffer.size()));
    ssize_t got;
    do {
      got = ::pread(fd.get(), buffer.data(), wanted, static_cast<off_t>(pos));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) break;
    m_counters.bytesRead += static_cast<std::uint64_t>(got);
    m_passBytes += static_cast<std::uint64_t>(got);
    const char* p = buffer.data();
    const char* const end = p + got;
    while (p < end) {
      const char* newline =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const std::size_t length = static_cast<std::size_t>((newline ? newline : end) - p);
      if (!discarding) {
        if (line.size() + length > m_tuning.lineCap) {
          std::string().swap(line);  // over the cap: skipped up to its line feed, never held
          discarding = true;
        } else if (!newline) {
          line.append(p, length);
        } else if (line.empty()) {
          handleLine(read, std::string_view(p, length), signals);
        } else {
          line.append(p, length);
          handleLine(read, line, signals);
        }
      }
      if (!newline) {
        pos += length;
        break;
      }
      pos += length + 1;
      lineEnd = pos;
      line.clear();
      discarding = false;
      p = newline + 1;
    }
  }

  file.offset = discarding ? pos : lineEnd;
  file.discarding = discarding;
  if (read.held) {
    for (auto& [callID, signal] : *read.held) signals.push_back(std::move(signal));
  }
  // Calls the rewritten file no longer holds open are over.
  for (const std::string& callID : heldBefore) {
    if (!read.parser.pending.count(callID))
      signals.push_back({CodexRolloutSignal::Resolved{callID}});
  }
  if (!file.parser) file.parser = std::make_unique<CodexRolloutParser>();
  *file.parser = std::move(read.parser);
  if (file.offset != before) m_positionsChanged = true;
  if (limit < size) queue(it);  // the rest next pass
}

void CodexRolloutFileObserver::handleLine(FileRead& read, std::string_view line,
                                          std::vector<CodexRolloutSignal>& signals) {
  if (m_tuning.skipUnparsed && !read.parser.mayMatter(line)) return;
  if (!text::isValidUtf8(line)) return;
  for (CodexRolloutSignal& signal : read.parser.parse(line)) {
    if (!read.held) {
      signals.push_back(std::move(signal));
    } else if (auto* pending = std::get_if<CodexRolloutSignal::Pending>(&signal.value)) {
      const std::string callID = pending->callID;
      read.held->insert_or_assign(callID, std::move(signal));
    } else if (auto* resolved = std::get_if<CodexRolloutSignal::Resolved>(&signal.value)) {
      read.held->erase(resolved->callID);
    }
  }
}

void CodexRolloutFileObserver::deliver(std::vector<CodexRolloutSignal> signals) {
  if (signals.empty() || !m_configuration.onSignals) return;
  ++m_counters.deliveries;
  m_configuration.onSignals(std::move(signals));
}

CodexRolloutObserver::Offsets CodexRolloutFileObserver::offsets() const {
  Offsets offsets = m_carried ? *m_carried : Offsets{};
  for (const auto& [path, file] : m_files) {
    if (file.read && file.offset) offsets[path] = *file.offset;
  }
  return offsets;
}

CodexRolloutObserver::Offsets CodexRolloutFileObserver::kept(Date now) const {
  std::vector<std::pair<Date, Files::const_iterator>> files;
  for (auto it = m_files.begin(); it != m_files.end(); ++it) {
    const FileState& file = it->second;
    if (file.read && file.offset && now - file.info.modified < m_tuning.keepIdle)
      files.emplace_back(file.info.modified, it);
  }
  const std::size_t count = std::min(files.size(), m_tuning.maxKept);
  std::partial_sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(count), files.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  Offsets offsets;
  for (std::size_t i = 0; i < count; ++i)
    offsets.emplace(files[i].second->first, *files[i].second->second.offset);
  // Before a whole walk has checked them, loaded positions are kept as they were.
  if (m_carried) {
    for (const auto& [path, offset] : *m_carried) {
      if (offsets.size() >= m_tuning.maxKept) break;
      offsets.emplace(path, offset);
    }
  }
  return offsets;
}

void CodexRolloutFileObserver::save(Date now, bool force) {
  if (!m_configuration.saveOffsets || !m_positionsChanged) return;
  const ContinuousTime at = m_clock.continuousNow();
  if (!force && (!m_walkedOnce || (m_lastSave && at - *m_lastSave < m_tuning.saveInterval))) return;
  m_positionsChanged = false;
  Offsets offsets = kept(now);
  if (offsets == m_saved) return;
  m_configuration.saveOffsets(offsets);
  ++m_counters.saves;
  m_saved = std::move(offsets);
  m_lastSave = at;
}

}  // namespace zembrol
