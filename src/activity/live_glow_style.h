#pragma once
// The one description of the live glow: which agents glow around the notch, in which order,
// which glow bright (something waits for the user) and which pulse. The shell computes it on
// each glow refresh and hands it to the HUD and the tray icon.

#include <cstdint>
#include <vector>

#include "model/agent_models.h"

namespace zembrol {

struct LiveGlowEntry {
  AgentProvider provider = AgentProvider::claudeCode;
  bool bright = false;  // the provider has something waiting for the user
  bool pulse = false;
  friend bool operator==(const LiveGlowEntry&, const LiveGlowEntry&) = default;
};

struct LiveGlowStyle {
  // One per glowing provider, in the order claudeCode, codex, openCode, chatGPT.
  std::vector<LiveGlowEntry> entries;
  // The colour store's revision when the style was made (0 without entries): the same agents
  // in new colours make a new style.
  std::int64_t colorRevision = 0;
  friend bool operator==(const LiveGlowStyle&, const LiveGlowStyle&) = default;
};

}  // namespace zembrol
