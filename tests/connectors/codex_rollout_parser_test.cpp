/*
 * Feeds the parser one JSON line at a time and checks both what comes back and what stays behind:
 * the signals, the session id, the project and the sets pending and asyncQuestions. Order matters
 * within a test, since a question or permission call has to be parsed before an output, a user
 * message or a turn end can resolve it. Helpers build the ordinary lines, and raw strings are used
 * where the exact spelling counts. The later tests hold mayMatter to one rule: when it says false,
 * parsing the line must give no signals and leave the parser equal to its earlier copy. The reason
 * scanner is checked against a regular expression rather than against written results.
 */
#include "connectors/codex_rollout_parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/regex.h"
#include "model/text.h"
#include "support/codex_rollout_lines.h"

namespace zembrol {
namespace {

namespace rollout = testing::rollout;
using Signals = std::vector<CodexRolloutSignal>;
using json = nlohmann::json;

CodexRolloutSignal resolved(const std::string& id) { return {CodexRolloutSignal::Resolved{id}}; }
CodexRolloutSignal ended(const std::string& session) {
  return {CodexRolloutSignal::TurnEnded{session}};
}

// Returns a reference into the given vector, or to a static empty value when the check fails.
// Callers that pass the temporary from parse must copy the result in the same statement, as the
// tests here do; a reference kept longer would dangle.
const CodexRolloutSignal::Pending& onlyPending(const Signals& signals) {
  static const CodexRolloutSignal::Pending none;
  EXPECT_EQ(signals.size(), 1u);
  // EXPECT_EQ only records the failure and goes on, so this return is what keeps front() from
  // being called on an empty vector.
  if (signals.size() != 1) return none;
  const auto* pending = std::get_if<CodexRolloutSignal::Pending>(&signals.front().value);
  EXPECT_NE(pending, nullptr);
  return pending ? *pending : none;
}

// Gives the text {"questions":[question]}. The inner braces build a one-element array because
// question is an object; a two-element array starting with a string would be read by the JSON
// library as a key and value instead. The result is dumped because call arguments travel as text
// inside the line, not as nested JSON.
std::string questionArguments(const json& question) {
  return json{{"questions", {question}}}.dump();
}

TEST(CodexRolloutParserTest, SessionMetaSetsTheIdAndTheProjectFromANonEmptyFolder) {
  CodexRolloutParser parser;
  // An empty folder still sets the session id but leaves the project at its default, "Codex".
  EXPECT_TRUE(parser.parse(rollout::sessionMeta("s-1", "")).empty());
  EXPECT_EQ(parser.sessionID, "s-1");
  EXPECT_EQ(parser.project, "Codex");
  const Signals signals = parser.parse(rollout::question("c1", false));
  // The pending signal carries the session and project itself, so a receiver needs no access to
  // the parser's state.
  EXPECT_EQ(onlyPending(signals).sessionID, "s-1");
  EXPECT_EQ(onlyPending(signals).project, "Codex");

  // The project is the last component of the folder, so /Users/a/work/app gives "app". A trailing
  // slash does not make it empty: /home/b/other/ gives "other". A later meta line replaces both
  // values.
  parser.parse(rollout::sessionMeta("s-2", "/Users/a/work/app"));
  EXPECT_EQ(parser.project, "app");
  parser.parse(rollout::sessionMeta("s-3", "/home/b/other/"));
  EXPECT_EQ(parser.project, "other");
  EXPECT_EQ(parser.sessionID, "s-3");
}

TEST(CodexRolloutParserTest, QuestionsReadTheirFirstEntry) {
  const std::string header70(70, 'h');
  // The options mix the accepted forms, a plain string and an object with a label, with a number
  // that has to be dropped: "Yes", {"label":"No"} and 3 become "Yes" and "No".
  const json choice = {
      {"header", header70}, {"question", "0123456789"}, {"options", {"Yes", {{"label", "No"}}, 3}}};
  CodexRolloutParser parser;

  const CodexRolloutSignal::Pending sync = onlyPending(
      parser.parse(rollout::functionCall("request_user_input", "q1", questionArguments(choice))));
  EXPECT_EQ(sync.callID, "q1");
  // Titles are cut at 60 characters and the ellipsis is added after them, so 70 letters become 60
  // plus the mark.
  EXPECT_EQ(sync.title, std::string(60, 'h') + "\u2026");
  EXPECT_EQ(sync.summary, "0123456789");
  EXPECT_EQ(sync.type, AgentRequestType::singleChoice);
  // A synchronous question is still typed as a choice when it has options, but the options
  // themselves are handed on only for asynchronous ones.
  EXPECT_TRUE(sync.options.empty());
  EXPECT_FALSE(sync.isAsync);

  const CodexRolloutSignal::Pending async = onlyPending(parser.parse(
      rollout::functionCall("request_user_input_async", "q2", questionArguments(choice))));
  EXPECT_EQ(async.options, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_TRUE(async.isAsync);
  // An asynchronous question sits in both sets: pending holds what waits, and asyncQuestions marks
  // which of those an output must not resolve.
  EXPECT_EQ(parser.pending, (std::set<std::string>{"q1", "q2"}));
  EXPECT_EQ(parser.asyncQuestions, (std::set<std::string>{"q2"}));

  // Without options the question is free text, without a header the title falls back to
  // "Question", and without a question member the entry's title serves as the summary.
  const CodexRolloutSignal::Pending free = onlyPending(parser.parse(rollout::functionCall(
      "request_user_input", "q3", questionArguments({{"title", "Name it"}}))));
  EXPECT_EQ(free.type, AgentRequestType::freeText);
  EXPECT_EQ(free.title, "Question");
  EXPECT_EQ(free.summary, "Name it");

  // Unusable options still make a choice; the async list keeps only labels, each cut to 200.
  const CodexRolloutSignal::Pending odd = onlyPending(parser.parse(rollout::functionCall(
      "request_user_input_async", "q4",
      questionArguments({{"question", "?"}, {"options", {1, std::string(201, 'o')}}}))));
  EXPECT_EQ(odd.type, AgentRequestType::singleChoice);
  EXPECT_EQ(odd.options, (std::vector<std::string>{std::string(200, 'o') + "\u2026"}));
}

// Malformed arguments must leave no trace in pending, or a later output with the same id would
// resolve a request that was never announced.
TEST(CodexRolloutParserTest, ArgumentsWithoutAQuestionAreNotTracked) {
  // The third text has a usable first entry, yet the string after it makes the whole list
  // unusable. The last one is valid JSON but an array where an object is needed.
  const std::vector<std::string> arguments{R"({"questions":[]})",
                                           R"({"questions":"ask"})",
                                           R"({"questions":[{"question":"a"},"b"]})",
                                           R"({})",
                                           "not json",
                                           R"([{"question":"a"}])"};
  for (const std::string& text : arguments) {
    SCOPED_TRACE(text);
    CodexRolloutParser parser;
    EXPECT_TRUE(parser.parse(rollout::functionCall("request_user_input", "q", text)).empty());
    EXPECT_TRUE(parser.pending.empty());
    EXPECT_TRUE(parser.parse(rollout::output("q")).empty());
  }
}

// An output resolves a call by taking its id out of pending, which is why a second output for c1
// gives nothing.
TEST(CodexRolloutParserTest, OutputsResolveTrackedSynchronousCallsOnce) {
  CodexRolloutParser parser;
  parser.parse(rollout::question("c1", false));
  parser.parse(rollout::question("a1", true));
  parser.parse(rollout::functionCall("request_permissions", "p1", "{}"));
  EXPECT_EQ(parser.parse(rollout::output("c1")), Signals{resolved("c1")});
  EXPECT_TRUE(parser.parse(rollout::output("c1")).empty());
  // The output of an asynchronous question is not its answer, so a1 stays pending until a user
  // message comes.
  EXPECT_TRUE(parser.parse(rollout::output("a1")).empty());
  EXPECT_TRUE(parser.pending.count("a1"));
  // The call p1 was announced as a function call and ends with a custom tool output: the two are
  // matched by call id, not by kind.
  EXPECT_EQ(parser.parse(rollout::output("p1", "custom_tool_call_output")),
            Signals{resolved("p1")});
  EXPECT_TRUE(parser.parse(rollout::output("never-announced")).empty());
}

// One user message answers every asynchronous question that waits and leaves synchronous ones
// alone, as those end through their outputs. With nothing waiting, a message gives no signals.
TEST(CodexRolloutParserTest, UserMessagesAnswerAsynchronousQuestionsInOrder) {
  CodexRolloutParser parser;
  EXPECT_TRUE(parser.parse(rollout::event("user_message", {{"message", "hi"}})).empty());
  parser.parse(rollout::question("b", true));
  parser.parse(rollout::question("a", true));
  parser.parse(rollout::question("s", false));
  // The signals follow the order of the ids, not of the asking: b was asked before a, yet a is
  // resolved first.
  EXPECT_EQ(parser.parse(rollout::event("user_message", {{"message", "yes"}})),
            (Signals{resolved("a"), resolved("b")}));
  EXPECT_EQ(parser.pending, (std::set<std::string>{"s"}));
  EXPECT_TRUE(parser.asyncQuestions.empty());
}

TEST(CodexRolloutParserTest, TurnEndsResolveWhatTheTurnLeftOpen) {
  struct Case {
    const char* name;
    json fields;
    bool ends;
  };
  // An error ends the turn only when will_retry is the boolean false. A missing key or the string
  // "false" leaves the turn open, as does true.
  const std::vector<Case> cases{
      {"task_complete", {{"type", "task_complete"}}, true},
      {"turn_aborted", {{"type", "turn_aborted"}, {"reason", "interrupted"}}, true},
      {"error, no retry", {{"type", "error"}, {"will_retry", false}}, true},
      {"error, retry", {{"type", "error"}, {"will_retry", true}}, false},
      {"error, no key", {{"type", "error"}, {"message", "x"}}, false},
      {"error, not a bool", {{"type", "error"}, {"will_retry", "false"}}, false},
      {"other event", {{"type", "agent_message"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexRolloutParser parser;
    parser.parse(rollout::sessionMeta("s", "/w/p"));
    parser.parse(rollout::functionCall("request_permissions", "c2", "{}"));
    parser.parse(rollout::customExec("c1", "request_permissions()"));
    parser.parse(rollout::question("q", true));
    const Signals signals = parser.parse(rollout::line("event_msg", c.fields));
    if (c.ends) {
      // The open calls come first, sorted by id although c2 was announced before c1, and TurnEnded
      // comes last, so a receiver has seen them resolved before it hears of the end. The
      // asynchronous question q outlives the turn and stays in both sets.
      EXPECT_EQ(signals, (Signals{resolved("c1"), resolved("c2"), ended("s")}));
      EXPECT_EQ(parser.pending, (std::set<std::string>{"q"}));
      EXPECT_EQ(parser.asyncQuestions, (std::set<std::string>{"q"}));
    } else {
      EXPECT_TRUE(signals.empty());
      EXPECT_EQ(parser.pending.size(), 3u);
    }
  }
  // With no session meta line read yet, the signal carries the placeholder id "codex-observed"
  // rather than an empty one.
  CodexRolloutParser parser;
  EXPECT_EQ(parser.parse(rollout::event("task_started")),
            Signals{{CodexRolloutSignal::TurnStarted{"codex-observed"}}});
}

// The set holds the id once, but the signal is sent on each announcement, so receivers must cope
// with a second pending for the same call.
TEST(CodexRolloutParserTest, ARepeatedAnnouncementGivesANewPending) {
  CodexRolloutParser parser;
  EXPECT_EQ(parser.parse(rollout::question("c", false)).size(), 1u);
  EXPECT_EQ(parser.parse(rollout::question("c", false)).size(), 1u);
  EXPECT_EQ(parser.pending.size(), 1u);
}

TEST(CodexRolloutParserTest, PermissionRequestsTellNetworkAndReason) {
  CodexRolloutParser parser;
  // The reason is found inside script text, not JSON, and its escapes are decoded for display: \"
  // becomes a quote and \n a line break. The word network in capitals is enough to select the
  // network type.
  const CodexRolloutSignal::Pending network = onlyPending(parser.parse(rollout::customExec(
      "e1", R"(await request_permissions({ reason:  "Needs \"NETWORK\"\nto fetch", kind: 1 }))")));
  EXPECT_EQ(network.type, AgentRequestType::networkAccess);
  EXPECT_EQ(network.title, "Permission requested");
  EXPECT_EQ(network.summary, "Network access: Needs \"NETWORK\"\nto fetch");

  // The summary names only the kind of access although the arguments hold a reason. In this JSON
  // form a quote stands between reason and its colon, which the reason pattern does not accept.
  const CodexRolloutSignal::Pending files = onlyPending(parser.parse(rollout::functionCall(
      "request_permissions", "f1", R"({"reason":"write to /etc","paths":["/etc"]})")));
  EXPECT_EQ(files.type, AgentRequestType::filesystemPermission);
  EXPECT_EQ(files.summary, "Filesystem access");

  // No call of request_permissions( in an exec input: not a permission request.
  EXPECT_TRUE(parser.parse(rollout::customExec("e2", "request_permission(x)")).empty());
  // The input alone does not decide: under the tool name shell, the same text that would count in
  // an exec call is ignored.
  EXPECT_TRUE(parser
                  .parse(rollout::line("response_item", {{"type", "custom_tool_call"},
                                                         {"call_id", "e3"},
                                                         {"name", "shell"},
                                                         {"input", "request_permissions()"}}))
                  .empty());
}

// The limit of 300 characters covers the whole summary, prefix included, with the ellipsis added
// beyond it.
TEST(CodexRolloutParserTest, LongSummariesAndReasonsAreCut) {
  struct Case {
    const char* name;
    std::string input;
    std::string summary;
  };
  // The prefix has 19 characters, so a reason of 281 fits exactly, while one of 282 is cut back to
  // 281 and marked with the ellipsis.
  const std::string prefix = "Filesystem access: ";
  const std::string huge(4'000'000, 'r');
  // The closing quote decides whether there is a reason at all: with four million characters
  // before it the reason is found and then cut, and without it the summary is the bare kind, with
  // no colon. A reason whose escapes cannot be decoded is shown as written, backslash included.
  const std::vector<Case> cases{
      {"300 exactly",
       "request_permissions(reason: \"" + std::string(300 - prefix.size(), 'x') + "\")",
       prefix + std::string(300 - prefix.size(), 'x')},
      {"301", "request_permissions(reason: \"" + std::string(301 - prefix.size(), 'x') + "\")",
       prefix + std::string(300 - prefix.size(), 'x') + "\u2026"},
      {"4,000,000-character reason", "request_permissions(reason: \"" + huge + "\")",
       prefix + std::string(300 - prefix.size(), 'r') + "\u2026"},
      {"unterminated reason", "request_permissions(reason: \"" + huge, "Filesystem access"},
      {"an escape that cannot decode", R"(request_permissions(reason: "bad \q escape"))",
       prefix + R"(bad \q escape)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexRolloutParser parser;
    EXPECT_EQ(onlyPending(parser.parse(rollout::customExec("c", c.input))).summary, c.summary);
  }
}

TEST(CodexRolloutParserTest, TheReasonScannerMatchesThePossessivePattern) {
  // The group takes either a plain character or a backslash with the character after it, and the
  // possessive *+ gives nothing back. An escaped quote therefore cannot end the reason, and a text
  // that runs out before a bare quote does not match at that place.
  const Regex pattern(R"re(reason:\s*"((?:[^"\\]|\\.)*+)")re");
  // No expected results are written beside these texts. For the unusual spaces, the escaped line
  // break and the non-ASCII letters, whatever the pattern decides is the rule the scanner has to
  // follow.
  const std::vector<std::string> texts{R"(reason: "a")",
                                       R"(reason:"")",
                                       R"(reason:	 "x\"y" z)",
                                       "reason:\u00a0\u2003\"ws\"",
                                       "reason: \"line\\\nbreak\" reason: \"second\"",
                                       R"(xreason:reason: "nested")",
                                       R"(reason: "unterminated)",
                                       R"(reason: "ends in \)",
                                       "reason:\n\"after newline\"",
                                       R"("reason": "json form")",
                                       "reason: \"\xc3\xa9\\\xc3\xa9\"",
                                       R"(reason: x "late")",
                                       "reason:\u0085\"nel\"",
                                       "reason:\u200b\"zero width\"",
                                       R"(reason: "a" reason: "b")"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::optional<Regex::Match> match = pattern.find(text);
    const std::optional<std::string_view> reason = codexPermissionReason(text);
    // Has to be an ASSERT, since *reason is read below and would be undefined on an empty
    // optional.
    ASSERT_EQ(match.has_value(), reason.has_value());
    if (!match) continue;
    const std::string_view matched =
        std::string_view(text).substr(match->begin, match->end - match->begin);
    // The first quote in the match is the opening one, as only the word, the colon and white space
    // come before it. For reason: "a" the match has 11 characters and open is 8, so one character
    // from position 9 is compared. The scanner returns the raw text, with escapes not yet decoded.
    const std::size_t open = matched.find('"');
    EXPECT_EQ(matched.substr(open + 1, matched.size() - open - 2), *reason);
  }
}

TEST(CodexRolloutParserTest, LinesItDoesNotUnderstandChangeNothing) {
  // The session meta line with numbers for id and cwd must not clear or replace what the parser
  // has. The last line lacks its closing brace, so its readable task_started must not produce a
  // signal.
  const std::vector<std::string> lines{
      "",
      "not json",
      "[1,2]",
      "42",
      R"({"type":"event_msg"})",
      R"({"type":"event_msg","payload":[]})",
      R"({"type":5,"payload":{"type":"task_started"}})",
      R"({"type":"turn_context","payload":{"type":"task_started"}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"request_permissions"}})",
      R"({"type":"response_item","payload":{"type":"function_call","call_id":"c"}})",
      R"({"type":"session_meta","payload":{"id":5,"cwd":7}})",
      "{\"type\":\"event_msg\",\"payload\":{\"type\":\"task_started\"}"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    CodexRolloutParser parser;
    // A waiting question gives the state something to lose; with a fresh parser, a line that
    // wrongly cleared the sets would go unnoticed.
    parser.parse(rollout::question("keep", true));
    const CodexRolloutParser before = parser;
    EXPECT_TRUE(parser.parse(line).empty());
    EXPECT_EQ(parser, before);
  }
}

// A reader that kept the last of repeated members would see task_started in the first three lines
// and report a turn, so this order has to hold wherever a type or payload is read.
TEST(CodexRolloutParserTest, TheFirstOfRepeatedTypeMembersCounts) {
  CodexRolloutParser parser;
  EXPECT_TRUE(
      parser
          .parse(R"({"type":"turn_context","type":"event_msg","payload":{"type":"task_started"}})")
          .empty());
  EXPECT_TRUE(
      parser.parse(R"({"type":"event_msg","payload":{"type":"token_count","type":"task_started"}})")
          .empty());
  EXPECT_TRUE(
      parser
          .parse(
              R"({"type":"event_msg","payload":{"type":"token_count"},"payload":{"type":"task_started"}})")
          .empty());
  // The type inside x belongs to x and must not be taken for the payload's own. The payload may
  // come first, and the later outer type "x" does not override event_msg.
  EXPECT_EQ(
      parser
          .parse(
              R"({"payload":{"x":{"type":"a"},"type":"task_started"},"type":"event_msg","type":"x"})")
          .size(),
      1u);
}

// With a question and an asynchronous one waiting, outputs and user messages may matter, so the
// verdict on these lines rests on their head alone.
TEST(CodexRolloutParserTest, TheHeadTellsWhichLinesCannotMatter) {
  struct Case {
    std::string line;
    bool mayMatter;
  };
  // True is the answer whenever the head leaves a doubt, because a needless parse costs only time
  // while a wrong false loses a signal. The padded line shows this: 600 characters push its type
  // far out, so it counts as true although a plain turn_context is false. An event name inside a
  // message text does not count.
  const std::vector<Case> cases{
      {rollout::message("assistant", "Done"), false},
      {rollout::reasoning("thinking"), false},
      {rollout::line("turn_context", {{"cwd", "/w"}}), false},
      {rollout::event("token_count"), false},
      {rollout::event("agent_message", {{"message", "task_complete"}}), false},
      {rollout::line("response_item", {{"type", "local_shell_call"}}), false},
      {rollout::sessionMeta("s", "/w"), true},
      {rollout::event("task_started"), true},
      {rollout::event("error", {{"will_retry", false}}), true},
      {rollout::question("q2", true), true},
      {rollout::output("q"), true},
      {rollout::event("user_message", {{"message", "hi"}}), true},
      {rollout::customExec("e", "request_permissions({})"), true},
      // Doubts: escaped names, a payload first, a type far out, not an object.
      {R"({"typ\u0065":"event_msg","payload":{"type":"task_started"}})", true},
      {R"({"type":"event_msg","payload":{"ty\u0070e":"task_started"}})", true},
      {R"({"type":"\u0074urn_context","payload":{}})", true},
      {R"({"payload":{"a":[1,{"b":"}"}],"type":"token_count"},"type":"event_msg"})", false},
      {R"({"payload":{"type":"task_complete"},"type":"event_msg"})", true},
      {"{\"pad\":\"" + std::string(600, 'x') + R"(","type":"turn_context","payload":{}})", true},
      {"[]", true},
      {R"({"type":"response_item","payload":"text"})", true},
  };
  CodexRolloutParser waiting;
  waiting.parse(rollout::question("q", false));
  waiting.parse(rollout::question("a", true));
  ASSERT_EQ(waiting.pending.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(waiting.mayMatter(c.line), c.mayMatter);
    if (!c.mayMatter) {
      // A false verdict is proved by parsing the line anyway, on a copy so that the waiting
      // questions are still there for the next case. A true one promises nothing and is not
      // checked further.
      CodexRolloutParser parser = waiting;
      EXPECT_TRUE(parser.parse(c.line).empty());
      EXPECT_EQ(parser, waiting);
    }
  }
}

// The parser's own verdict narrows the head's by what waits and by the names in tool calls;
// every line keeps its signals and its effect, whether it is skipped or parsed.
TEST(CodexRolloutParserTest, WhatWaitsAndTheCallNamesTellWhichLinesCannotMatter) {
  enum class Waiting { nothing, question, asyncQuestion };
  // Here signals is what a full parse gives, apart from the verdict. A case may say true with 0
  // signals, but false with more than 0 would mean a lost signal.
  struct Case {
    Waiting waiting;
    std::string line;
    bool mayMatter;
    std::size_t signals;
  };
  const std::string permissionArguments = R"({"reason":"network"})";
  // Several lines appear twice, once with nothing waiting and once with q waiting, so that only
  // the parser's state can change the verdict. The output for "other" is true with 0 signals:
  // something waits, and that its id differs is found only by parsing.
  const std::vector<Case> cases{
      // Outputs resolve only calls that wait, never an asynchronous question.
      {Waiting::nothing, rollout::output("q"), false, 0},
      {Waiting::question, rollout::output("q"), true, 1},
      {Waiting::question, rollout::output("other", "custom_tool_call_output"), true, 0},
      {Waiting::asyncQuestion, rollout::output("q"), false, 0},
      // A user message answers only asynchronous questions.
      {Waiting::nothing, rollout::event("user_message", {{"message", "hi"}}), false, 0},
      {Waiting::question, rollout::event("user_message", {{"message", "hi"}}), false, 0},
      {Waiting::asyncQuestion, rollout::event("user_message", {{"message", "hi"}}), true, 1},
      {Waiting::nothing, rollout::event("task_complete"), true, 1},
      // Tool calls by the names they hold.
      {Waiting::nothing, rollout::functionCall("shell", "c", R"({"command":["ls"]})"), false, 0},
      {Waiting::nothing, rollout::customExec("e", "console.log(1)"), false, 0},
      {Waiting::nothing, rollout::question("q2", false), true, 1},
      {Waiting::nothing, rollout::question("q2", true), true, 1},
      {Waiting::nothing, rollout::functionCall("request_permissions", "p", permissionArguments),
       true, 1},
      {Waiting::nothing, rollout::customExec("e", "await request_permissions({reason: \"x\"})"),
       true, 1},
      // A name in another member is a doubt: parsed, and nothing comes of it.
      {Waiting::nothing,
       rollout::functionCall("shell", "c", R"({"command":["grep","request_user_input","src"]})"),
       true, 0},
      {Waiting::nothing,
       rollout::functionCall("shell", "c", R"({"command":["echo","\"request_permissions\""]})"),
       true, 0},
      // Names spelt with escapes.
      {Waiting::nothing,
       R"({"type":"response_item","payload":{"type":"function_call","name":"request\u005fpermissions","arguments":"{}","call_id":"p"}})",
       true, 1},
      {Waiting::nothing,
       R"j({"type":"response_item","payload":{"type":"custom_tool_call","call_id":"e","name":"exec","input":"request_permission\u0073({})"}})j",
       true, 1},
      {Waiting::nothing,
       R"({"type":"response_item","payload":{"type":"function_call","name":"\"request_user_input\"","arguments":"{}","call_id":"p"}})",
       true, 0},
      // White space, the type key inside strings, the payload before the type.
      {Waiting::nothing,
       " { \"type\" : \"response_item\" ,\t\"payload\" : { \"type\" : \"function_call_output\" , "
       "\"call_id\" : \"q\" } } ",
       false, 0},
      {Waiting::question,
       " { \"type\" : \"response_item\" ,\t\"payload\" : { \"type\" : \"function_call_output\" , "
       "\"call_id\" : \"q\" } } ",
       true, 1},
      {Waiting::nothing,
       R"({"timestamp":"\"type\":\"event_msg\"","type":"response_item","payload":{"type":"function_call_output","call_id":"q","output":"\"type\":\"task_complete\""}})",
       false, 0},
      {Waiting::question,
       R"({"timestamp":"\"type\":\"event_msg\"","type":"response_item","payload":{"type":"function_call_output","call_id":"q","output":"\"type\":\"task_complete\""}})",
       true, 1},
      {Waiting::nothing,
       R"({"payload":{"type":"function_call_output","call_id":"q"},"type":"response_item"})", false,
       0},
      {Waiting::question,
       R"({"payload":{"type":"function_call_output","call_id":"q"},"type":"response_item"})", true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CodexRolloutParser state;
    // The waiting question has the id q, which is the one the output lines name.
    if (c.waiting != Waiting::nothing)
      state.parse(rollout::question("q", c.waiting == Waiting::asyncQuestion));
    // Two copies start from the same state: one parses the line regardless, the other obeys
    // mayMatter. Equal signals and equal end states show that skipping loses nothing.
    CodexRolloutParser everyLine = state, skipping = state;
    const Signals all = everyLine.parse(c.line);
    EXPECT_EQ(all.size(), c.signals);
    ASSERT_EQ(skipping.mayMatter(c.line), c.mayMatter);
    const Signals skipped = c.mayMatter ? skipping.parse(c.line) : Signals{};
    EXPECT_EQ(skipped, all);
    EXPECT_EQ(skipping, everyLine);
  }
}

}  // namespace
}  // namespace zembrol
