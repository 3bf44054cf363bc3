#pragma once
// ZembrolHookHelper: relays one hook payload from standard input to the application's broker
// and prints the decision for the agent. It never stands in the agent's way: every failure
// ends the run silently with exit status 0. Free of Qt; it starts on every hook.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "integration/hook_protocol.h"

namespace zembrol::hookhelper {

struct HelperArguments {
  std::optional<std::string> provider;  // the argument after the first --provider, verbatim
  bool statusLine = false;              // --statusline anywhere
};

// Scans every argument, the program path included.
HelperArguments parseArguments(int argc, const char* const* argv);

// The hook payload read from standard input: a JSON object no larger than the envelope limit
// and nested no deeper than the broker accepts inside an envelope; nothing for anything else.
std::optional<nlohmann::json> parsePayload(std::string_view input);

// Adds "zembrol_provider", "zembrol_pid" and, in status-line mode, "hook_event_name", each
// replacing a key of the same name. Returns the envelope's kind: "request" only for a
// "PermissionRequest" hook event outside status-line mode.
std::string addHelperKeys(nlohmann::json& payload, const HelperArguments& arguments, long pid);

// The compact envelope text, or nothing when it would exceed the envelope limit. A "request"
// asks for the broker's acknowledgement.
std::optional<std::string> buildEnvelope(const nlohmann::json& payload, std::string_view kind,
                                         std::string_view nonce);

// What to print for the broker's reply: the payload of a "decision" whose payload is an object
// or array, as compact JSON plus a line feed. Nothing for anything else, or for a reply nested
// deeper than hookprotocol::kMaxReplyNestingDepth.
std::optional<std::string> outputForReply(std::string_view reply);

// True when `line` (without its line feed) is the broker's acknowledgement of a request: a
// "receipt" whose payload has "pending": true.
bool isAcknowledgement(std::string_view line);

// Why a run ended; for the code's own clarity and for tests, since the helper reports nothing.
enum class HelperExit {
  ok,
  noInput,
  inputTooLarge,
  inputNotObject,
  noSocketPath,
  socketFailed,
  pathTooLong,
  noApplication,
  foreignServer,
  envelopeTooLarge,
  sendFailed,
  statusLineSent,
  notAcknowledged,  // the application took no envelope, or did not answer it, in time
  noReply,
  replyTooLarge,
  replyNotDecision,
  outputFailed,  // the decision could not be written: the agent no longer reads our output
};

std::string_view describe(HelperExit exit);

// The program's exit status for a run that ended with `exit`. Every failure is one the agent
// must not see (it then asks in its own prompt), so each of them is 0 like success.
int exitStatus(HelperExit exit);

// One whole run on the given descriptors (standard input and output in the program). Safe to
// call with SIGPIPE at its default action: an output whose reader has gone ends the run with
// outputFailed, and the calling thread's signal mask and pending signals are as they were.
// From the moment it connects, the application has `acknowledgementDeadline` to take the
// envelope and answer it (a request: acknowledge it); past that the run ends notAcknowledged.
HelperExit runHookHelper(
    int argc, const char* const* argv, int inputFd, int outputFd,
    std::chrono::milliseconds acknowledgementDeadline = hookprotocol::kAcknowledgementDeadline);

}  // namespace zembrol::hookhelper
