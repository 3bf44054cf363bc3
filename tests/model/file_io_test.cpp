/*
 * Checks reading, atomic replacement and clean-up of files on real temporary folders. The read
 * tests cover the size bound, files that are not regular and a caller's own check. The replace
 * tests follow a temporary that is written, synced and renamed over the target, and expect a
 * failure to name its step and leave the old content whole. Counting the folder's entries shows
 * whether a temporary was left, and the last test covers those that an interrupted write leaves
 * behind.
 */
#include "model/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/failing_disk.h"
#include "support/files_and_processes.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Links are followed. The mask also keeps the set-id and sticky bits, so a stray one of those
// would fail a comparison too.
unsigned modeOf(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

// Hidden names are counted as well, which matters because the temporaries here mostly start with a
// dot.
std::size_t entriesIn(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(FileIoRead, ReadsAWholeRegularFileWithinTheBound) {
  TempDir dir;
  writeFile(dir.path() / "a", "hello");
  // The bound is inclusive: five bytes with a bound of 5 are read whole.
  const auto read = fileio::readRegularFile((dir.path() / "a").string(), 5);
  EXPECT_EQ(read.status, fileio::ReadStatus::ok);
  EXPECT_EQ(read.bytes, "hello");
}

TEST(FileIoRead, ReportsAMissingFileApartFromFailures) {
  TempDir dir;
  EXPECT_EQ(fileio::readRegularFile((dir.path() / "none").string(), 10).status,
            fileio::ReadStatus::missing);
  const auto folder = fileio::readRegularFile(dir.str(), 10);
  EXPECT_EQ(folder.status, fileio::ReadStatus::notRegular);
}

TEST(FileIoRead, RefusesAFifoWithoutWaitingForAWriter) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a FIFO for reading blocks until someone opens it for writing. Nobody does
  // here, so a read that waited would hang the test.
  EXPECT_EQ(fileio::readRegularFile(fifo.string(), 10).status, fileio::ReadStatus::notRegular);
}

TEST(FileIoRead, RefusesAFileOneBytePastTheBound) {
  TempDir dir;
  writeFile(dir.path() / "a", "123456");
  const auto read = fileio::readRegularFile((dir.path() / "a").string(), 5);
  EXPECT_EQ(read.status, fileio::ReadStatus::tooLarge);
  // Nothing of a file that is too large is handed out, not even the part within the bound.
  EXPECT_TRUE(read.bytes.empty());
}

TEST(FileIoRead, KeepsTheHeadOfALargerFileWhenAsked) {
  TempDir dir;
  writeFile(dir.path() / "a", "123456");
  fileio::ReadOptions options;
  // With this choice the read ends with status ok although two of the six bytes are cut off.
  options.oversized = fileio::Oversized::keepHead;
  const auto read = fileio::readRegularFile((dir.path() / "a").string(), 4, options);
  EXPECT_EQ(read.status, fileio::ReadStatus::ok);
  EXPECT_EQ(read.bytes, "1234");
}

TEST(FileIoRead, TheCallersCheckSeesTheFileReadAndCanRefuseIt) {
  TempDir dir;
  writeFile(dir.path() / "a", "x");
  ASSERT_EQ(::chmod((dir.path() / "a").c_str(), 0620), 0);
  fileio::ReadOptions options;
  // The check looks at the group's write bit, 020: mode 0620 has it and is refused, 0600 does not
  // and is read.
  options.accept = [](const struct stat& info) { return (info.st_mode & S_IWGRP) == 0; };
  EXPECT_EQ(fileio::readRegularFile((dir.path() / "a").string(), 10, options).status,
            fileio::ReadStatus::refused);
  ASSERT_EQ(::chmod((dir.path() / "a").c_str(), 0600), 0);
  EXPECT_EQ(fileio::readRegularFile((dir.path() / "a").string(), 10, options).status,
            fileio::ReadStatus::ok);
}

// A reader of many files keeps one result: each read leaves only its own file's bytes.
TEST(FileIoRead, OneResultServesManyFilesAndThoseThatReportNoSize) {
  TempDir dir;
  writeFile(dir.path() / "a", "a longer file");
  writeFile(dir.path() / "b", "short");
  fileio::ReadResult result;
  fileio::readRegularFile((dir.path() / "a").string(), 100, result);
  EXPECT_EQ(result.status, fileio::ReadStatus::ok);
  EXPECT_EQ(result.bytes, "a longer file");
  // The same result goes in again, so the 5 bytes read now must replace the 13 from before with no
  // tail left over.
  fileio::readRegularFile((dir.path() / "b").string(), 100, result);
  EXPECT_EQ(result.bytes, "short");
  fileio::readRegularFile((dir.path() / "none").string(), 100, result);
  EXPECT_EQ(result.status, fileio::ReadStatus::missing);
  // A read that fails must clear the bytes of the read before it, or a caller could take them for
  // this file's.
  EXPECT_TRUE(result.bytes.empty());
  // /proc gives its files a size of 0 and more than the first room's worth of bytes.
  fileio::readRegularFile("/proc/self/smaps", std::size_t(1) << 26, result);
  EXPECT_EQ(result.status, fileio::ReadStatus::ok);
  EXPECT_GT(result.bytes.size(), 4096u);
  // The stack mapping is normally listed near the end, so finding it shows that reading went on
  // well past the first part.
  EXPECT_NE(result.bytes.find("[stack]"), std::string::npos);
}

TEST(FileIoReplace, ReplacesTheFileWithTheModeAskedForAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  writeFile(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fileio::ReplaceOptions options;
  // The temporary lies beside the target because a rename works only within one file system. The
  // six X are replaced to make a unique name.
  options.temporary = (dir.path() / ".settings.json.XXXXXX").string();
  options.mode = 0640;
  // The result holds an error only on failure, so an empty one means the file was replaced.
  EXPECT_FALSE(fileio::replaceAtomically(target.string(), "new", options));
  EXPECT_EQ(readFile(target), "new");
  // The mode comes from the options and not from the old file, which had 0644.
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(entriesIn(dir.path()), 1u) << "no temporary left";
}

TEST(FileIoReplace, CreatesTheTemporaryByItsExactNameWhenAsked) {
  TempDir dir;
  const fs::path target = dir.path() / "helper";
  fileio::ReplaceOptions options;
  options.temporary = (dir.path() / ".helper.tmp").string();
  // The name is taken as it stands, with no X to replace, so a file that already has it makes the
  // creation fail.
  options.exactTemporaryName = true;
  options.mode = 0700;
  EXPECT_FALSE(fileio::replaceAtomically(target.string(), "bytes", options));
  EXPECT_EQ(readFile(target), "bytes");
  EXPECT_EQ(modeOf(target), 0700u);

  // An existing file of that name is neither followed nor removed.
  writeFile(dir.path() / ".helper.tmp", "someone else's");
  // The first replacement renamed its temporary away, so the name was free to be taken by another
  // file. The step fails before anything is written, and the target keeps the bytes from the first
  // call.
  const auto failure = fileio::replaceAtomically(target.string(), "other", options);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, fileio::ReplaceStep::createTemporary);
  EXPECT_EQ(failure->error, EEXIST);
  EXPECT_EQ(readFile(dir.path() / ".helper.tmp"), "someone else's");
  EXPECT_EQ(readFile(target), "bytes");
}

TEST(FileIoReplace, AFailedRenameNamesItsStepAndLeavesNothingBehind) {
  TempDir dir;
  const fs::path target = dir.path() / "folder";
  fs::create_directory(target / "");
  writeFile(target / "inside", "x");  // a non-empty folder cannot be renamed over
  fileio::ReplaceOptions options;
  options.temporary = (dir.path() / "folder.XXXXXX").string();
  const auto failure = fileio::replaceAtomically(target.string(), "bytes", options);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, fileio::ReplaceStep::rename);
  EXPECT_NE(failure->error, 0);
  // The one entry is the target folder itself.
  EXPECT_EQ(entriesIn(dir.path()), 1u) << "no temporary left";
}

