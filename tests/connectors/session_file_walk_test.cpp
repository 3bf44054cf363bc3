// The walk of the session folders: a slice of entries a step, one folder open at a time, a
// bounded depth, hidden names and links to folders left out.

#include "connectors/session_file_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files_and_processes.h"
#include "support/session_trees.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
namespace trees = testing::sessiontrees;
using namespace std::chrono_literals;

// The files a whole walk visits, relative to `root`, in name order; and the steps it took.
std::vector<std::string> walkAll(SessionFileWalk& walk, const fs::path& root, std::size_t budget,
                                 int* steps = nullptr) {
  std::vector<std::string> files;
  int taken = 0;
  bool done = false;
  while (!done && taken < 100000) {
    const std::uint64_t before = walk.entriesRead();
    done = walk.step(budget, [&](const std::string& path, const SessionFileInfo&) {
      files.push_back(fs::path(path).lexically_relative(root).string());
    });
    EXPECT_LE(walk.entriesRead() - before, budget);
    ++taken;
  }
  if (steps) *steps = taken;
  std::sort(files.begin(), files.end());
  return files;
}

TEST(SessionFileWalkTest, FindsVisibleSessionFilesDownToItsDepth) {
  testing::TempDir home;
  const fs::path root = home.path() / "sessions";
  for (const char* name : {"a.jsonl", "2026/01/02/b.jsonl", "2026/01/02/c.JSONL",
                           "2026/01/02/d.json", "2026/01/02/deeper/e.jsonl", ".hidden/f.jsonl",
                           "2026/.g.jsonl", "x/y/z/w/v/too-deep.jsonl"}) {
    testing::writeFile(root / name, "{}\n");
  }
  fs::create_directories(
      root / "2026/01/02/folder.jsonl");  // a folder by that name is entered, not visited
  testing::writeFile(root / "2026/01/02/folder.jsonl/h.jsonl", "{}\n");
  fs::create_directory_symlink(root / "2026", root / "link");   // never followed
  fs::create_symlink(root / "a.jsonl", root / "linked.jsonl");  // a link to a file is visited
  ASSERT_EQ(::mkfifo((root / "fifo.jsonl").c_str(), 0600), 0);  // visited: its reader decides

  SessionFileWalk walk(root.string(), 5);
  for (int round = 0; round < 2; ++round) {  // a second walk starts again at the root
    EXPECT_EQ(walkAll(walk, root, 1000),
              (std::vector<std::string>{"2026/01/02/b.jsonl", "2026/01/02/deeper/e.jsonl",
                                        "2026/01/02/folder.jsonl/h.jsonl", "a.jsonl", "fifo.jsonl",
                                        "linked.jsonl"}));
  }
  EXPECT_EQ(walk.walksCompleted(), 2u);

  SessionFileWalk shallow(root.string(), 1);
  EXPECT_EQ(walkAll(shallow, root, 1000),
            (std::vector<std::string>{"a.jsonl", "fifo.jsonl", "linked.jsonl"}));
  SessionFileWalk missing((home.path() / "none").string(), 4);
  EXPECT_TRUE(missing.step(10, [](const std::string&, const SessionFileInfo&) { ADD_FAILURE(); }));
}

// However many entries the tree holds, a step reads at most its budget of them; a folder read
// across steps stays the only one open.
TEST(SessionFileWalkTest, AStepReadsAtMostItsBudget) {
  testing::TempDir home;
  const fs::path root = home.path() / "sessions";
  const auto paths = trees::writeRollouts(root, 1500, std::chrono::system_clock::now(), "", 500);
  struct Case {
    std::size_t budget;
    int minSteps;  // 1,500 files and 6 folders are more than 1,500 entries
  };
  for (const Case c : {Case{2000, 1}, Case{100, 15}, Case{1, 1500}}) {
    SCOPED_TRACE(c.budget);
    SessionFileWalk walk(root.string(), 6);
    int steps = 0;
    EXPECT_EQ(walkAll(walk, root, c.budget, &steps).size(), paths.size());
    EXPECT_GE(steps, c.minSteps);
    if (c.budget == 2000) {
      EXPECT_EQ(steps, 1);
    }
  }
}

// 2,000 nested folders walked to the bottom with eight spare descriptors.
TEST(SessionFileWalkTest, ADeepTreeIsWalkedWithOneFolderOpenAtATime) {
  testing::TempDir home;
  const fs::path root = home.path() / "sessions";
  trees::makeFolderChain(root, 2000, [](int level, int folder) {
    if (level % 500 == 0) trees::writeAt(folder, "at-" + std::to_string(level) + ".jsonl", "{}\n");
  });
  std::vector<std::string> found;
  {
    trees::ScopedDescriptorLimit limit(8);
    SessionFileWalk walk(root.string(), 3000);
    while (!walk.step(64, [&](const std::string& path, const SessionFileInfo& info) {
      EXPECT_TRUE(info.regular);
      found.push_back(fs::path(path).filename().string());
    })) {
    }
  }
  trees::removeFolderChain(root);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"at-1000.jsonl", "at-1500.jsonl", "at-2000.jsonl",
                                             "at-500.jsonl"}));
}

