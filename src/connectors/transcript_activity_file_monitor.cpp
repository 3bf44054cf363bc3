/*
 * Turns file modification times into session sightings, one scan() at a time. The walks hand each
 * file they find to note(), which keeps the recent ones in one map keyed by path; scan() then
 * rechecks part of that map, picks the newest entries, reads some tails and calls the handler. The
 * map, the recheck position and the counters have no lock, so two scans must not overlap. A tail's
 * verdict holds only while the stat it was read at equals the latest one, so fresh stats are what
 * trigger a new read.
 */
#include "connectors/transcript_activity_file_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "model/file_io.h"
#include "model/text.h"

namespace zembrol {

namespace {

constexpr std::uint64_t kTailBytes = 256 * 1024;

// The extension is cut by length, not checked, so the file name must end in ".jsonl":
// "/r/a/42.jsonl" gives "42".
std::string sessionIDOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  name.resize(name.size() - std::string_view(".jsonl").size());
  return name;
}

}  // namespace

// The polling callback keeps a reference to `clock`, which must outlive this object.
TranscriptActivityFileMonitor::TranscriptActivityFileMonitor(Configuration configuration,
                                                             const Clock& clock)
    : m_configuration(std::move(configuration)),
      m_poller(clock, kInterval, [this, &clock] { scan(clock.now()); }) {
  // m_walks[i] belongs to sources[i]; Followed::source relies on the two sharing an index.
  for (const Source& source : m_configuration.sources) {
    m_walks.push_back(std::make_unique<SessionFileWalk>(source.root, source.maxDepth));
  }
}

// The worker uses the map and the walks through `this`, so it must be gone before the members are
// destroyed.
TranscriptActivityFileMonitor::~TranscriptActivityFileMonitor() { m_poller.stopAndJoin(); }

void TranscriptActivityFileMonitor::start() { m_poller.start(); }

void TranscriptActivityFileMonitor::stop() noexcept { m_poller.stop(); }

TranscriptActivityMonitor::Factory TranscriptActivityFileMonitor::factory(const Clock& clock) {
  return [&clock](Configuration configuration) -> std::shared_ptr<TranscriptActivityMonitor> {
    return std::make_shared<TranscriptActivityFileMonitor>(std::move(configuration), clock);
  };
}

// Adds, refreshes or drops one file by its age. With a 6000 ms window, an age of 6000 ms drops it
// and 5999 ms keeps it; a modification time ahead of `now` gives a negative age and counts as
// recent.
void TranscriptActivityFileMonitor::note(std::size_t source, const std::string& path,
                                         const SessionFileInfo& info, Date now) {
  ++m_counters.stats;
  const auto it = m_followed.find(path);
  if (now - info.modified >= m_configuration.window) {
    if (it != m_followed.end()) m_followed.erase(it);
    return;
  }
  // Refreshed in place, so the old verdict and its stat survive for scan() to compare with the new
  // one.
  if (it != m_followed.end()) {
    it->second.source = source;
    it->second.info = info;
    return;
  }
  if (m_followed.size() >= kMaxFollowed) {
    // Full (a restore, a sync): the file changed least lately makes room for a later one.
    const auto oldest =
        std::min_element(m_followed.begin(), m_followed.end(), [](const auto& a, const auto& b) {
          return a.second.info.modified < b.second.info.modified;
        });
    // On a tie the newcomer is refused, so files with equal times do not push each other out.
    if (oldest->second.info.modified >= info.modified) return;
    m_followed.erase(oldest);
  }
  // Pass 0 comes before every real pass, which puts a tail never read at the front of the queue.
  m_followed.emplace(path, Followed{source, info, std::nullopt, std::nullopt, 0});
}

