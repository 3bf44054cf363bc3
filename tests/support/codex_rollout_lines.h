/*
 * Builds single JSON lines as strings, without a trailing newline. The helpers each assemble a
 * payload and pass it to line(), which wraps it in the outer object with a fixed timestamp;
 * question() goes through functionCall() first. Calls and their outputs are tied together by the
 * call_id the test passes to both.
 */
#pragma once
// Rollout lines as Codex writes them: timestamp first, then both "type" members, then the rest
// of the payload. For the rollout parser's and observer's tests.

#include <nlohmann/json.hpp>
#include <string>

namespace zembrol::testing::rollout {

inline std::string line(const std::string& type, const nlohmann::json& payload) {
  // nlohmann keeps members in name order, so the text is built by hand to keep Codex's order.
  std::string text =
      R"({"timestamp":"2026-12-16T10:00:00.000Z","type":)" + nlohmann::json(type).dump();
  std::string rest = payload.dump();
  const nlohmann::json kind = payload.contains("type") ? payload["type"] : nlohmann::json();
  std::string head = "{";
  // With a type, {"a":1,"type":"t"} becomes head {"type":"t", and rest "a":1}. A payload holding
  // only a type leaves "{}", so no comma is added. Without a type, the payload keeps its name
  // order.
  if (!kind.is_null()) {
    nlohmann::json others = payload;
    others.erase("type");
    head += R"("type":)" + kind.dump();
    rest = others.dump();
    if (rest != "{}") head += ",";
    rest = rest.substr(1);
  } else {
    rest = rest.substr(1);
  }
  // The payload's own closing brace is already in rest; the last one closes the line.
  return text + R"(,"payload":)" + head + rest + "}";
}

inline std::string sessionMeta(const std::string& id, const std::string& cwd) {
  return line("session_meta", {{"id", id}, {"cwd", cwd}, {"originator", "codex_exec"}});
}
inline std::string event(const std::string& kind,
                         nlohmann::json fields = nlohmann::json::object()) {
  // Overwrites any "type" the caller put in fields.
  fields["type"] = kind;
  return line("event_msg", fields);
}
// The arguments travel as a string holding JSON text, not as a nested object, so dump() escapes
// their quotes.
inline std::string functionCall(const std::string& name, const std::string& callID,
                                const std::string& arguments) {
  return line(
      "response_item",
      {{"type", "function_call"}, {"name", name}, {"arguments", arguments}, {"call_id", callID}});
}
inline std::string customExec(const std::string& callID, const std::string& input) {
  return line("response_item", {{"type", "custom_tool_call"},
                                {"status", "completed"},
                                {"call_id", callID},
                                {"name", "exec"},
                                {"input", input}});
}
// The default kind answers functionCall(); pass another for a customExec() call.
inline std::string output(const std::string& callID,
                          const std::string& kind = "function_call_output") {
  return line("response_item", {{"type", kind}, {"call_id", callID}, {"output", "done"}});
}
inline std::string question(const std::string& callID, bool isAsync,
                            const std::string& header = "Pick",
                            const std::string& text = "Which one?") {
  // One question with two options in different shapes: a plain string and an object with a label.
  const nlohmann::json arguments = {
      {"questions",
       {{{"header", header}, {"question", text}, {"options", {"Yes", {{"label", "No"}}}}}}}};
  return functionCall(isAsync ? "request_user_input_async" : "request_user_input", callID,
                      arguments.dump());
}
// Only the role "user" gives input_text; other roles give output_text.
inline std::string message(const std::string& role, const std::string& text) {
  return line(
      "response_item",
      {{"type", "message"},
       {"role", role},
       {"content", {{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}}}}});
}
// The summary is an array with one text object.
inline std::string reasoning(const std::string& text) {
  return line("response_item",
              {{"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", text}}}}});
}

}  // namespace zembrol::testing::rollout
