/*
 * Puts report text on the clipboard and asks the user for the path to save a report under; writing
 * the file is left to the caller.
 */
#include "hud/qt_report_targets.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>

namespace zembrol {

void QtReportClipboard::setText(const std::string& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
  }
}

std::optional<std::string> QtSaveFileChooser::chooseSaveFile(const std::string& proposedName) {
  const QString path = QFileDialog::getSaveFileName(
      nullptr, QObject::tr("Export Diagnostics"),
      QDir::home().filePath(QString::fromStdString(proposedName)), QObject::tr("JSON (*.json)"));
  // Qt returns an empty path when the dialog is cancelled.
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

}  // namespace zembrol
