#pragma once
// SessionFileWalk: walks the agents' session folders for "*.jsonl" files a slice at a time, so
// that a pass of an observer costs the same however many files and folders the tree holds.
//
// Names starting with a dot are skipped, links to folders are not followed and folders below
// `maxDepth` are not entered. One folder is open at a time: its entries are read (across steps
// when they are many), its subfolders queued (at most kMaxQueuedFolders) and it is closed before
// the next one is opened. After the last folder a walk is complete; the next step starts again
// at the root.
//
// Not thread-safe: one observer's worker owns it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

  // Called for each "*.jsonl" entry that is not a folder: its path and stat (links followed).
  using Visit = std::function<void(const std::string& path, const SessionFileInfo& info)>;

  // `maxDepth`: the deepest level of a file, 1 being directly in `root`.
  SessionFileWalk(std::string root, int maxDepth);
  ~SessionFileWalk();
  SessionFileWalk(const SessionFileWalk&) = delete;
  SessionFileWalk& operator=(const SessionFileWalk&) = delete;

  // Reads at most `budget` folder entries (an opened folder counts as one). True when this step
  // completed a walk of the whole tree (a missing root is a complete, empty walk).
  bool step(std::size_t budget, const Visit& visit);

  std::uint64_t walksCompleted() const { return m_walks; }
  // Folder entries read since the walk was made (tests count the work of a pass with it).
  std::uint64_t entriesRead() const { return m_entriesRead; }

 private:
  struct OpenFolder;

  const std::string m_root;
  const int m_maxDepth;
  std::vector<std::pair<std::string, int>> m_queued;  // folder, its depth (root: 0)
  bool m_started = false;
  std::unique_ptr<OpenFolder> m_open;  // the folder being read, if any
  std::uint64_t m_walks = 0;
  std::uint64_t m_entriesRead = 0;
};

}  // namespace zembrol
