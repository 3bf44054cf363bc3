/*
 * Tests the helper that reads a hook payload from its input, wraps it in an envelope, sends it to
 * the application's broker socket and prints the decision that comes back. The first tests call
 * the single steps on strings: arguments, payload, envelope, reply and nonce. The fixture then
 * runs the whole function over pipes against a real broker, whose handler records each envelope
 * and answers as the test has set. Other tests put a bare socket server or a plain file in the
 * broker's place, or start the built program. Throughout, a run that cannot get a decision has to
 * end with status 0 and print nothing.
 */
#include "hookhelper/hook_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "integration/broker_envelope.h"
#include "integration/claude_hook_adapter.h"
#include "integration/envelope_framer.h"
#include "integration/hook_protocol.h"
#include "integration/local_agent_broker.h"
#include "integration/question_group.h"
#include "model/child_process.h"
#include "model/random_id.h"
#include "support/scoped_environment.h"
#include "support/unix_test_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

// POSIX leaves this declaration to the program. It is passed on when the real program is spawned,
// so that the child sees the XDG_DATA_HOME set by the fixture.
extern char** environ;

namespace zembrol::hookhelper {

// GoogleTest finds this by argument-dependent lookup, so it stands in the enum's namespace and not
// in the unnamed one below. Failed comparisons then show the described reason instead of a number.
void PrintTo(HelperExit exit, std::ostream* os) { *os << describe(exit); }

namespace {

using namespace std::chrono_literals;

// Puts a program name in front, as in a real argv, so the tests list only the arguments after it.
HelperArguments parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "ZembrolHookHelper");
  return parseArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(HookHelperArgumentsTest, ProviderAndStatusLine) {
  EXPECT_EQ(parse({"--provider", "claude"}).provider, "claude");
  EXPECT_FALSE(parse({"--provider", "claude"}).statusLine);
  // The option takes the next argument whatever it looks like, and the first option wins. In
  // `--provider --provider b` the second word is therefore the value of the first, and "b" is not
  // looked at as a provider.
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

// The scan starts at index 0, so an option standing in the program's own place counts as well.
TEST(HookHelperArgumentsTest, ProgramPathIsScannedToo) {
  const char* argv[] = {"--provider", "named-by-argv0"};
  EXPECT_EQ(parseArguments(2, argv).provider, "named-by-argv0");
}

TEST(HookHelperPayloadTest, AddedKeysReplaceTheInputsAndPickTheKind) {
  nlohmann::json payload = {{"hook_event_name", "PermissionRequest"},
                            {"zembrol_pid", "spoofed"},
                            {"zembrol_provider", "spoofed"},
                            {"tool_name", "Bash"}};
  // Only the exact string "PermissionRequest" makes a request. The helper's own keys overwrite
  // those of the same name in the input, so a payload cannot choose its pid or provider.
  EXPECT_EQ(addHelperKeys(payload, {.provider = "codex", .statusLine = false}, 4242), "request");
  EXPECT_EQ(payload["zembrol_pid"], 4242);
  EXPECT_TRUE(payload["zembrol_pid"].is_number_integer());
  EXPECT_EQ(payload["zembrol_provider"], "codex");
  EXPECT_EQ(payload["tool_name"], "Bash");

  nlohmann::json statusLine = {{"hook_event_name", "PermissionRequest"}};
  // The status line flag comes before the event name: the name is replaced, so even a payload that
  // says PermissionRequest goes out as an event. Without a provider argument the key is left out,
  // not set to null.
  EXPECT_EQ(addHelperKeys(statusLine, {.provider = std::nullopt, .statusLine = true}, 1), "event");
  EXPECT_EQ(statusLine["hook_event_name"], "StatusLine");
  EXPECT_FALSE(statusLine.contains("zembrol_provider"));

  // Other case, a number, an array and a missing name all count as an event, and none of them may
  // throw.
  for (const char* text : {R"({"hook_event_name":"permissionrequest"})", R"({"hook_event_name":1})",
                           R"({"hook_event_name":["PermissionRequest"]})", "{}"}) {
    nlohmann::json other = nlohmann::json::parse(text);
    EXPECT_EQ(addHelperKeys(other, {}, 1), "event") << text;
  }
}

TEST(HookHelperPayloadTest, EnvelopeIsCompactAndBounded) {
  const auto envelope = buildEnvelope({{"a", 1}}, "event", "NONCE");
  ASSERT_TRUE(envelope);
  // The keys come out in alphabetical order and without spaces, so the text can be compared as a
  // whole. An event has no "acknowledge" member at all.
  EXPECT_EQ(*envelope, R"({"kind":"event","nonce":"NONCE","payload":{"a":1},"version":1})");
  // A request asks to be acknowledged before its decision.
  const auto request = buildEnvelope({{"a", 1}}, "request", "NONCE");
  ASSERT_TRUE(request);
  EXPECT_EQ(
      *request,
      R"({"acknowledge":true,"kind":"request","nonce":"NONCE","payload":{"a":1},"version":1})");
  const auto decoded = BrokerEnvelope::decode(*request);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->acknowledge);

  // Within the input limit, but the added members push the envelope past its own limit.
  const std::string big(hookprotocol::kMaxEnvelopeBytes - 10, 'x');
  // The payload {"p":"..."} adds 8 characters to the string, so it has kMaxEnvelopeBytes - 2 bytes
  // and would fit alone; kind, nonce and version take it over the limit.
  EXPECT_FALSE(buildEnvelope({{"p", big}}, "event", "NONCE"));
}

// A missing fixture fails the test with its name and gives an empty string.
std::string fixtureText(const std::string& name) {
  std::ifstream file(std::string(ZEMBROL_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Found by fuzzing: a payload nested exactly as deep as the JSON limit was sent, and the broker
// refused its envelope (one level deeper) without a word.
TEST(HookHelperPayloadTest, OnlyPayloadsWhoseEnvelopeTheBrokerAcceptsAreSent) {
  const std::string atTheLimit = fixtureText("hook_payload_nested_512_deep.json");
  // This pair of checks pins the fixture to exactly the limit: too deep for one level less, within
  // the limit itself. Should the constant change, the test stops here instead of testing the wrong
  // depth.
  ASSERT_FALSE(jsonNestingWithin(atTheLimit, kMaxJsonNestingDepth - 1));
  ASSERT_TRUE(jsonNestingWithin(atTheLimit, kMaxJsonNestingDepth));
  EXPECT_FALSE(parsePayload(atTheLimit));

  // Removing the first opening and the last closing bracket takes away one level and leaves the
  // JSON valid. The envelope adds that level again, so the result lies exactly at what the broker
  // accepts.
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
  // The fixture goes the whole way round: decoded as a request, turned into a question group,
  // answered, encoded as a decision and read by the helper, which has to print the answer
  // unchanged with a newline.
  const auto request =
      BrokerEnvelope::decode(R"({"version":1,"kind":"request","nonce":"n","payload":)" +
                             fixtureText("claude_ask_user_questions_nested_deep.json") + "}");
  ASSERT_TRUE(request);
  const auto group = ClaudeHookAdapter::questionGroup(request->payload, Date());
  ASSERT_TRUE(group);
  const JSONValue answer =
      ClaudeHookAdapter::questionGroupOutput(group->questions, {{"Q1", "a"}, {"Q2", "b"}});
  const std::string reply = BrokerEnvelope{1, BrokerEnvelope::Kind::decision, "n", answer}.encode();
  EXPECT_EQ(outputForReply(reply), answer.dump() + "\n");
  // Still refused: anything deeper than that headroom.
  const std::string tooDeep = R"({"kind":"decision","payload":)" +
                              std::string(hookprotocol::kMaxReplyNestingDepth, '[') +
                              std::string(hookprotocol::kMaxReplyNestingDepth, ']') + "}";
  // The enclosing object adds one level to the kMaxReplyNestingDepth arrays, so this reply is just
  // one level too deep.
  EXPECT_EQ(outputForReply(tooDeep), std::nullopt);
}

// Found by fuzzing (the broker's decoder had the same fault): text after a NUL byte was
// ignored, so a payload or reply with a NUL-separated tail passed as the part before it.
TEST(HookHelperPayloadTest, TextAfterANulByteIsNotIgnored) {
  using namespace std::string_literals;
  EXPECT_TRUE(parsePayload(R"({"hook_event_name":"Stop"})"));
  // The `s` suffix matters: it builds the string with its full length, while a plain literal would
  // end at the NUL and the tail would never reach the parser.
  EXPECT_FALSE(parsePayload("{\"hook_event_name\":\"Stop\"}\0{\"x\":1}"s));
  EXPECT_FALSE(parsePayload("{}\0"s));
  EXPECT_FALSE(outputForReply("{\"kind\":\"decision\",\"payload\":{}}\0junk"s));
}

TEST(HookHelperReplyTest, PrintsOnlyDecisionsWithAnObjectOrArrayPayload) {
  // The first row shows that the payload is written anew, with sorted keys and no spaces, rather
  // than copied from the reply. Later rows leave out version and nonce, which the helper does not
  // ask for.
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

TEST(HookHelperReplyTest, OnlyAPendingReceiptIsAnAcknowledgement) {
  EXPECT_TRUE(isAcknowledgement(BrokerEnvelope::pendingReceipt("N").encode()));
  EXPECT_TRUE(isAcknowledgement(R"({"kind":"receipt","payload":{"pending":true}})"))
      << "whatever its nonce and version";
  // Each of these misses by one thing: another receipt, another kind, a string in place of true,
  // an array in place of an object, or text that is no JSON. The long run of braces must simply
  // give false.
  for (const std::string& line :
       {BrokerEnvelope::acceptedReceipt("N").encode(),
        BrokerEnvelope::fallbackReceipt("N").encode(),
        std::string(R"({"kind":"decision","nonce":"N","payload":{"pending":true},"version":1})"),
        std::string(R"({"kind":"receipt","nonce":"N","payload":{"pending":"true"},"version":1})"),
        std::string(R"({"kind":"receipt","nonce":"N","payload":[true],"version":1})"),
        std::string(R"([{"kind":"receipt","payload":{"pending":true}}])"), std::string("pending"),
        std::string(""), std::string(100000, '{')}) {
    // Only the first 80 characters are shown, or the row of 100000 braces would fill the log.
    EXPECT_FALSE(isAcknowledgement(line)) << line.substr(0, 80);
  }
}

TEST(HookHelperNonceTest, IsAnUpperCaseVersion4Uuid) {
  const auto a = randomUuid();
  const auto b = randomUuid();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  for (std::size_t i = 0; i < a->size(); ++i) {
    const char c = (*a)[i];
    // Hyphens at these four places give groups of 8, 4, 4, 4 and 12 digits. Index 14, the first
    // digit after the second hyphen, holds the version.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *a;
    }
  }
  EXPECT_EQ((*a)[14], '4');
}

using testing::ScopedEnvironmentVariable;

// Both ends of a pipe, closed at the end unless closed before.
struct Pipe {
  // Close-on-exec keeps these ends out of the programs started by the tests. A child that held a
  // copy of the write end would keep its own input from ever ending. If pipe2 fails, both ends
  // stay at -1 and nothing is closed later.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void closeRead() {
    // The member becomes -1 before the close, so a second call or the destructor cannot close a
    // number that has since been given to another file.
    if (read >= 0) ::close(std::exchange(read, -1));
  }
  void closeWrite() {
    if (write >= 0) ::close(std::exchange(write, -1));
  }
  int read = -1;
  int write = -1;
};

// Returns once no write end is open in any process, so callers must have closed their own copy
// first. A read error also ends it, with the text read so far.
std::string readToEnd(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

sigset_t onlySigpipe() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGPIPE);
  return set;
}

// Writes `bytes` and closes. Where the reader may stop early, call it on a thread of its own
// that blocks SIGPIPE, so the write ends with EPIPE.
void feedAndClose(Pipe& pipe, const std::string& bytes) {
  // A write to a pipe may take only part of the bytes, so the view moves forward by what was taken
  // until nothing is left.
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(pipe.write, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The reader has gone or the write failed; the rest is dropped without failing the test, since
    // some tests stop reading on purpose.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing is what tells the reader that the input is complete.
  pipe.closeWrite();
}

const JSONValue& permissionDecision() {
  static const JSONValue decision = *JSONValue::parse(
      R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})");
  return decision;
}

const std::string kPermissionRequest =
    R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","session_id":"s"})";

// The helper against a real broker in a temporary Application Support folder, found through
// XDG_DATA_HOME as when an agent starts it. What the broker answers is up to each test.
class HookHelperRunTest : public ::testing::Test {
 protected:
  // With `park` the handler sends nothing; the reply stays in m_received until the test calls it,
  // which lets a test choose the moment of the decision.
  enum class Answer { decision, decisionString, receipt, closeWithoutReply, park };

  // The reply is shared, so the copy that received() hands out calls the same one the handler
  // kept.
  struct Received {
    BrokerEnvelope envelope;
    std::shared_ptr<BrokerReply> reply;
  };

  // The broker is given the same folder that XDG_DATA_HOME names, which is how the helper comes to
  // find its socket.
  void startBroker() {
    BrokerOptions options;
    options.applicationSupportDirectory = m_home.str();
    m_broker = std::make_unique<LocalAgentBroker>(
        std::string(hookprotocol::kBrokerDirectoryName),
        [this](BrokerEnvelope envelope, BrokerReply reply, CancellationToken) {
          auto box = std::make_shared<BrokerReply>(std::move(reply));
          Answer answer;
          {
            // The envelope is recorded before any answer is sent, so a helper that has its reply
            // is already counted. The lock ends before the reply is called, so sending does not
            // hold up a test that asks for the count.
            std::lock_guard lock(m_mutex);
            m_received.push_back({envelope, box});
            answer = m_answer;
          }
          switch (answer) {
            case Answer::decision:
              (*box)(BrokerEnvelope{1, BrokerEnvelope::Kind::decision, envelope.nonce,
                                    permissionDecision()});
              break;
            case Answer::decisionString:
              (*box)(BrokerEnvelope{1, BrokerEnvelope::Kind::decision, envelope.nonce,
                                    JSONValue("allow")});
              break;
            case Answer::receipt:
              (*box)(BrokerEnvelope::acceptedReceipt(envelope.nonce));
              break;
            case Answer::closeWithoutReply:
              (*box)(std::nullopt);
              break;
            case Answer::park:
              break;
          }
        },
        options);
    m_broker->start();
  }

  // Applies to envelopes that arrive from now on, so call it before the helper is started.
  void answerWith(Answer answer) {
    std::lock_guard lock(m_mutex);
    m_answer = answer;
  }
  std::size_t receivedCount() {
    std::lock_guard lock(m_mutex);
    return m_received.size();
  }
  // Returns a copy, since the broker's handler may add to the vector, and so move its elements,
  // once the lock is released.
  Received received(std::size_t i) {
    std::lock_guard lock(m_mutex);
    return m_received.at(i);
  }

  struct Run {
    HelperExit exit;
    std::string out;
  };

  // The helper's function on real pipes, as main runs it on standard input and output.
  static Run runOnPipes(
      const std::string& input, const std::vector<std::string>& arguments,
      std::chrono::milliseconds acknowledgementDeadline = hookprotocol::kAcknowledgementDeadline) {
    // Input and output each get a thread because a pipe holds only a limited amount: an input near
    // the envelope limit would block a caller that wrote it all before starting the helper.
    Pipe in, out;
    std::thread feeder([&] {
      const sigset_t pipeOnly = onlySigpipe();
      ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);  // this thread only; it ends here
      feedAndClose(in, input);
    });
    std::string output;
    std::thread reader([&] { output = readToEnd(out.read); });
    // The pointers lead into the strings of `arguments`, which live until this function returns.
    std::vector<const char*> argv{"ZembrolHookHelper"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    const HelperExit exit = runHookHelper(static_cast<int>(argv.size()), argv.data(), in.read,
                                          out.write, acknowledgementDeadline);
    // The helper leaves its output open, so the reader sees the end only after this close. It must
    // come before the joins, or reader.join() would not return.
    out.closeWrite();
    in.closeRead();  // a feeder still writing stops now
    feeder.join();
    reader.join();
    return {exit, output};
  }

  testing::TempDir m_home;
  // Must stay below m_home, whose path it reads while the members are being initialized.
  ScopedEnvironmentVariable m_dataHome{"XDG_DATA_HOME", m_home.str()};
  std::mutex m_mutex;
  Answer m_answer = Answer::decision;
  std::vector<Received> m_received;
  std::unique_ptr<LocalAgentBroker> m_broker;  // last: stopped before the rest goes
};

// Every row ends with status 0 for the agent, but each for its own reason, and only what the
// broker should see reaches it. The real program runs each row too, so main's status follows
// the function's report.
TEST_F(HookHelperRunTest, EachInputEndsForItsOwnReasonAndOnlyADecisionIsPrinted) {
  using Kind = BrokerEnvelope::Kind;
  const std::string decisionLine = permissionDecision().dump() + "\n";
  // Valid and within the input limit; the envelope around it is past its own limit.
  const std::string nearTheLimit =
      R"({"p":")" + std::string(hookprotocol::kMaxEnvelopeBytes - 20, 'x') + R"("})";
  // One input with the answer the broker is set to give and what must come of it. `reaches` is
  // empty where the helper has to give up before it sends anything.
  struct Row {
    std::string name;
    std::string input;
    std::vector<std::string> arguments;
    Answer answer;
    HelperExit exit;
    std::string out;
    std::optional<Kind> reaches;  // what the broker receives, if anything
  };
  const std::vector<Row> rows = {
      {"answered permission request",
       kPermissionRequest,
       {"--provider", "claude"},
       Answer::decision,
       HelperExit::ok,
       decisionLine,
       Kind::request},
      {"status line: sent, no reply awaited",
       kPermissionRequest,
       {"--statusline"},
       Answer::receipt,
       HelperExit::statusLineSent,
       "",
       Kind::event},
      {"event with its receipt",
       R"({"hook_event_name":"SessionStart"})",
       {"--provider", "codex"},
       Answer::receipt,
       HelperExit::replyNotDecision,
       "",
       Kind::event},
      {"decision that is a bare string",
       kPermissionRequest,
       {"--provider", "claude"},
       Answer::decisionString,
       HelperExit::replyNotDecision,
       "",
       Kind::request},
      {"broker closes without a reply",
       kPermissionRequest,
       {"--provider", "claude"},
       Answer::closeWithoutReply,
       HelperExit::noReply,
       "",
       Kind::request},
      {"empty input",
       "",
       {"--provider", "claude"},
       Answer::decision,
       HelperExit::noInput,
       "",
       std::nullopt},
      {"not JSON",
       "hello",
       {"--provider", "claude"},
       Answer::decision,
       HelperExit::inputNotObject,
       "",
       std::nullopt},
      {"top-level array",
       "[1,2]",
       {},
       Answer::decision,
       HelperExit::inputNotObject,
       "",
       std::nullopt},
      {"bare string",
       R"("PermissionRequest")",
       {},
       Answer::decision,
       HelperExit::inputNotObject,
       "",
       std::nullopt},
      {"too deep",
       std::string(100000, '['),
       {},
       Answer::decision,
       HelperExit::inputNotObject,
       "",
       std::nullopt},
      {"1,048,577 bytes",
       std::string(hookprotocol::kMaxEnvelopeBytes + 1, ' '),
       {},
       Answer::decision,
       HelperExit::inputTooLarge,
       "",
       std::nullopt},
      {"envelope past its limit",
       nearTheLimit,
       {"--provider", "claude"},
       Answer::decision,
       HelperExit::envelopeTooLarge,
       "",
       std::nullopt},
  };
  startBroker();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    answerWith(row.answer);
    // The broker serves all rows, so each row counts from where the one before it stopped.
    const std::size_t before = receivedCount();
    const Run run = runOnPipes(row.input, row.arguments);
    EXPECT_EQ(run.exit, row.exit);
    EXPECT_EQ(exitStatus(run.exit), 0);
    EXPECT_EQ(run.out, row.out);
    // A status line is not waited for: the broker may take it after the run has ended.
    if (row.reaches) {
      ASSERT_TRUE(testing::waitUntil([&] { return receivedCount() == before + 1; }));
      EXPECT_EQ(received(before).envelope.kind, *row.reaches);
    } else {
      // For these rows the helper has given up before sending, so there is no late envelope to
      // wait for.
      EXPECT_EQ(receivedCount(), before);
    }

    // The same row through the built program. Its environment names the same data folder, so its
    // envelope goes to the same broker.
    const auto program = testing::runProcess(ZEMBROL_HOOK_HELPER, row.arguments, row.input,
                                             {{"XDG_DATA_HOME", m_home.str()}});
    EXPECT_TRUE(program.exited);
    EXPECT_EQ(program.exitStatus, exitStatus(row.exit));
    EXPECT_EQ(program.out, row.out);
    EXPECT_EQ(program.err, "");
    // A row that reaches the broker does so twice, once from the function and once from the
    // program: the first row goes from 0 to 2. Waiting here also keeps a late status line from
    // being counted in the next row or getting that row's answer.
    const std::size_t expected = before + (row.reaches ? 2 : 0);
    EXPECT_TRUE(testing::waitUntil([&] { return receivedCount() == expected; }));
  }
}

TEST_F(HookHelperRunTest, WithoutTheApplicationNothingIsSentOrPrinted) {
  // No broker has been started and the temporary folder is empty, so there is no socket file at
  // all.
  EXPECT_EQ(runOnPipes(kPermissionRequest, {"--provider", "claude"}).exit,
            HelperExit::noApplication);

  // A file left where the socket was.
  const std::string socketPath = hookprotocol::brokerSocketPath(m_home.str());
  std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path());
  std::ofstream(socketPath) << "not a socket";
  // A plain file at the socket's path must count the same as no application: connecting to it
  // fails, and the helper does not report another reason.
  const Run run = runOnPipes(kPermissionRequest, {"--provider", "claude"});
  EXPECT_EQ(run.exit, HelperExit::noApplication);
  EXPECT_EQ(run.out, "");

