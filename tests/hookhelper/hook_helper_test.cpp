#include "hookhelper/hook_helper.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "integration/broker_envelope.h"
#include "integration/claude_hook_adapter.h"
#include "integration/hook_protocol.h"
#include "integration/question_group.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zembrol::hookhelper {
namespace {

HelperArguments parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "ZembrolHookHelper");
  return parseArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(HookHelperArgumentsTest, ProviderAndStatusLine) {
  EXPECT_EQ(parse({"--provider", "claude"}).provider, "claude");
  EXPECT_FALSE(parse({"--provider", "claude"}).statusLine);
  EXPECT_EQ(parse({"--provider"}).provider, std::nullopt) << "trailing --provider adds nothing";
  EXPECT_EQ(parse({"x", "--provider", "a", "--provider", "b"}).provider, "a");
  EXPECT_EQ(parse({"--provider", "--provider", "b"}).provider, "--provider");

  const HelperArguments optionAsName = parse({"--provider", "--statusline"});
  EXPECT_EQ(optionAsName.provider, "--statusline");
  EXPECT_TRUE(optionAsName.statusLine) << "the flag counts wherever it stands";
  EXPECT_TRUE(parse({"--statusline", "--provider", "claude"}).statusLine);
  EXPECT_FALSE(parse({"--StatusLine", "--status-line", "-statusline"}).statusLine);
  EXPECT_FALSE(parse({"--unknown", "value"}).provider);
}

TEST(HookHelperArgumentsTest, ProgramPathIsScannedToo) {
  const char* argv[] = {"--provider", "named-by-argv0"};
  EXPECT_EQ(parseArguments(2, argv).provider, "named-by-argv0");
}

TEST(HookHelperPayloadTest, AddedKeysReplaceTheInputsAndPickTheKind) {
  nlohmann::json payload = {{"hook_event_name", "PermissionRequest"},
                            {"zembrol_pid", "spoofed"},
                            {"zembrol_provider", "spoofed"},
                            {"tool_name", "Bash"}};
  EXPECT_EQ(addHelperKeys(payload, {.provider = "codex", .statusLine = false}, 4242), "request");
  EXPECT_EQ(payload["zembrol_pid"], 4242);
  EXPECT_TRUE(payload["zembrol_pid"].is_number_integer());
  EXPECT_EQ(payload["zembrol_provider"], "codex");
  EXPECT_EQ(payload["tool_name"], "Bash");

  nlohmann::json statusLine = {{"hook_event_name", "PermissionRequest"}};
  EXPECT_EQ(addHelperKeys(statusLine, {.provider = std::nullopt, .statusLine = true}, 1), "event");
  EXPECT_EQ(statusLine["hook_event_name"], "StatusLine");
  EXPECT_FALSE(statusLine.contains("zembrol_provider"));

  for (const char* text : {R"({"hook_event_name":"permissionrequest"})", R"({"hook_event_name":1})",
                           R"({"hook_event_name":["PermissionRequest"]})", "{}"}) {
    nlohmann::json other = nlohmann::json::parse(text);
    EXPECT_EQ(addHelperKeys(other, {}, 1), "event") << text;
  }
}

TEST(HookHelperPayloadTest, EnvelopeIsCompactAndBounded) {
  const auto envelope = buildEnvelope({{"a", 1}}, "event", "NONCE");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(*envelope, R"({"kind":"event","nonce":"NONCE","payload":{"a":1},"version":1})");

  // Within the input limit, but the added members push the envelope past its own limit.
  const std::string big(hookprotocol::kMaxEnvelopeBytes - 10, 'x');
  EXPECT_FALSE(buildEnvelope({{"p", big}}, "event", "NONCE"));
}

