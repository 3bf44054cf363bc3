#pragma once
// What the workspace tests share: a renamed copy of the test window program (the walk knows
// programs by file name), a recorder that stands in for a started program, and a log capture.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "model/log.h"
#include "support/log_capture.h"
#include "support/files_and_processes.h"
#include "support/wait_until.h"

namespace zembrol::testing {

// A copy (not a link: /proc/<pid>/exe names the file itself) of the test window program.
inline std::string copyTestWindowAs(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const auto target = folder / name;
  std::filesystem::copy_file(ZEMBROL_TEST_WINDOW, target,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return target.string();
}

// A program that writes its arguments, one a line, to `<program>.out` and ends.
inline std::string writeRecorder(const std::filesystem::path& program) {
  writeFile(program,
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > \"$0.out.tmp\" && mv \"$0.out.tmp\" \"$0.out\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program.string();
}

// The arguments the recorder was started with; empty until it has run.
inline std::vector<std::string> recordedArguments(
    const std::string& program, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const std::string out = program + ".out";
  if (!waitUntil([&] { return std::filesystem::exists(out); }, timeout)) return {};
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zembrol::testing
