#pragma once
// Programs Zembrol starts for the user (a desktop entry, the URL handler, Zembrol again): on
// their own, detached, with the environment Zembrol was given, not what it set for itself
// (childprocess::setOwnVariable: its display platform, Qt's shared-memory switch).

#include <string>
#include <vector>

namespace zembrol {

// Starts `program` with `arguments` (its own argv, never a shell line) in `workingDirectory`
// (empty: ours); false when it could not be started.
bool startDetachedProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& workingDirectory = {});

}  // namespace zembrol
