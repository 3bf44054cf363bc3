/*
 * Makes a uniquely named folder under the system's temporary directory and hands out its path.
 */
#pragma once
// A private temporary folder, removed with everything in it when the test ends.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zembrol::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the six X's, so it needs a string it can change.
    std::string pattern = (std::filesystem::temp_directory_path() / "zembrol-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::string str() const { return m_path.string(); }

 private:
  std::filesystem::path m_path;
};

}  // namespace zembrol::testing
