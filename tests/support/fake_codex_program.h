#pragma once
// A scripted stand-in for the `codex` program: a bash script that the test writes into a
// folder of its own. The script records how it was started and every line it reads, and its
// body is the test's own script, written with a few helpers:
//   take          reads one line from standard input into $line and records it in "input"
//                 (the script exits when its input has ended)
//   drain         records every further line until the input ends
//   emit TEXT     writes TEXT and a line feed to standard output
// $dir is the folder; the script appends its process id to "pids", its arguments to "args".

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zembrol::testing {

class FakeCodexProgram {
 public:
  // Writes <folder>/codex, executable, running `body`.
  FakeCodexProgram(const std::filesystem::path& folder, const std::string& body)
      : m_folder(folder), m_path(folder / "codex") {
    std::filesystem::create_directories(folder);
    std::ofstream script(m_path);
    script
        << "#!/bin/bash\n"
        << "dir='" << folder.string() << "'\n"
        << "echo $$ >> \"$dir/pids\"\n"
        << "printf '%s\\n' \"$*\" >> \"$dir/args\"\n"
        << "take() { IFS= read -r line || exit 0; printf '%s\\n' \"$line\" >> \"$dir/input\"; }\n"
        << "drain() { while take; do :; done; }\n"
        << "emit() { printf '%s\\n' \"$1\"; }\n"
        << body << "\n";
    script.close();
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& folder() const { return m_folder; }
  std::string path() const { return m_path.string(); }

  // The lines the script has read so far.
  std::vector<std::string> input() const { return lines("input"); }
  // The process ids of the scripts started so far.
  std::vector<int> pids() const {
    std::vector<int> ids;
    for (const std::string& line : lines("pids")) ids.push_back(std::stoi(line));
    return ids;
  }
  std::vector<std::string> lines(const std::string& file) const {
    std::ifstream in(m_folder / file);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

 private:
  std::filesystem::path m_folder;
  std::filesystem::path m_path;
};

// True once `pid` has been reaped: not even a zombie is left of it.
inline bool processReaped(int pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

}  // namespace zembrol::testing