// A disk that fails while the file is replaced: the step is named with its error, the old
// file is byte for byte as it was, and the temporary is gone.
TEST(FileIoReplace, ADiskThatFailsLeavesTheOldFileWholeAndNoTemporary) {
  using testing::DiskFailure;
  // Each row names the call that is made to fail, the step the error must carry and its error
  // number.
  const struct {
    DiskFailure failure;
    fileio::ReplaceStep step;
    int error;
  } cases[] = {
      {DiskFailure::write, fileio::ReplaceStep::write, ENOSPC},
      {DiskFailure::fsync, fileio::ReplaceStep::sync, EIO},
      {DiskFailure::rename, fileio::ReplaceStep::rename, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::nameOf(c.failure));
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    // One byte here is not valid UTF-8 and another is a control character, so any conversion of
    // the content would show in the comparison.
    const std::string original = "{\n  \"key\": \"sk-\xff\x01\"\n}";  // no final line feed
    writeFile(target, original);
    fileio::ReplaceOptions options;
    options.temporary = (dir.path() / ".settings.json.XXXXXX").string();
    std::optional<fileio::ReplaceError> failure;
    {
      // The failing calls are in force only while this object lives. The block ends before the
      // checks, which read the folder through the real ones.
      fileio::ScopedSystemCalls disk(testing::failingAt(c.failure));
      failure = fileio::replaceAtomically(target.string(), std::string(100000, 'n'), options);
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step);
    EXPECT_EQ(failure->error, c.error);
    EXPECT_EQ(readFile(target), original);
    EXPECT_EQ(entriesIn(dir.path()), 1u) << "no temporary left";

    // The seam ends with its scope: the same replacement now goes through.
    EXPECT_FALSE(fileio::replaceAtomically(target.string(), "new", options));
    EXPECT_EQ(readFile(target), "new");
  }
}

