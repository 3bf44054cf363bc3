#pragma once
// The desktop's side of the diagnostics report: the clipboard and a save dialog.

#include "hud/diagnostics_service.h"

namespace zembrol {

class QtReportClipboard final : public ReportClipboard {
 public:
  void setText(const std::string& text) override;
};

// A modal file dialog limited to JSON files.
class QtSaveFileChooser final : public SaveFileChooser {
 public:
  std::optional<std::string> chooseSaveFile(const std::string& proposedName) override;
};

}  // namespace zembrol