  // A data folder so deep that no socket address can name the socket in it.
  const std::string deep = m_home.str() + "/" + std::string(100, 'd');
  const ScopedEnvironmentVariable deepHome("XDG_DATA_HOME", deep);
  // The 100 letters and the socket's own folders and name exceed the 108 bytes that a Linux socket
  // address has for a path. The reason differs from noApplication, since no connection can even be
  // tried.
  EXPECT_EQ(runOnPipes(kPermissionRequest, {}).exit, HelperExit::pathTooLong);
}

// An application that is stopped, or stalls, must not hold the agent: past the deadline the
// helper leaves silently, whether its connection waits in a full backlog, its envelope cannot
// be sent whole, or no answer comes.
TEST_F(HookHelperRunTest, AnApplicationThatNeverAnswersIsLeftAtTheDeadline) {
  // No broker runs in this test, so nothing else creates the folder that the server's socket goes
  // into.
  const std::string socketPath = hookprotocol::brokerSocketPath(m_home.str());
  std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path());
  constexpr auto kDeadline = 200ms;
  // 900 * 1024 is 921,600 bytes, below the envelope limit of 1,048,576. The helper therefore
  // accepts the payload and gets stuck only in sending it.
  const std::string bigEvent = R"({"hook_event_name":"PostToolUse","tool_input":{"content":")" +
                               std::string(900 * 1024, 'c') + R"("}})";
  struct Row {
    std::string name;
    std::string input;
    bool fullBacklog;
  };
  const std::vector<Row> rows = {
      {"event, never read", R"({"hook_event_name":"SessionStart"})", false},
      {"request, never acknowledged", kPermissionRequest, false},
      {"envelope larger than the socket takes unread", bigEvent, false},
      {"connection waits in a full backlog", kPermissionRequest, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::UnixTestServer application(socketPath);  // listens, never accepts
    std::vector<int> queued;
    if (row.fullBacklog) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, socketPath.c_str());
      // The sockets are non-blocking, so once the queue is full connect fails at once instead of
      // waiting. The count of 4096 only bounds the loop.
      for (int i = 0; i < 4096; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          ::close(fd);  // the backlog is full
          break;
        }
        queued.push_back(fd);
      }
      // At least one connection must have been queued; otherwise connect failed for some other
      // reason and the backlog was never filled.
      ASSERT_FALSE(queued.empty());
    }
    const Run run = runOnPipes(row.input, {"--provider", "claude"}, kDeadline);
    // All four rows end with the same reason, whether the helper was held up in connecting, in
    // sending or in waiting.
    EXPECT_EQ(run.exit, HelperExit::notAcknowledged);
    EXPECT_EQ(exitStatus(run.exit), 0);
    EXPECT_EQ(run.out, "");
    // These had to stay open during the run, to keep their places in the queue.
    for (int fd : queued) ::close(fd);
  }
}

