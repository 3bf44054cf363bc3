// The walk of the session folders: a slice of entries a step, one folder open at a time, a
// bounded depth, hidden names and links to folders left out.

#include "connectors/session_file_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files_and_processes.h"
#include "support/session_trees.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
namespace trees = testing::sessiontrees;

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

}  // namespace
}  // namespace zembrol