std::string fixtureText(const std::string& name) {
  std::ifstream file(std::string(ZEMBROL_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Found by fuzzing: a payload nested exactly as deep as the JSON limit was sent, and the broker
// refused its envelope (one level deeper) without a word.
TEST(HookHelperPayloadTest, OnlyPayloadsWhoseEnvelopeTheBrokerAcceptsAreSent) {
  const std::string atTheLimit = fixtureText("hook_payload_nested_512_deep.json");
  ASSERT_FALSE(jsonNestingWithin(atTheLimit, kMaxJsonNestingDepth - 1));
  ASSERT_TRUE(jsonNestingWithin(atTheLimit, kMaxJsonNestingDepth));
  EXPECT_FALSE(parsePayload(atTheLimit));

  std::string oneLess = atTheLimit;
  oneLess.erase(oneLess.find('['), 1);
  oneLess.erase(oneLess.rfind(']'), 1);
  auto payload = parsePayload(oneLess);
  ASSERT_TRUE(payload);
  const std::string kind = addHelperKeys(*payload, {.provider = "claude"}, 7);
  const auto envelope = buildEnvelope(*payload, kind, "NONCE");
  ASSERT_TRUE(envelope);
  const auto decoded = BrokerEnvelope::decode(*envelope);
  ASSERT_TRUE(decoded) << "the broker accepts every envelope the helper sends";
  EXPECT_EQ(decoded->payload, payload->get<JSONValue>());
}

// Found by fuzzing: an answer puts the request's questions two levels deeper, so the answer
// to the deepest question group the broker accepts was refused by the helper, and the agent
// asked again in its own interface.
TEST(HookHelperReplyTest, PrintsTheAnswerToTheDeepestQuestionsTheBrokerAccepts) {
  const auto request = BrokerEnvelope::decode(
      R"({"version":1,"kind":"request","nonce":"n","payload":)" +
      fixtureText("claude_ask_user_questions_nested_deep.json") + "}");
  ASSERT_TRUE(request);
  const auto group = ClaudeHookAdapter::questionGroup(request->payload, Date());
  ASSERT_TRUE(group);
  const JSONValue answer = ClaudeHookAdapter::questionGroupOutput(
      group->questions, {{"Q1", "a"}, {"Q2", "b"}});
  const std::string reply =
      BrokerEnvelope{1, BrokerEnvelope::Kind::decision, "n", answer}.encode();
  EXPECT_EQ(outputForReply(reply), answer.dump() + "\n");
  // Still refused: anything deeper than that headroom.
  const std::string tooDeep = R"({"kind":"decision","payload":)" +
                              std::string(hookprotocol::kMaxReplyNestingDepth, '[') +
                              std::string(hookprotocol::kMaxReplyNestingDepth, ']') + "}";
  EXPECT_EQ(outputForReply(tooDeep), std::nullopt);
}

// Found by fuzzing (the broker's decoder had the same fault): text after a NUL byte was
// ignored, so a payload or reply with a NUL-separated tail passed as the part before it.
TEST(HookHelperPayloadTest, TextAfterANulByteIsNotIgnored) {
  using namespace std::string_literals;
  EXPECT_TRUE(parsePayload(R"({"hook_event_name":"Stop"})"));
  EXPECT_FALSE(parsePayload("{\"hook_event_name\":\"Stop\"}\0{\"x\":1}"s));
  EXPECT_FALSE(parsePayload("{}\0"s));
  EXPECT_FALSE(outputForReply("{\"kind\":\"decision\",\"payload\":{}}\0junk"s));
}

TEST(HookHelperReplyTest, PrintsOnlyDecisionsWithAnObjectOrArrayPayload) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"version":1,"kind":"decision","nonce":"n","payload":{"b":2, "a":[1, 2]}})",
       "{\"a\":[1,2],\"b\":2}\n"},
      {R"({"kind":"decision","payload":[]})", "[]\n"},
      {R"({"kind":"decision","payload":"allow"})", std::nullopt},
      {R"({"kind":"decision","payload":null})", std::nullopt},
      {R"({"kind":"decision"})", std::nullopt},
      {R"({"kind":"Decision","payload":{}})", std::nullopt},
      {R"({"kind":"receipt","payload":{"accepted":true}})", std::nullopt},
      {R"({"kind":"receipt","payload":{"fallback":true}})", std::nullopt},
      {R"([{"kind":"decision","payload":{}}])", std::nullopt},
      {"not json", std::nullopt},
      {std::string(600, '[') + std::string(600, ']'), std::nullopt},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(outputForReply(reply), expected) << reply;
}

TEST(HookHelperNonceTest, IsAnUpperCaseVersion4Uuid) {
  const auto a = randomUuid();
  const auto b = randomUuid();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  for (std::size_t i = 0; i < a->size(); ++i) {
    const char c = (*a)[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *a;
    }
  }
  EXPECT_EQ((*a)[14], '4');
}

// With no application listening, every input ends the same way: silence and status 0.
TEST(HookHelperProgramTest, WithoutTheApplicationItIsSilentAndSucceeds) {
  testing::TempDir home;
  const std::string permission = R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})";
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"permission request", permission},
      {"empty input", ""},
      {"not JSON", "hello"},
      {"top-level array", "[1,2]"},
      {"bare string", R"("PermissionRequest")"},
      {"too deep", std::string(100000, '[')},
      {"1,048,577 bytes", std::string(hookprotocol::kMaxEnvelopeBytes + 1, ' ')},
  };
  for (const auto& [name, input] : inputs) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--provider", "claude"}, std::vector<std::string>{"--statusline"}}) {
      const auto result = testing::runProcess(ZEMBROL_HOOK_HELPER, arguments, input,
                                              {{"XDG_DATA_HOME", home.str()}});
      EXPECT_TRUE(result.exited) << name;
      EXPECT_EQ(result.exitStatus, 0) << name;
      EXPECT_EQ(result.out, "") << name;
      EXPECT_EQ(result.err, "") << name;
    }
  }
}

TEST(HookHelperProgramTest, SocketPathTooLongOrStaleIsSilent) {
  testing::TempDir home;
  const std::string longBase = home.str() + "/" + std::string(100, 'd');
  std::filesystem::create_directories(longBase);
  std::filesystem::create_directories(home.path() / "dev.zembrol.Zembrol/run");
  std::ofstream(home.path() / "dev.zembrol.Zembrol/run/zembrol.sock") << "not a socket";
  for (const std::string& base : {longBase, home.str()}) {
    const auto result = testing::runProcess(
        ZEMBROL_HOOK_HELPER, {}, R"({"hook_event_name":"PermissionRequest"})", {{"XDG_DATA_HOME", base}});
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << base;
    EXPECT_EQ(result.out + result.err, "");
  }
}

TEST(HookHelperProgramTest, LinksNoQt) {
  const auto result = testing::runProcess("/usr/bin/ldd", {ZEMBROL_HOOK_HELPER}, "");
  ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  EXPECT_EQ(result.out.find("libQt"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace zembrol::hookhelper
