#pragma once
// The blocks of the approval card that show the request, the width of the card's content: the
// risk row, the summary (a question's text, or the command in its box) and the expanded
// details (what a file write will write, the scope and details lines). Main thread.

#include "model/agent_models.h"

class QWidget;

namespace zembrol {

// The warning sign and the reasons a request is risky.
QWidget* cardRiskRow(const NormalizedAgentRequest& request, bool increaseContrast, QWidget* parent);
// A few lines collapsed, all of it (a command up to a height, then scrolling) expanded; a long
// command collapsed says how long it is.
QWidget* cardSummaryBlock(const NormalizedAgentRequest& request, bool expanded,
                          bool increaseContrast, QWidget* parent);
// Null when there is nothing more to show.
QWidget* cardDetailsBlock(const NormalizedAgentRequest& request, bool increaseContrast,
                          QWidget* parent);

}  // namespace zembrol
