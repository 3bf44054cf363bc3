#pragma once
// TranscriptActivityMonitor: watches the agents' transcript folders and reports a session as
// active while its transcript keeps changing, or as ended when a Claude Code transcript closes
// with a finished assistant turn. TranscriptActivityFileMonitor reads the files; tests of its
// owner use a fake.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/agent_models.h"

namespace zembrol {

class TranscriptActivityMonitor {
 public:
  struct Source {
    AgentProvider provider = AgentProvider::claudeCode;
    std::string root;
    int maxDepth = 0;  // folder levels below `root` that are searched
    friend bool operator==(const Source&, const Source&) = default;
  };

  // One session seen in a pass: the transcript's file name without extension is its id.
  struct Sighting {
    AgentProvider provider = AgentProvider::claudeCode;
    std::string sessionID;
    bool ended = false;  // a Claude Code transcript whose last turn finished; else active
    friend bool operator==(const Sighting&, const Sighting&) = default;
  };
  // The sessions of one pass; called on the monitor's own thread, at most once a pass and never
  // with none.
  using SightingsHandler = std::function<void(std::vector<Sighting>)>;

  struct Configuration {
    std::vector<Source> sources;
    std::chrono::milliseconds window{6000};  // a transcript changed within it is active
    SightingsHandler onSightings;
  };

  using Factory = std::function<std::shared_ptr<TranscriptActivityMonitor>(Configuration)>;

  virtual ~TranscriptActivityMonitor() = default;

  // Starts the walk of every source (every 1.2 s); does nothing while it runs.
  virtual void start() = 0;
  // Cancels the walk; does not wait for it.
  virtual void stop() noexcept = 0;
};

}  // namespace zembrol
