#pragma once
// A desktop made up by a test: the apps that run and the apps that are installed. Records every
// activation and launch.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/workspace.h"

namespace zembrol::testing {

class RecordingWorkspace final : public Workspace {
 public:
  std::vector<RunningApplication> running;
  std::map<std::string, std::string> installed;  // identifier -> application URL

  std::vector<RunningApplication> activated;
  std::vector<std::string> opened;

  std::vector<RunningApplication> runningApplications() const override { return running; }
  void activate(const RunningApplication& application) override {
    activated.push_back(application);
  }
  std::optional<std::string> applicationURL(const std::string& bundleID) const override {
    const auto it = installed.find(bundleID);
    if (it == installed.end()) return std::nullopt;
    return it->second;
  }
  void openApplication(const std::string& url) override { opened.push_back(url); }
};

}  // namespace zembrol::testing
