#pragma once
// What the queue columns derive from their requests apart from any widget: a cell's inline
// actions and menu entries in the agent's own words, its accessibility summary, and the texts
// of the column header, the column footer and the chip. Pure functions (the wording reads the
// agents' language settings, cached); main thread.

#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "approval/panel_style.h"
#include "model/agent_models.h"
#include "model/clock.h"

class QFontMetricsF;

namespace zembrol {

// `command` on one line of `width` in `metrics`' font. What the user judges a command by stays
// whole: the first word of each command of a pipeline or list ("curl", "sh", after "sudo" the
// next word too) and the scheme and host of each URL; the other words and a URL's path give
// up characters from their middle, evenly, and "…" shows where. Narrower, the schemes go and
// the hosts stay; only when that is not enough either is the end cut off.
QString elideCommand(const QString& command, const QFontMetricsF& metrics, double width);

// One inline button of a queue cell.
struct CellAction {
  AgentDecision decision;
  std::string title;
  PanelButtonKind kind;
};

// For a question its answer options (the first two, or all of them in an expanded cell) and the
// skip button; else deny, then allow once. Session, open-in-agent and grant-permissions
// decisions never become buttons.
std::vector<CellAction> cellActions(const NormalizedAgentRequest& request, Date now,
                                    bool expanded = false);

// One entry of the cell's "More actions" menu.
struct CellMenuEntry {
  enum class Kind { answer, session, openInAgent };
  Kind kind;
  std::string title;
  AgentDecision decision;
};
// A collapsed cell's answer options past the first two (every option stays within reach), the
// session entry (not for risky requests), then "Open in <app>".
std::vector<CellMenuEntry> cellMenuEntries(const NormalizedAgentRequest& request, Date now,
                                           bool expanded = false);
// Whether that menu has an entry. Kept for the cell's menu button; nothing calls it yet.
bool hasMoreActions(const NormalizedAgentRequest& request, Date now);

// The host app's name, else the first word of the agent's name ("Claude" for Claude Code).
std::string appName(const NormalizedAgentRequest& request);

// "<project>, <age>, <text>[, high risk: <reasons>], Actions: <titles>".
std::string queueCellAccessibilitySummary(const NormalizedAgentRequest& request,
                                          const std::string& age,
                                          const std::vector<CellAction>& actions);

// "Codex, 3 requests, risky".
std::string queueHeaderAccessibilityText(AgentProvider provider, int count, bool hasRisky);

// Footer of a long column: "+2 more", "· 2 risky" and the spoken "2 more, 2 risky".
std::string queueFooterMoreText(int hidden);
std::string queueFooterRiskyText(int hiddenRisky);
std::string queueFooterAccessibilityText(int hidden, int hiddenRisky);

// The chip: "+1", "agent" / "agents", and the spoken "1 more agents, 4 requests".
std::string queueChipCountText(int hiddenAgents);
std::string queueChipAgentsText(int hiddenAgents);
std::string queueChipAccessibilityText(int hiddenAgents, int hiddenRequests);

}  // namespace zembrol
