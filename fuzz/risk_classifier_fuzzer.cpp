// The risk classifier on arbitrary command, path and question texts (any bytes, any length).
//
// Input: the whole input is one text; NUL bytes also split it into a command, a path, a
// project root and a question, in that order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "model/agent_models.h"
#include "model/risk_classifier.h"

namespace {

using namespace zembrol;

// The result holds at least one part, since empty pieces are kept: "a", NUL, NUL, "b" gives "a",
// "" and "b". The parts are views into the caller's buffer, not copies.
std::vector<std::string_view> splitAtNul(std::string_view input) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t nul = input.find('\0');
    // With no NUL left, `nul` is npos and `substr` takes the whole rest, so the last part is
    // stored before the loop ends.
    parts.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  return parts;
}

void checkCommand(std::string_view command) {
  const RiskClassification first = RiskClassifier::classifyCommand(command);
  FUZZ_CHECK(RiskClassifier::classifyCommand(command) == first);  // stateless
  const bool readOnly = RiskClassifier::isReadOnlyCommand(command);
  // The search ignores quoting, so even `echo 'a>b'` must not count as read-only.
  if (command.find("$(") != std::string_view::npos || command.find('`') != std::string_view::npos ||
      command.find('>') != std::string_view::npos) {
    FUZZ_CHECK(!readOnly);
  }
  (void)RiskClassifier::isSafeSegment(command);
  // This holds one way only: a text may start with "/" and still not be taken for a path.
  if (RiskClassifier::looksLikePath(command)) {
    FUZZ_CHECK(command.starts_with("/") || command.starts_with("~/") || command.starts_with("./"));
    FUZZ_CHECK(command.find(' ') == std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> parts = splitAtNul(input);
  // A missing part falls back to the whole input, so "ls", NUL, "/etc" gives that command and
  // path, with all seven bytes as the question.
  const auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : input; };
  const std::string_view command = part(0);
  const std::string_view path = part(1);
  // A missing root stays empty instead.
  const std::string_view root = parts.size() > 2 ? parts[2] : std::string_view();
  const std::string_view question = part(3);

  checkCommand(input);
  // The command is a prefix of the input, so equal sizes mean there was no NUL and the same text
  // was just checked.
  if (command.size() != input.size()) checkCommand(command);
  const RiskClassification pathRisk = RiskClassifier::classifyPath(path, root);
  FUZZ_CHECK(RiskClassifier::classifyPath(path, root) == pathRisk);
  const RiskClassification questionRisk = RiskClassifier::classifyQuestion(question);
  FUZZ_CHECK(RiskClassifier::classifyQuestion(question) == questionRisk);

  // classify() as the store calls it, for every request type.
  NormalizedAgentRequest request;
  request.summary = std::string(command);
  request.scope = std::string(root);
  // A type added to the enum is tried only once it is listed here.
  for (const auto type :
       {AgentRequestType::bashCommand, AgentRequestType::fileWrite,
        AgentRequestType::filesystemPermission, AgentRequestType::networkAccess,
        AgentRequestType::mcpTool, AgentRequestType::planApproval, AgentRequestType::singleChoice,
        AgentRequestType::multipleChoice, AgentRequestType::freeText, AgentRequestType::unknown}) {
    request.requestType = type;
    (void)RiskClassifier::classify(request);
  }
  return 0;
}