void TranscriptActivityFileMonitor::scan(Date now) {
  const std::uint64_t pass = ++m_counters.passes;
  // Each source on its own budget: where something changed since the last pass first, then a
  // slice of its walk.
  for (std::size_t source = 0; source < m_walks.size(); ++source) {
    const auto noted = [&](const std::string& path, const SessionFileInfo& info) {
      note(source, path, info, now);
    };
    m_walks[source]->changes(kChangedPerPass, noted);
    m_walks[source]->step(kWalkEntriesPerPass, noted);
  }

  // The followed transcripts, a slice at a time, in path order from where the last slice ended.
  auto it = m_followed.lower_bound(m_recheckFrom);
  // Capped at the map's size so that wrapping round never checks an entry twice. With 300 entries,
  // one pass checks 256 and the next checks the other 44, then 212 from the front.
  const std::size_t rechecks = std::min(kRecheckedPerPass, m_followed.size());
  for (std::size_t done = 0; done < rechecks && !m_followed.empty(); ++done) {
    if (it == m_followed.end()) it = m_followed.begin();
    ++m_counters.stats;
    const std::optional<SessionFileInfo> info = sessionFileInfo(it->first);
    if (!info || now - info->modified >= m_configuration.window) {
      it = m_followed.erase(it);
      continue;
    }
    it->second.info = *info;
    ++it;
  }
  m_recheckFrom = it == m_followed.end() ? std::string() : it->first;

  // Within the window, the most recently changed first.
  std::vector<std::map<std::string, Followed>::iterator> seen;
  // Entries outside this slice may have aged out since their last stat, so age is tested again.
  // Nothing is inserted or erased from here on, which keeps the collected iterators valid.
  for (auto entry = m_followed.begin(); entry != m_followed.end(); ++entry) {
    if (now - entry->second.info.modified < m_configuration.window) seen.push_back(entry);
  }
  const std::size_t count = std::min(seen.size(), kMaxSightings);
  std::partial_sort(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(count), seen.end(),
                    [](const auto& a, const auto& b) {
                      return a->second.info.modified > b->second.info.modified;
                    });
  seen.resize(count);

  // Claude Code tails that changed since they were read, the longest unread first.
  const auto provider = [this](const Followed& f) {
    return m_configuration.sources[f.source].provider;
  };
  std::vector<std::map<std::string, Followed>::iterator> stale;
  // An empty `checked` differs from any stat, so tails never read qualify too.
  for (const auto& entry : seen) {
    if (provider(entry->second) == AgentProvider::claudeCode &&
        entry->second.checked != entry->second.info) {
      stale.push_back(entry);
    }
  }
  // With 40 stale tails, 32 are read now; the 8 left keep their older pass number and go first
  // next time if still stale.
  const std::size_t reads = std::min(stale.size(), kTailsReadPerPass);
  std::partial_sort(stale.begin(), stale.begin() + static_cast<std::ptrdiff_t>(reads), stale.end(),
                    [](const auto& a, const auto& b) {
                      return a->second.checkedInPass < b->second.checkedInPass;
                    });
  for (std::size_t i = 0; i < reads; ++i) {
    Followed& followed = stale[i]->second;
    ++m_counters.tailReads;
    followed.ended = lastTurnEnded(stale[i]->first);
    // Set even when no verdict came, so an unreadable tail is not retried until the file changes.
    // The stat predates the read, so a write in between shows as a change at the next stat.
    followed.checked = followed.info;
    followed.checkedInPass = pass;
  }

  std::vector<Sighting> sightings;
  sightings.reserve(seen.size());
  for (const auto& entry : seen) {
    const Followed& followed = entry->second;
    // A transcript that changed since its tail was read is taken as active.
    const bool ended = provider(followed) == AgentProvider::claudeCode &&
                       followed.checked == followed.info && followed.ended == true;
    // An empty verdict does not equal true, so such a transcript is reported as active.
    sightings.push_back({provider(followed), sessionIDOf(entry->first), ended});
  }
  if (sightings.empty() || !m_configuration.onSightings) return;
  ++m_counters.deliveries;
  m_configuration.onSightings(std::move(sightings));
}

// Searches the tail's lines from the last one backwards; the first "user" or "assistant" line met
// decides.
std::optional<bool> TranscriptActivityFileMonitor::lastTurnEnded(const std::string& path) {
  // Never blocks on a FIFO or device planted under the transcripts.
  fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  // A file of 300 KiB is read from offset 45056, usually in the middle of a line.
  const std::uint64_t from = size > kTailBytes ? size - kTailBytes : 0;

  std::string tail(static_cast<std::size_t>(size - from), '\0');
  std::size_t filled = 0;
  while (filled < tail.size()) {
    const ssize_t got = ::pread(fd.get(), tail.data() + filled, tail.size() - filled,
                                static_cast<off_t>(from + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    // The file shrank after fstat(); what was read so far is still used.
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
    // With exceptions off, a line cut by the tail's start or only half written parses to a
    // non-object and is skipped.
    const nlohmann::json object = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (!object.is_object()) continue;
    const auto type = object.find("type");
    if (type == object.end() || !type->is_string()) continue;
    // A user line after the last assistant line means a new turn is open.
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
