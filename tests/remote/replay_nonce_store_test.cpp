/*
 * Checks how seen nonces and their times are saved to one JSON file per pairing id and loaded
 * back. The fixture points HOME and XDG_DATA_HOME into a temporary folder, so the functions under
 * test work out the same path as file(). Tests write or read that file directly to separate what
 * is on disk from what the loader accepts. Loading never reports an error: whatever cannot be read
 * counts as no nonces.
 */
#include "remote/replay_nonce_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace zembrol {
namespace {

constexpr const char* kID = "6F1C2D3E-4B5A-4697-8899-AABBCCDDEEFF";

class ReplayNonceStore : public ::testing::Test {
 protected:
  std::string folder() const { return home.str() + "/data/Zembrol"; }
  std::string file() const { return folder() + "/nonces-" + kID + ".json"; }
  void write(const std::string& text) {
    std::filesystem::create_directories(folder());
    std::ofstream(file()) << text;
  }
  static unsigned mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps the permission bits and drops the file type that st_mode also holds.
    return info.st_mode & 07777;
  }
  std::string read() const {
    std::ifstream in(file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must be declared before the two variables: members are built in this order, and both read
  // home.str().
  testing::TempDir home;
  testing::ScopedEnvironmentVariable homeVariable{"HOME", home.str()};
  testing::ScopedEnvironmentVariable dataVariable{"XDG_DATA_HOME", home.str() + "/data"};
};

TEST_F(ReplayNonceStore, TheFileSitsBesideTheHelperCopy) {
  EXPECT_EQ(nonceFileURL(kID), file());
  // An id becomes part of a file name, so an empty one or one with a slash, dot or space gives no
  // path.
  for (const char* id : {"", "../x", "a/b", ".", "x y"}) EXPECT_FALSE(nonceFileURL(id)) << id;
}

TEST_F(ReplayNonceStore, SavedNoncesLoadBackWithTheirFractionalTimes) {
  const ReplayNonces nonces = {{"n1", remoteDate(1765000000.25)}, {"n2", remoteDate(1765000100)}};
  saveReplayNonces(nonces, kID);
  EXPECT_EQ(loadReplayNonces(kID), nonces);
  EXPECT_EQ(nlohmann::json::parse(read()),
            (nlohmann::json{{"n1", 1765000000.25}, {"n2", 1765000100.0}}));
}

TEST_F(ReplayNonceStore, AnythingButAnObjectOfNumbersLoadsAsNoNonces) {
  EXPECT_TRUE(loadReplayNonces(kID).empty());  // no file
  // One bad entry discards the whole map: in the second text "n1" is a valid number, yet it is not
  // loaded, because "n2" is a string.
  for (const char* text :
       {"[1, 2]", R"({"n1": 1765000000, "n2": "1765000000"})", "{", "", R"({"n1": null})", "42"}) {
    write(text);
    EXPECT_TRUE(loadReplayNonces(kID).empty()) << text;
  }
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());  // a folder where the file should be
  EXPECT_TRUE(loadReplayNonces(kID).empty());
}

TEST_F(ReplayNonceStore, AnEmptyMapIsAnEmptyObject) {
  write(R"({"n1": 1})");
  saveReplayNonces({}, kID);
  EXPECT_EQ(read(), "{}");
}

TEST_F(ReplayNonceStore, AMapThatCannotBeEncodedLeavesTheFileAlone) {
  write(R"({"n1": 1})");
  // JSON has no form for NaN. The old content must stay, since an emptied file would load as no
  // nonces.
  saveReplayNonces({{"n2", remoteDate(std::numeric_limits<double>::quiet_NaN())}}, kID);
  saveReplayNonces({{"\xff", remoteDate(2)}}, kID);  // not UTF-8
  EXPECT_EQ(read(), R"({"n1": 1})");
}

TEST_F(ReplayNonceStore, FolderAndFileModes) {
  saveReplayNonces({{"n1", remoteDate(1)}}, kID);
  EXPECT_EQ(mode(folder()), 0700u);
  EXPECT_EQ(mode(file()), 0600u);

  // An existing folder keeps its mode; a file made wider is narrowed again by every save.
  ASSERT_EQ(::chmod(folder().c_str(), 0750), 0);
  // Wider than the 0600 that the save has to restore.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  saveReplayNonces({{"n1", remoteDate(2)}}, kID);
  EXPECT_EQ(mode(folder()), 0750u);
  EXPECT_EQ(mode(file()), 0600u);
}

TEST_F(ReplayNonceStore, AFailedWriteStillNarrowsTheFile) {
  saveReplayNonces({{"n1", remoteDate(1)}}, kID);
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  // Without write permission on the folder no file can be created in it, but the owner can still
  // change the mode of the existing one.
  ASSERT_EQ(::chmod(folder().c_str(), 0500), 0);  // no new file can be made beside it
  saveReplayNonces({{"n2", remoteDate(2)}}, kID);
  ::chmod(folder().c_str(), 0700);
  // Root is not bound by the folder's mode, so its save can succeed and load "n2"; the old content
  // is checked for other users only.
  if (::geteuid() != 0) {
    EXPECT_EQ(loadReplayNonces(kID), (ReplayNonces{{"n1", remoteDate(1)}}));
  }
  // Holds whether or not the write went through.
  EXPECT_EQ(mode(file()), 0600u);
}

}  // namespace
}  // namespace zembrol
