#pragma once
// A process tree made up by a test: each process has an optional program path and an optional
// parent. Records which processes were looked at, so tests can check how far a walk went.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/process_info.h"

namespace zembrol::testing {

class FakeProcessTree final : public ProcessInfo {
 public:
  // A process with no path or no parent stands for one that cannot be inspected.
  FakeProcessTree& add(ProcessID pid, std::optional<ProcessID> parent,
                       std::optional<std::string> executablePath) {
    m_processes[pid] = Process{std::move(executablePath), parent};
    return *this;
  }

  std::optional<std::string> executablePath(ProcessID pid) const override {
    m_examined.push_back(pid);
    const auto it = m_processes.find(pid);
    return it == m_processes.end() ? std::nullopt : it->second.executablePath;
  }
  std::optional<ProcessID> parentProcessID(ProcessID pid) const override {
    const auto it = m_processes.find(pid);
    return it == m_processes.end() ? std::nullopt : it->second.parent;
  }

  // Every process whose path was asked for, in order.
  const std::vector<ProcessID>& examined() const { return m_examined; }

 private:
  struct Process {
    std::optional<std::string> executablePath;
    std::optional<ProcessID> parent;
  };
  std::map<ProcessID, Process> m_processes;
  mutable std::vector<ProcessID> m_examined;
};

}  // namespace zembrol::testing