// 5,000 project folders, more than the walk queues at once: every one is walked, in each walk
// and whatever the step's budget, with the queue kept near its bound.
TEST(SessionFileWalkTest, FoldersPastTheQueuesBoundAreWalkedToo) {
  testing::TempDir home;
  const fs::path root = home.path() / "projects";
  constexpr std::size_t kFolders = 5000;
  const auto paths =
      trees::writeTranscripts(root, kFolders, std::chrono::system_clock::now(), "{}\n", 1);
  std::vector<std::string> expected;
  for (const fs::path& path : paths) expected.push_back(path.lexically_relative(root).string());
  std::sort(expected.begin(), expected.end());
  for (const std::size_t budget : {std::size_t{100000}, std::size_t{100}, std::size_t{7}}) {
    SCOPED_TRACE(budget);
    SessionFileWalk walk(root.string(), 2);
    for (int round = 0; round < 2; ++round) {
      const std::vector<std::string> found = walkAll(walk, root, budget);
      EXPECT_EQ(found.size(), expected.size());
      EXPECT_TRUE(found == expected) << "walk " << round << " differs";
    }
    EXPECT_EQ(walk.walksCompleted(), 2u);
    EXPECT_GE(walk.queuedMost(), SessionFileWalk::kMaxQueuedFolders);
    EXPECT_LE(walk.queuedMost(), SessionFileWalk::kMaxQueuedFolders + 2);
  }
}

// A nested tree wider than the queue at two levels: nothing is left out, nothing is repeated.
TEST(SessionFileWalkTest, WideFoldersAtSeveralLevelsAreWalkedWhole) {
  testing::TempDir home;
  const fs::path root = home.path() / "sessions";
  std::vector<std::string> expected;
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 4200; ++b) {
      const std::string name = std::to_string(a) + "/" + std::to_string(b) + "/s.jsonl";
      testing::writeFile(root / name, "{}\n");
      expected.push_back(name);
    }
  }
  std::sort(expected.begin(), expected.end());
  SessionFileWalk walk(root.string(), 3);
  std::vector<std::string> found;
  while (!walk.step(1000, [&](const std::string& path, const SessionFileInfo&) {
    found.push_back(fs::path(path).lexically_relative(root).string());
  })) {
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found.size(), expected.size());
  EXPECT_TRUE(found == expected);
}

// After a walk, what changes in the folders it opened is handed over at the next call: a new
// file, a file written again, a new folder and what it holds; not a hidden name, not a file
// deeper than the walk goes; and no more than the budget at a time.
TEST(SessionFileWalkTest, ChangesInWalkedFoldersAreHandedOverAtOnce) {
  testing::TempDir home;
  const fs::path root = home.path() / "sessions";
  const auto old =
      trees::writeRollouts(root, 3000, std::chrono::system_clock::now() - 48h, "{}\n", 100);
  SessionFileWalk walk(root.string(), 4);
  walkAll(walk, root, 100000);
  const auto changed = [&](std::size_t budget) {
    std::vector<std::string> files;
    walk.changes(budget, [&](const std::string& path, const SessionFileInfo& info) {
      EXPECT_TRUE(info.regular);
      files.push_back(fs::path(path).lexically_relative(root).string());
    });
    std::sort(files.begin(), files.end());
    return files;
  };
  EXPECT_TRUE(changed(1000).empty());

  const fs::path added = old[1500].parent_path() / "rollout-new.jsonl";
  testing::writeFile(added, "{}\n");
  std::ofstream(old[42], std::ios::app) << "{}\n";  // a session resumed
  testing::writeFile(old[7].parent_path() / ".hidden.jsonl", "{}\n");
  testing::writeFile(old[7].parent_path() / "notes.txt", "x");
  testing::writeFile(root / "2030/01/01/a.jsonl", "{}\n");
  testing::writeFile(root / "2030/01/01/b.jsonl", "{}\n");
  testing::writeFile(root / "2030/01/01/deeper/c.jsonl", "{}\n");  // below the depth
  std::vector<std::string> expected = {"2030/01/01/a.jsonl", "2030/01/01/b.jsonl",
                                       fs::path(added).lexically_relative(root).string(),
                                       fs::path(old[42]).lexically_relative(root).string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(changed(1000), expected);
  EXPECT_TRUE(changed(1000).empty());

  // The new folders are watched from then on.
  testing::writeFile(root / "2030/01/01/d.jsonl", "{}\n");
  EXPECT_EQ(changed(1000), std::vector<std::string>{"2030/01/01/d.jsonl"});

  // Many at once: a budget's worth a call, the latest first.
  for (int i = 0; i < 10; ++i) std::ofstream(old[i * 100], std::ios::app) << "{}\n";
  const auto first = changed(4);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_NE(
      std::find(first.begin(), first.end(), fs::path(old[900]).lexically_relative(root).string()),
      first.end());
  EXPECT_EQ(changed(4).size(), 4u);
  EXPECT_EQ(changed(4).size(), 2u);
}

}  // namespace
}  // namespace zembrol