// Acknowledged, a request waits for the user well past the deadline; an application of an
// earlier release, which answers without acknowledging, is heard too.
TEST_F(HookHelperRunTest, AnAcknowledgedRequestWaitsPastTheDeadlineForItsDecision) {
  constexpr auto kDeadline = 200ms;
  answerWith(Answer::park);
  startBroker();
  std::optional<Run> run;
  // runOnPipes returns only when the helper has ended, and the helper waits for a decision that
  // this test has yet to send, so it runs on a thread of its own.
  std::thread helper([&] {
    run = runOnPipes(kPermissionRequest, {"--provider", "claude"}, kDeadline);
  });
  ASSERT_TRUE(testing::waitUntil([&] { return receivedCount() == 1; }));
  // One second against a deadline of 200 ms: without the acknowledgement the helper would have
  // left long before the decision.
  std::this_thread::sleep_for(5 * kDeadline);  // the user thinks
  (*received(0).reply)(BrokerEnvelope{1, BrokerEnvelope::Kind::decision, received(0).envelope.nonce,
                                      permissionDecision()});
  helper.join();
  // Written by the helper's thread and read only after the join, so it needs no lock.
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit, HelperExit::ok);
  EXPECT_EQ(run->out, permissionDecision().dump() + "\n");
  // Stops the broker first, because the server below listens at the same path.
  m_broker.reset();

  const std::string socketPath = hookprotocol::brokerSocketPath(m_home.str());
  testing::UnixTestServer earlier(socketPath);
  std::thread application([&] {
    auto peer = earlier.accept();
    ASSERT_TRUE(peer);
    EnvelopeFramer framer;
    // An envelope may arrive in pieces, so bytes are fed until the framer no longer asks for more.
    // If the helper closes early, the thread returns without answering and the checks below fail.
    while (framer.status() == EnvelopeFramer::Status::needMore) {
      const auto bytes = peer->readSome();
      if (!bytes || bytes->empty()) return;
      framer.feed(*bytes);
    }
    // The decision comes straight away, with no pending receipt before it. Its nonce "N" is not
    // the one the helper sent, and the helper has to accept it all the same.
    peer->send(
        BrokerEnvelope{1, BrokerEnvelope::Kind::decision, "N", permissionDecision()}.encode());
  });
  const Run answered = runOnPipes(kPermissionRequest, {"--provider", "claude"}, kDeadline);
  application.join();
  EXPECT_EQ(answered.exit, HelperExit::ok);
  EXPECT_EQ(answered.out, permissionDecision().dump() + "\n");
}

