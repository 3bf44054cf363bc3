#pragma once
// SessionFileWalk: walks the agents' session folders for "*.jsonl" files a slice at a time, so
// that a pass of an observer costs the same however many files and folders the tree holds.
//
// Names starting with a dot are skipped, links to folders are not followed and folders below
// `maxDepth` are not entered. One folder is open at a time: its entries are read (across steps
// when they are many), its subfolders queued and it is closed before the next one is opened.
// When kMaxQueuedFolders wait, a folder is closed at the subfolder that found no room and read
// again from there once the queued ones are walked, so that none is left out. After the last
// folder a walk is complete; the next step starts again at the root.
//
// The folders the walk opened are watched (inotify, up to kMaxWatchedFolders): changes() hands
// over the files written, made or moved there since, and lists the folders made there, so that
// a new or resumed session is found at once however long the walk takes.
//
// Not thread-safe: one observer's worker owns it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/clock.h"

namespace zembrol {

// What an observer needs of a file's stat.
struct SessionFileInfo {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  Date modified;
  bool regular = false;
  friend bool operator==(const SessionFileInfo&, const SessionFileInfo&) = default;
};

// The stat of `path`, following a link; nothing when it cannot be had.
std::optional<SessionFileInfo> sessionFileInfo(const std::string& path);

class SessionFileWalk {
 public:
  static constexpr std::size_t kMaxQueuedFolders = 4096;
  static constexpr std::size_t kMaxWatchedFolders = 8192;
  // Changed files and new folders waiting for changes(); past it, the oldest are left to the
  // walk.
  static constexpr std::size_t kMaxPendingChanges = 4096;

  // Called for each "*.jsonl" entry that is not a folder: its path and stat (links followed).
  using Visit = std::function<void(const std::string& path, const SessionFileInfo& info)>;

  // `maxDepth`: the deepest level of a file, 1 being directly in `root`.
  SessionFileWalk(std::string root, int maxDepth);
  ~SessionFileWalk();  // closes the folder it reads and its change notices
  SessionFileWalk(const SessionFileWalk&) = delete;
  SessionFileWalk& operator=(const SessionFileWalk&) = delete;

  // Reads at most `budget` folder entries (an opened folder counts as one). True when this step
  // completed a walk of the whole tree (a missing root is a complete, empty walk).
  bool step(std::size_t budget, const Visit& visit);

  // Visits the "*.jsonl" files written, made, touched or moved into the watched folders since
  // the last call, the latest first, and lists the folders made there meanwhile (visiting their
  // files, watching them); at most `budget` files stat'ed and folder entries read, the rest
  // waits for the next call. Returns the files visited.
  std::size_t changes(std::size_t budget, const Visit& visit);

  std::uint64_t walksCompleted() const { return m_walks; }
  // The most folders queued at once (tests check the bound with it).
  std::size_t queuedMost() const { return m_queuedMost; }
  // Folder entries read since the walk was made (tests count the work of a pass with it).
  std::uint64_t entriesRead() const { return m_entriesRead; }

 private:
  struct OpenFolder;
  struct Queued {
    std::string path;
    int depth = 0;         // root: 0
    std::size_t skip = 0;  // entries read before: a folder read again from where it stopped
  };

  std::unique_ptr<OpenFolder> open(Queued folder);
  // Reads one entry of `folder` (at `depth`); false at its end. `onFolder` takes the subfolders
  // worth entering and says whether there was room for it.
  bool readEntry(OpenFolder& folder, const Visit& visit,
                 const std::function<bool(std::string, int)>& onFolder);
  void watch(const std::string& path, int depth);
  void collectChanges();

  const std::string m_root;
  const int m_maxDepth;
  std::vector<Queued> m_queued;
  std::size_t m_queuedMost = 0;
  bool m_started = false;
  std::unique_ptr<OpenFolder> m_open;  // the folder being read, if any
  std::uint64_t m_walks = 0;
  std::uint64_t m_entriesRead = 0;
  // Change notices: the inotify descriptor (or -1), the watched folders by watch, the files
  // changed since and the folders made since, not yet handed over.
  int m_notify = -1;
  std::map<int, std::pair<std::string, int>> m_watched;
  std::deque<std::string> m_changed;  // in the order noticed
  std::set<std::string> m_changedSet;
  std::vector<Queued> m_made;
};

}  // namespace zembrol