TEST(FileIoReplace, ATemporaryInAMissingFolderFailsAtCreation) {
  TempDir dir;
  fileio::ReplaceOptions options;
  options.temporary = (dir.path() / "none" / "x.XXXXXX").string();
  const auto failure =
      fileio::replaceAtomically((dir.path() / "none" / "x").string(), "bytes", options);
  ASSERT_TRUE(failure);
  // The missing folder is not created on the way; the error is the plain ENOENT from making the
  // temporary.
  EXPECT_EQ(failure->step, fileio::ReplaceStep::createTemporary);
  EXPECT_EQ(failure->error, ENOENT);
}

TEST(FileIoWrite, UniqueFdReportsTheCloseOnceAndThenNothing) {
  TempDir dir;
  fileio::UniqueFd fd(::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  EXPECT_TRUE(fileio::writeAll(fd.get(), "abc"));
  EXPECT_EQ(fd.close(), 0);
  // After a close the object holds -1, so the second close does nothing and returns 0. Closing the
  // old number again could hit a file opened in between.
  EXPECT_EQ(fd.get(), -1);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_EQ(readFile(dir.path() / "f"), "abc");
}

// A write killed midway leaves "<name>.XXXXXX" beside its target; only those go.
TEST(FileIoLeftovers, OnlyOurOwnOldTemporaryFilesGo) {
  TempDir dir;
  const fs::path target = dir.path() / "defaults.json";
  writeFile(target, "{}");
  const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  writeFile(dir.path() / "outside", "not to be touched");
  // One thing placed in the folder: kind says what it is, aged sets its time back by an hour, and
  // removed is the outcome expected.
  struct Entry {
    const char* name;
    enum { file, link, folder, othersFile } kind;
    bool aged;
    bool removed;
  };
  // Six letters or digits after the target's name are not enough to be removed: "backup" and
  // "202401" fit that and stay, while "a1B2c3" and "QWERT1" go. "D1r2c3" and "N0tMe1" have the
  // right form and age, and stay because one is a folder and the other belongs to another user.
  const Entry entries[] = {
      {"defaults.json.a1B2c3", Entry::file, true, true},
      {"defaults.json.QWERT1", Entry::file, true, true},
      {"defaults.json.Zx9Qw2", Entry::file, false, false},  // a write in flight
      {"defaults.json.backup", Entry::file, true, false},   // a name someone typed
      {"defaults.json.202401", Entry::file, true, false},
      {"defaults.json.unreadable-1", Entry::file, true, false},
      {"defaults.json.aB3", Entry::file, true, false},
      {"defaults.json.a1B2c$", Entry::file, true, false},
      {"other.json.a1B2c3", Entry::file, true, false},
      {"defaults.json.L1nk2x", Entry::link, true, false},
      {"defaults.json.D1r2c3", Entry::folder, true, false},
      {"defaults.json.N0tMe1", Entry::othersFile, true, false},
  };
  const bool root = ::geteuid() == 0;
  for (const Entry& e : entries) {
    const fs::path path = dir.path() / e.name;
    switch (e.kind) {
      case Entry::file:
      case Entry::othersFile:
        writeFile(path, std::string(380 * 1024, 'x'));
        if (e.kind == Entry::othersFile) {
          // Giving a file away needs root. Otherwise the row is left out here and in the check
          // below; the file stays but is not aged, so it cannot add to the number removed.
          if (!root) continue;
          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        break;
      case Entry::link:
        fs::create_symlink(dir.path() / "outside", path);
        break;
      case Entry::folder:
        fs::create_directory(path);
        break;
    }
    // Setting the time follows a link, so ageing the link would change the file it points to
    // instead.
    if (e.aged && e.kind != Entry::link) fs::last_write_time(path, anHourAgo);
  }
  // Only the first two rows count. The limit of 60 seconds lies between the files just written and
  // those set back an hour.
  EXPECT_EQ(fileio::removeLeftoverTemporaries(target.string(), std::chrono::seconds(60)), 2);
  for (const Entry& e : entries) {
    if (e.kind == Entry::othersFile && !root) continue;
    // symlink_status looks at the link itself, so the check does not depend on what it points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / e.name)), !e.removed) << e.name;
  }
  EXPECT_EQ(readFile(target), "{}");
  EXPECT_EQ(readFile(dir.path() / "outside"), "not to be touched");
  // No folder, nothing to do.
  EXPECT_EQ(fileio::removeLeftoverTemporaries((dir.path() / "none/defaults.json").string(),
                                              std::chrono::seconds(60)),
            0);
}

}  // namespace
}  // namespace zembrol