// The agent closed our standard output while the request waited for its decision. The run
// must end by itself with SIGPIPE at its default action (main ignores the signal, but the
// function cannot count on its caller), leaving no signal pending and the mask as it was.
TEST_F(HookHelperRunTest, AnAgentThatStoppedReadingDoesNotKillTheRun) {
  answerWith(Answer::park);
  startBroker();
  Pipe in, out;
  // Filled and closed before the fork, so the child inherits no write end of its own input and
  // sees it end.
  feedAndClose(in, kPermissionRequest);  // small enough for the pipe's buffer
  // The run gets a process of its own, so that a SIGPIPE that does kill it shows up in waitpid
  // instead of ending the test program. The child closes its copy of the read end, or it would
  // itself count as a reader and the write would not fail.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out.read);
    ::signal(SIGPIPE, SIG_DFL);
    // A mask is inherited over fork, so SIGPIPE is unblocked explicitly; otherwise an inherited
    // block could hide that the function does not protect itself.
    const sigset_t pipeOnly = onlySigpipe();
    ::pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    sigset_t maskBefore, maskAfter, pending;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
    const char* argv[] = {"ZembrolHookHelper", "--provider", "claude"};
    const HelperExit exit = runHookHelper(3, argv, in.read, out.write);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    ::sigpending(&pending);
    // The status tells the parent what went wrong: 10 and above is an unexpected end reason, 2 a
    // changed mask, 3 a pending signal, 0 success. _exit leaves out the destructors, which belong
    // to the parent's broker and temporary folder.
    if (exit != HelperExit::outputFailed) ::_exit(10 + static_cast<int>(exit));
    if (::sigismember(&maskAfter, SIGPIPE) != ::sigismember(&maskBefore, SIGPIPE)) ::_exit(2);
    if (::sigismember(&pending, SIGPIPE) == 1) ::_exit(3);
    ::_exit(0);
  }
  ASSERT_TRUE(testing::waitUntil([&] { return receivedCount() == 1; }));
  // Closed before the decision is sent, and the child has closed its copy, so no reader is left
  // when the helper writes.
  out.closeRead();  // the agent has gone
  (*received(0).reply)(BrokerEnvelope{1, BrokerEnvelope::Kind::decision, received(0).envelope.nonce,
                                      permissionDecision()});
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  // Turns the child's status back into words: 12, for example, is the end reason with the value 2.
  EXPECT_EQ(code, 0) << (code >= 10 ? "ended as " +
                                          std::string(describe(static_cast<HelperExit>(code - 10)))
                         : code == 2 ? std::string("SIGPIPE mask changed")
                                     : std::string("SIGPIPE left pending"));
}

