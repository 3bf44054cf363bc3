/*
 * Starts a detached program with an environment built from childprocess::givenEnvironment() in
 * place of the one this process has now.
 */
#include "platform/program_start.h"

#include <QProcess>
#include <QProcessEnvironment>

#include "model/child_process.h"

namespace zembrol {

bool startDetachedProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& workingDirectory) {
  QProcessEnvironment environment;
  for (const std::string& entry : childprocess::givenEnvironment()) {
    const auto eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". Entries without a name or
    // without '=' are skipped.
    if (eq == std::string::npos || eq == 0) continue;
    environment.insert(QString::fromStdString(entry.substr(0, eq)),
                       QString::fromStdString(entry.substr(eq + 1)));
  }
  QStringList list;
  for (const std::string& argument : arguments) list.push_back(QString::fromStdString(argument));
  QProcess process;
  process.setProgram(QString::fromStdString(program));
  process.setArguments(list);
  // Replaces the inherited environment as a whole; nothing is merged in.
  process.setProcessEnvironment(environment);
  if (!workingDirectory.empty()) {
    process.setWorkingDirectory(QString::fromStdString(workingDirectory));
  }
  return process.startDetached();
}

}  // namespace zembrol