// The same through the real program: status 0 and nothing on standard error.
TEST_F(HookHelperRunTest, TheProgramWhoseOutputWasClosedExitsZeroAndSilently) {
  answerWith(Answer::park);
  startBroker();
  Pipe in, out, err;
  // argv needs writable characters, so the texts are kept in strings that outlive the spawn.
  std::string program = ZEMBROL_HOOK_HELPER, flag = "--provider", name = "claude";
  char* argv[] = {program.data(), flag.data(), name.data(), nullptr};
  childprocess::SpawnRequest request;
  request.path = program.c_str();
  request.argv = argv;
  request.envp = environ;  // XDG_DATA_HOME points at the broker
  request.input = in.read;
  request.output = out.write;
  request.error = err.write;
  int pid = -1;
  ASSERT_EQ(childprocess::spawn(pid, request), 0);
  // The child now has its own copies. The parent's write ends of output and error must go, or
  // readToEnd(err.read) below would wait for an end that never comes.
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  feedAndClose(in, kPermissionRequest);
  ASSERT_TRUE(testing::waitUntil([&] { return receivedCount() == 1; }));
  out.closeRead();
  (*received(0).reply)(BrokerEnvelope{1, BrokerEnvelope::Kind::decision, received(0).envelope.nonce,
                                      permissionDecision()});
  // Also waits for the program, as the read ends only when the program's standard error is closed.
  EXPECT_EQ(readToEnd(err.read), "");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HookHelperProgramTest, SocketPathTooLongOrStaleIsSilent) {
  testing::TempDir home;
  const std::string longBase = home.str() + "/" + std::string(100, 'd');
  // The long folder really exists, so the length of the socket's path is the only obstacle there;
  // the other base has a plain file in the socket's place.
  std::filesystem::create_directories(longBase);
  std::filesystem::create_directories(home.path() / "dev.zembrol.Zembrol/run");
  std::ofstream(home.path() / "dev.zembrol.Zembrol/run/zembrol.sock") << "not a socket";
  for (const std::string& base : {longBase, home.str()}) {
    const auto result =
        testing::runProcess(ZEMBROL_HOOK_HELPER, {}, R"({"hook_event_name":"PermissionRequest"})",
                            {{"XDG_DATA_HOME", base}});
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << base;
    // Joined so that one comparison covers both streams.
    EXPECT_EQ(result.out + result.err, "");
  }
}

TEST(HookHelperProgramTest, LinksNoQt) {
  // ldd also lists the libraries that other libraries bring in, so a Qt dependency at second hand
  // would be found as well.
  const auto result = testing::runProcess("/usr/bin/ldd", {ZEMBROL_HOOK_HELPER}, "");
  ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
  EXPECT_EQ(result.out.find("libQt"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace zembrol::hookhelper
