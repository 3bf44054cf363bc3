// The broker on a real Unix socket, driven by raw clients and by the real hook helper.

#include "integration/local_agent_broker.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <poll.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/hook_protocol.h"
#include "model/log.h"
#include "support/log_capture.h"
#include "support/child_process.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/unix_client.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using testing::LogCapture;

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::envelopeText;
using testing::ProcessResult;
using testing::UnixClient;
using testing::waitUntil;

// Records what the broker hands over. Answers at once through `answer` when set; otherwise
// parks the reply until the test answers it.
class Recorder {
 public:
  struct Call {
    BrokerEnvelope envelope;
    std::shared_ptr<BrokerReply> reply;
    bool cancelled = false;
  };

  using Answer = std::function<std::optional<BrokerEnvelope>(const BrokerEnvelope&)>;

  // From now on, calls are answered at once. A call already recorded stays parked, even when
  // its handler is still running: the answer is read together with the recording.
  void setAnswer(Answer answer) {
    std::lock_guard lock(m_mutex);
    m_answer = std::move(answer);
  }

  EnvelopeHandler handler() {
    return [this](BrokerEnvelope envelope, BrokerReply reply, CancellationToken cancelled) {
      std::size_t index;
      Answer answer;
      {
        std::lock_guard lock(m_mutex);
        index = m_calls.size();
        m_calls.push_back({envelope, std::make_shared<BrokerReply>(std::move(reply))});
        answer = m_answer;
      }
      cancelled.onCancel([this, index] {
        std::lock_guard lock(m_mutex);
        m_calls[index].cancelled = true;
      });
      if (answer) replyTo(index, answer(envelope));
    };
  }

  std::size_t count() {
    std::lock_guard lock(m_mutex);
    return m_calls.size();
  }
  Call call(std::size_t i) {
    std::lock_guard lock(m_mutex);
    return m_calls.at(i);
  }
  bool cancelled(std::size_t i) { return call(i).cancelled; }
  void replyTo(std::size_t i, std::optional<BrokerEnvelope> reply) {
    std::shared_ptr<BrokerReply> box;
    {
      std::lock_guard lock(m_mutex);
      box = m_calls.at(i).reply;
    }
    (*box)(std::move(reply));
  }

 private:
  std::mutex m_mutex;
  std::vector<Call> m_calls;
  Answer m_answer;
};

std::size_t entriesIn(const char* folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

BrokerEnvelope decisionReply(const std::string& nonce, JSONValue payload) {
  return {1, BrokerEnvelope::Kind::decision, nonce, std::move(payload)};
}

class BrokerTest : public ::testing::Test {
 protected:
  BrokerOptions options() {
    BrokerOptions o;
    o.applicationSupportDirectory = m_home.str();
    return o;
  }
  // Time that moves only when the test advances m_clock.
  BrokerOptions manualClockOptions() {
    BrokerOptions o = options();
    o.clock = &m_clock;
    return o;
  }
  std::unique_ptr<LocalAgentBroker> startBroker(BrokerOptions o) {
    auto broker = std::make_unique<LocalAgentBroker>(
        std::string(hookprotocol::kBrokerDirectoryName), m_recorder.handler(), std::move(o));
    broker->start();
    return broker;
  }
  std::unique_ptr<LocalAgentBroker> startBroker() { return startBroker(options()); }
  std::string socketPath() const { return hookprotocol::brokerSocketPath(m_home.str()); }

  // Runs the real helper the way an agent's hook does.
  std::unique_ptr<ChildProcess> spawnHelper(const std::string& input,
                                            const std::vector<std::string>& arguments) {
    auto child = std::make_unique<ChildProcess>(
        ZEMBROL_HOOK_HELPER, arguments,
        std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", m_home.str()}});
    child->setInput(input);
    return child;
  }
  ProcessResult runHelper(const std::string& input,
                          const std::vector<std::string>& arguments = {}) {
    return spawnHelper(input, arguments)->wait();
  }

  testing::TempDir m_home;
  testing::ManualClock m_clock;
  Recorder m_recorder;
};

// Binds a socket file at `path` without listening; the descriptor is the caller's to close.
int bindSocketAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

TEST_F(BrokerTest, CreatesAPrivateRunFolderAndSocket) {
  auto broker = startBroker();
  EXPECT_EQ(broker->socketPath(), m_home.str() + "/dev.zembrol.Zembrol/run/zembrol.sock");
  struct stat folder {
  }, socket{};
  ASSERT_EQ(::stat((m_home.path() / "dev.zembrol.Zembrol/run").c_str(), &folder), 0);
  ASSERT_EQ(::stat(broker->socketPath().c_str(), &socket), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(socket.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  broker->stop();
  EXPECT_FALSE(std::filesystem::exists(broker->socketPath())) << "stop removes its own socket";
}

TEST_F(BrokerTest, TightensARunFolderThatAlreadyExisted) {
  std::filesystem::create_directories(m_home.path() / "dev.zembrol.Zembrol/run");
  ::chmod((m_home.path() / "dev.zembrol.Zembrol/run").c_str(), 0755);
  auto broker = startBroker();
  struct stat folder {};
  ASSERT_EQ(::stat((m_home.path() / "dev.zembrol.Zembrol/run").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

struct HelperCase {
  std::string name;
  std::string input;
  std::vector<std::string> arguments;
  BrokerEnvelope::Kind kind;
  std::optional<std::string> provider;  // expected "zembrol_provider"
  std::string eventName;                // expected "hook_event_name" ("" = absent)
};

TEST_F(BrokerTest, HelperAddsItsKeysAndChoosesTheKind) {
  const std::vector<HelperCase> cases = {
      {"permission request",
       R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})",
       {"--provider", "claude"},
       BrokerEnvelope::Kind::request,
       "claude",
       "PermissionRequest"},
      {"other event",
       R"({"hook_event_name":"Stop"})",
       {"--provider", "codex"},
       BrokerEnvelope::Kind::event,
       "codex",
       "Stop"},
      {"name differs in case",
       R"({"hook_event_name":"permissionRequest"})",
       {},
       BrokerEnvelope::Kind::event,
       std::nullopt,
       "permissionRequest"},
      {"name not a string",
       R"({"hook_event_name":7})",
       {},
       BrokerEnvelope::Kind::event,
       std::nullopt,
       ""},
      {"trailing --provider adds nothing",
       R"({"hook_event_name":"PermissionRequest"})",
       {"--provider"},
       BrokerEnvelope::Kind::request,
       std::nullopt,
       "PermissionRequest"},
      {"first --provider wins",
       "{}",
       {"--provider", "a", "--provider", "b"},
       BrokerEnvelope::Kind::event,
       "a",
       ""},
      {"status line",
       R"({"hook_event_name":"PermissionRequest"})",
       {"--provider", "claude", "--statusline"},
       BrokerEnvelope::Kind::event,
       "claude",
       "StatusLine"},
      {"provider takes an option verbatim",
       R"({"hook_event_name":"PermissionRequest","zembrol_pid":"fake","zembrol_provider":"x"})",
       {"--provider", "--statusline"},
       BrokerEnvelope::Kind::event,
       "--statusline",
       "StatusLine"},
  };
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  auto broker = startBroker();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const HelperCase& c = cases[i];
    SCOPED_TRACE(c.name);
    auto helper = spawnHelper(c.input, c.arguments);
    const pid_t pid = helper->pid();
    const ProcessResult result = helper->wait();
    EXPECT_TRUE(result.exited && result.exitStatus == 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(waitUntil([&] { return m_recorder.count() == i + 1; }));
    const BrokerEnvelope envelope = m_recorder.call(i).envelope;
    EXPECT_EQ(envelope.kind, c.kind);
    EXPECT_EQ(envelope.version, 1);
    EXPECT_EQ(envelope.nonce.size(), 36u);
    EXPECT_EQ(
        envelope.payload.find("zembrol_pid") ? *envelope.payload.find("zembrol_pid") : JSONValue(),
        JSONValue(static_cast<double>(pid)));
    const JSONValue* provider = envelope.payload.find("zembrol_provider");
    EXPECT_EQ(provider ? std::optional<std::string>(*provider->asString()) : std::nullopt,
              c.provider);
    const JSONValue* event = envelope.payload.find("hook_event_name");
    if (c.eventName.empty()) {
      EXPECT_TRUE(!event || !event->isString());
    } else {
      ASSERT_TRUE(event && event->asString());
      EXPECT_EQ(*event->asString(), c.eventName);
    }
  }
}

TEST_F(BrokerTest, HelperPrintsADecisionPayloadOnly) {
  const JSONValue decision = *JSONValue::parse(
      R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})");
  struct Case {
    std::string name;
    std::function<BrokerEnvelope(const std::string& nonce)> reply;
    std::string expectedOut;
  };
  const std::vector<Case> cases = {
      {"decision object", [&](const std::string& n) { return decisionReply(n, decision); },
       decision.dump() + "\n"},
      {"decision whatever its nonce and version",
       [&](const std::string&) {
         return BrokerEnvelope{7, BrokerEnvelope::Kind::decision, "other", decision};
       },
       decision.dump() + "\n"},
      {"decision array",
       [](const std::string& n) { return decisionReply(n, JSONValue(JSONValue::Array{1})); },
       "[1]\n"},
      {"decision string", [](const std::string& n) { return decisionReply(n, JSONValue("allow")); },
       ""},
      {"decision number", [](const std::string& n) { return decisionReply(n, JSONValue(1.0)); },
       ""},
      {"fallback receipt", [](const std::string& n) { return BrokerEnvelope::fallbackReceipt(n); },
       ""},
      {"accepted receipt", [](const std::string& n) { return BrokerEnvelope::acceptedReceipt(n); },
       ""},
  };
  std::size_t current = 0;
  m_recorder.setAnswer([&](const BrokerEnvelope& e) { return cases[current].reply(e.nonce); });
  auto broker = startBroker();
  for (; current < cases.size(); ++current) {
    SCOPED_TRACE(cases[current].name);
    const ProcessResult result =
        runHelper(R"({"hook_event_name":"PermissionRequest"})", {"--provider", "claude"});
    EXPECT_TRUE(result.exited && result.exitStatus == 0);
    EXPECT_EQ(result.out, cases[current].expectedOut);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(
      decision.dump(),
      R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})");
}

TEST_F(BrokerTest, LargePayloadsArriveWholeUpToTheInputLimit) {
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  auto broker = startBroker();

  const std::string content(300 * 1024, 'c');
  runHelper(R"({"hook_event_name":"PostToolUse","tool_input":{"content":")" + content + R"("}})");
  ASSERT_TRUE(waitUntil([&] { return m_recorder.count() == 1; }));
  const BrokerEnvelope received = m_recorder.call(0).envelope;
  const JSONValue* input = received.payload.find("tool_input");
  ASSERT_TRUE(input && input->find("content"));
  EXPECT_EQ(*input->find("content")->asString(), content);

  // Exactly 1,048,576 bytes of input pass (the compact envelope is smaller); one more does not.
  const std::string object = R"({"hook_event_name":"Stop"})";
  runHelper(object + std::string(hookprotocol::kMaxEnvelopeBytes - object.size(), ' '));
  ASSERT_TRUE(waitUntil([&] { return m_recorder.count() == 2; }));
  const ProcessResult tooBig =
      runHelper(object + std::string(hookprotocol::kMaxEnvelopeBytes + 1 - object.size(), ' '));
  EXPECT_TRUE(tooBig.exited && tooBig.exitStatus == 0 && tooBig.err.empty());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m_recorder.count(), 2u);
}

TEST_F(BrokerTest, RefusedEnvelopesCloseWithoutReplyAndTheLogSaysWhy) {
  LogCapture log;
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  auto broker = startBroker(manualClockOptions());
  const std::string pad = R"({"version":1,"kind":"event","nonce":"big","payload":{"p":")";
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::vector<Case> refused = {
      {R"({"version":2,"kind":"event","nonce":"secret-v2","payload":{}})", "invalidHandshake"},
      {R"({"version":"1","kind":"event","nonce":"secret-v1s","payload":{}})", "invalidJSON"},
      {R"({"version":1,"kind":"Request","nonce":"secret-k","payload":{}})", "invalidJSON"},
      {R"({"version":1,"kind":"event","payload":{}})", "invalidJSON"},
      {R"([{"version":1,"kind":"event","nonce":"secret-arr","payload":{}}])", "invalidJSON"},
      {R"({"version":1,"kind":"event","nonce":"secret-t","payload":{}}garbage)", "invalidJSON"},
      {pad + std::string(hookprotocol::kMaxEnvelopeBytes + 1 - pad.size() - 3, 'x') + R"("}})",
       "oversizedMessage"},
  };
  const std::string pid = std::to_string(::getpid());
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const std::size_t before =
        log.count("zembrol.broker refused reason=" + c.reason + " pid=" + pid);
    UnixClient client(socketPath());
    ASSERT_TRUE(client.connected());
    client.send(c.text);
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_TRUE(waitUntil([&] {
      return log.count("zembrol.broker refused reason=" + c.reason + " pid=" + pid) == before + 1;
    }));
    m_clock.advance(60s);  // past the interval, so each case logs its own line
  }
  EXPECT_EQ(m_recorder.count(), 0u);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos)
        << "neither nonce nor payload is logged: " << line;
    EXPECT_EQ(line.find("xxxx"), std::string::npos) << line;
  }

  // Exactly at the limit is served.
  UnixClient atLimit(socketPath());
  atLimit.send(pad + std::string(hookprotocol::kMaxEnvelopeBytes - pad.size() - 3, 'x') + R"("}})");
  const auto reply = atLimit.readToEnd();
  ASSERT_TRUE(reply);
  EXPECT_EQ(BrokerEnvelope::decode(*reply), BrokerEnvelope::acceptedReceipt("big"));
}

TEST_F(BrokerTest, ARefusalIsLoggedOncePerReasonAndPeerPerMinute) {
  LogCapture log;
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  auto broker = startBroker(manualClockOptions());
  const auto sendOnce = [&](const std::string& text) {
    UnixClient client(socketPath());
    client.send(text);
    client.readToEnd();
  };
  const std::string replay =
      "zembrol.broker refused reason=replay pid=" + std::to_string(::getpid());
  sendOnce(envelopeText("event", "again"));
  for (int i = 0; i < 5; ++i) sendOnce(envelopeText("event", "again"));
  EXPECT_TRUE(waitUntil([&] { return log.count(replay) == 1; }));
  sendOnce("not json");  // another reason from the same peer has its own line
  EXPECT_TRUE(waitUntil([&] { return log.contains("reason=invalidJSON"); }));
  m_clock.advance(59s);
  sendOnce(envelopeText("event", "again"));
  m_clock.advance(1s);
  sendOnce(envelopeText("event", "again"));
  EXPECT_TRUE(waitUntil([&] { return log.count(replay) == 2; })) << "a minute after the first";
  EXPECT_EQ(log.count(replay), 2u);
  EXPECT_EQ(m_recorder.count(), 1u);
}

TEST_F(BrokerTest, EnvelopeSentInPiecesIsGathered) {
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  auto broker = startBroker();
  const std::string text = envelopeText("handshake", "pieces", R"({"a":"}{"})");
  UnixClient client(socketPath());
  for (std::size_t at = 0; at < text.size(); at += 20) {
    client.send(std::string_view(text).substr(at, 20));
    std::this_thread::sleep_for(5ms);
  }
  const auto reply = client.readToEnd();
  ASSERT_TRUE(reply);
  EXPECT_EQ(BrokerEnvelope::decode(*reply), BrokerEnvelope::acceptedReceipt("pieces"));
  EXPECT_EQ(m_recorder.call(0).envelope.kind, BrokerEnvelope::Kind::handshake);
}

TEST_F(BrokerTest, PeerThatSendsNothingIsClosedAtTheEnvelopeDeadline) {
  auto broker = startBroker(manualClockOptions());
  UnixClient silent(socketPath());
  UnixClient partial(socketPath());
  ASSERT_TRUE(waitUntil([&] { return broker->activeConnections() == 2; }));
  EXPECT_FALSE(silent.readToEnd(300)) << "still open before the deadline";
  m_clock.advance(500ms);
  partial.send(R"({"version":1,"kind":"ev)");
  ASSERT_TRUE(waitUntil([&] { return partial.unreadBytes() == 0; })) << "read at this time";
  EXPECT_FALSE(partial.readToEnd(300)) << "half an envelope, still within its time";
  m_clock.advance(499ms);
  EXPECT_FALSE(silent.readToEnd(300)) << "still open before its first second is over";
  m_clock.advance(1ms);
  EXPECT_EQ(silent.readToEnd(), "") << "nothing sent within a second";
  EXPECT_FALSE(partial.readToEnd(300))
      << "one that has begun sending has a second from its first byte";
  m_clock.advance(499ms);
  EXPECT_FALSE(partial.readToEnd(300));
  m_clock.advance(1ms);
  EXPECT_EQ(partial.readToEnd(), "") << "not whole a second after its first byte";
  EXPECT_EQ(m_recorder.count(), 0u);
}

// A peer that sends its envelope a byte at a time, each well within a second of the last, still
// has one second from its first byte: a trickle never holds a sending slot for good.
TEST_F(BrokerTest, APeerTricklingItsEnvelopeIsClosedASecondAfterItsFirstByte) {
  LogCapture log;
  auto broker = startBroker(manualClockOptions());
  const std::string envelope = envelopeText("request", "trickle");
  UnixClient client(socketPath());
  for (std::size_t at = 0; at < 5; ++at) {  // at 0, 200, 400, 600 and 800 ms
    client.send(std::string_view(envelope).substr(at, 1));
    ASSERT_TRUE(waitUntil([&] { return client.unreadBytes() == 0; })) << "byte " << at;
    EXPECT_FALSE(client.readToEnd(50)) << "open within its second, byte " << at;
    m_clock.advance(200ms);
  }
  // A connection thread slow to read the clock after the first byte may start its second up to
  // one step late; a deadline that each byte restarted would run to 1800 ms.
  m_clock.advance(200ms);
  EXPECT_EQ(client.readToEnd(), "") << "not whole 1.2 s after its first byte";
  EXPECT_TRUE(log.contains("zembrol.broker refused reason=envelopeTimeout"));
  EXPECT_EQ(m_recorder.count(), 0u);
  EXPECT_TRUE(waitUntil([&] { return broker->sendingConnections() == 0u; })) << "its slot is free";
}

TEST_F(BrokerTest, ARequestThatAsksIsAcknowledgedBeforeItsHandlerAnswers) {
  auto broker = startBroker();
  const auto asking = [](std::string text) {
    return text.insert(text.size() - 1, R"(,"acknowledge":true)");
  };
  UnixClient client(socketPath());
  client.send(asking(envelopeText("request", "ack-me")));
  const auto line = client.readLine();
  ASSERT_TRUE(line) << "acknowledged while the handler still holds the reply";
  EXPECT_EQ(*line, BrokerEnvelope::pendingReceipt("ack-me").encode() + "\n");
  ASSERT_TRUE(waitUntil([&] { return m_recorder.count() == 1; }));
  EXPECT_TRUE(m_recorder.call(0).envelope.acknowledge);

  const BrokerEnvelope decision =
      decisionReply("ack-me", JSONValue(JSONValue::Object{{"ok", true}}));
  m_recorder.replyTo(0, decision);
  EXPECT_EQ(client.readToEnd(), decision.encode()) << "then the reply as before, and the close";

  // Events, and requests that do not ask, get their reply alone.
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  for (const std::string& text :
       {envelopeText("request", "plain"), asking(envelopeText("event", "event-asks"))}) {
    UnixClient other(socketPath());
    other.send(text);
    const auto reply = other.readToEnd();
    ASSERT_TRUE(reply) << text;
    EXPECT_EQ(reply->find('\n'), std::string::npos) << *reply;
    EXPECT_TRUE(BrokerEnvelope::decode(*reply)) << *reply;
  }
}

TEST_F(BrokerTest, ReplayedNonceIsRefusedFor300SecondsWithoutRefreshing) {
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  auto broker = startBroker(manualClockOptions());
  const auto send = [&] {
    UnixClient client(socketPath());
    client.send(envelopeText("event", "SAME"));
    return client.readToEnd().value_or("timeout");
  };
  EXPECT_NE(send(), "");
  m_clock.advance(200s);
  EXPECT_EQ(send(), "") << "replay within 300 s";
  m_clock.advance(100s);  // 300 s after the first, 100 s after the replay
  EXPECT_NE(send(), "") << "accepted again; the replay did not refresh its time";
  EXPECT_EQ(m_recorder.count(), 2u);
}

TEST(BrokerReplayGuardTest, ForgetsNoncesAtThreeHundredSeconds) {
  BrokerReplayGuard guard;
  const MonotonicTime t0{};
  EXPECT_TRUE(guard.accept("a", t0));
  EXPECT_FALSE(guard.accept("a", t0 + 299s));
  EXPECT_TRUE(guard.accept("b", t0 + 299s));
  EXPECT_TRUE(guard.accept("a", t0 + 300s));
  EXPECT_FALSE(guard.accept("b", t0 + 300s));
}

TEST(BrokerReplayGuardTest, BoundsWhatAPeerCanMakeItRemember) {
  BrokerReplayGuard guard;
  const MonotonicTime t0{};
  EXPECT_TRUE(guard.accept(std::string(BrokerReplayGuard::kMaxNonceBytes, 'n'), t0));
  EXPECT_FALSE(guard.accept(std::string(BrokerReplayGuard::kMaxNonceBytes + 1, 'n'), t0));
  for (std::size_t i = 1; i < BrokerReplayGuard::kMaxRemembered; ++i) {
    ASSERT_TRUE(guard.accept("nonce-" + std::to_string(i), t0));
  }
  EXPECT_FALSE(guard.accept("one-too-many", t0)) << "full: refused rather than grown";
  EXPECT_TRUE(guard.accept("one-too-many", t0 + 300s)) << "room again once the old ones expire";
}

TEST(AgentBrokerErrorTest, Descriptions) {
  using Code = AgentBrokerErrorCode;
  EXPECT_STREQ(AgentBrokerError(Code::addressInUse).what(),
               "Another Zembrol is already running and owns the agent socket");
  EXPECT_STREQ(AgentBrokerError(Code::bind, 98).what(), "bind(98)");
  EXPECT_STREQ(AgentBrokerError(Code::createSocket, 24).what(), "createSocket(24)");
  EXPECT_STREQ(AgentBrokerError(Code::listen, 22).what(), "listen(22)");
  EXPECT_STREQ(AgentBrokerError(Code::invalidPath).what(), "invalidPath");
  EXPECT_STREQ(AgentBrokerError(Code::replay).what(), "replay");
  EXPECT_STREQ(AgentBrokerError(Code::accept, 22).what(), "accept(22)");
  EXPECT_STREQ(AgentBrokerError(Code::tooManyParked).what(), "tooManyParked");
  EXPECT_EQ(AgentBrokerError(Code::bind, 98), AgentBrokerError(Code::bind, 98));
  EXPECT_FALSE(AgentBrokerError(Code::bind, 98) == AgentBrokerError(Code::bind, 48));
}

TEST_F(BrokerTest, SecondInstanceIsRefusedWhileTheFirstKeepsServing) {
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  auto first = startBroker();
  struct stat before {};
  ::stat(socketPath().c_str(), &before);

  LocalAgentBroker second(std::string(hookprotocol::kBrokerDirectoryName), m_recorder.handler(),
                          options());
  try {
    second.start();
    FAIL() << "second start succeeded";
  } catch (const AgentBrokerError& error) {
    EXPECT_EQ(error.code(), AgentBrokerErrorCode::addressInUse);
    EXPECT_STREQ(error.what(), "Another Zembrol is already running and owns the agent socket");
  }
  second.stop();
  struct stat after {};
  ASSERT_EQ(::stat(socketPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  UnixClient client(socketPath());
  client.send(envelopeText("event", "still-here"));
  EXPECT_NE(client.readToEnd().value_or(""), "");
}

TEST_F(BrokerTest, SecondInstanceIsRefusedEvenBeforeTheFirstSocketAnswers) {
  // The moment between another instance's bind and listen, when its socket cannot be told
  // from a stale one: simulated by taking the first instance's socket file away.
  auto first = startBroker();
  ASSERT_EQ(::unlink(socketPath().c_str()), 0);
  LocalAgentBroker second(std::string(hookprotocol::kBrokerDirectoryName), m_recorder.handler(),
                          options());
  try {
    second.start();
    FAIL() << "two instances serve one socket";
  } catch (const AgentBrokerError& error) {
    EXPECT_EQ(error.code(), AgentBrokerErrorCode::addressInUse);
  }
  first->stop();
  EXPECT_NO_THROW(second.start()) << "free again once the first has stopped";
}

TEST_F(BrokerTest, StaleSocketFileIsReplaced) {
  std::filesystem::create_directories(m_home.path() / "dev.zembrol.Zembrol/run");
  ::close(bindSocketAt(socketPath()));  // bound and never cleaned up, as after a crash
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  auto broker = startBroker();
  UnixClient client(socketPath());
  client.send(envelopeText("event", "after-stale"));
  EXPECT_NE(client.readToEnd().value_or(""), "");
}

TEST_F(BrokerTest, StopLeavesASocketThatAnotherInstancePutInPlace) {
  auto broker = startBroker();
  ::unlink(socketPath().c_str());
  const int other = bindSocketAt(socketPath());
  broker->stop();
  EXPECT_TRUE(std::filesystem::exists(socketPath()));
  ::close(other);
}

TEST_F(BrokerTest, PathTooLongForTheAddressIsInvalid) {
  BrokerOptions o = options();
  o.applicationSupportDirectory = m_home.str() + "/" + std::string(120, 'p');
  LocalAgentBroker broker(std::string(hookprotocol::kBrokerDirectoryName), m_recorder.handler(), o);
  try {
    broker.start();
    FAIL() << "started on a path longer than sun_path";
  } catch (const AgentBrokerError& error) {
    EXPECT_EQ(error.code(), AgentBrokerErrorCode::invalidPath);
  }
}

TEST_F(BrokerTest, HelperThatHangsUpCancelsTheParkedHandler) {
  BrokerOptions o = options();
  o.cancelGrace = 500ms;
  auto broker = startBroker(o);
  auto helper = spawnHelper(R"({"hook_event_name":"PermissionRequest"})", {"--provider", "claude"});
  helper->flushInput();
  ASSERT_TRUE(waitUntil([&] { return m_recorder.count() == 1; }));
  EXPECT_FALSE(m_recorder.cancelled(0));

  helper->kill(SIGKILL);
  helper->wait();
  // Well before the 600 s reply deadline, which is the only other way out.
  ASSERT_TRUE(waitUntil([&] { return m_recorder.cancelled(0); }, 30s));
  // The handler never answers: the connection closes once its grace is over.
  EXPECT_TRUE(waitUntil([&] { return broker->activeConnections() == 0; }, 30s));
}

TEST_F(BrokerTest, HandlerFinishesWithinItsGraceAndNothingIsWritten) {
  BrokerOptions o = options();
  o.cancelGrace = 60s;  // long enough that only the handler's answer can end the wait
  auto broker = startBroker(o);
  UnixClient client(socketPath());
  client.send(envelopeText("request", "grace"));
  ASSERT_TRUE(waitUntil([&] { return m_recorder.count() == 1; }));
  client.shutdownWrite();  // an orderly close of the helper's side counts as hanging up
  ASSERT_TRUE(waitUntil([&] { return m_recorder.cancelled(0); }, 30s));

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(broker->activeConnections(), 1u) << "the broker waits for the handler's clean-up";
  m_recorder.replyTo(0, decisionReply("grace", JSONValue(JSONValue::Object{{"late", true}})));
  EXPECT_EQ(client.readToEnd(), "") << "a reply after the hang-up is never written";
  EXPECT_TRUE(waitUntil([&] { return broker->activeConnections() == 0; }, 30s));
}

TEST_F(BrokerTest, ReplyDeadlineClosesWithoutCancelling) {
  auto broker = startBroker(manualClockOptions());
  UnixClient client(socketPath());
  client.send(envelopeText("request", "slow"));
  ASSERT_TRUE(waitUntil([&] { return m_recorder.count() == 1; }));
  EXPECT_FALSE(client.readToEnd(500)) << "open while the handler thinks";
  m_clock.advance(600s);
  EXPECT_EQ(client.readToEnd(), "");
  EXPECT_FALSE(m_recorder.cancelled(0));
  m_recorder.replyTo(0, BrokerEnvelope::acceptedReceipt("slow"));  // goes nowhere, harmlessly
}

TEST_F(BrokerTest, OversizedReplyIsNotSent) {
  m_recorder.setAnswer([](const BrokerEnvelope& e) {
    return decisionReply(e.nonce, JSONValue(std::string(hookprotocol::kMaxEnvelopeBytes, 'r')));
  });
  auto broker = startBroker();
  UnixClient client(socketPath());
  client.send(envelopeText("request", "huge"));
  EXPECT_EQ(client.readToEnd(), "");
}

TEST_F(BrokerTest, ParkedRequestsLeaveTheSendingSlotsFreeForLaterHooks) {
  auto broker = startBroker();
  std::vector<std::unique_ptr<UnixClient>> parked;
  for (int i = 0; i < 40; ++i) {
    parked.push_back(std::make_unique<UnixClient>(socketPath()));
    ASSERT_TRUE(parked.back()->connected()) << i;
    parked.back()->send(envelopeText("request", "n" + std::to_string(i)));
  }
  ASSERT_TRUE(waitUntil([&] { return m_recorder.count() == 40u; })) << m_recorder.count();
  EXPECT_EQ(broker->parkedRequests(), 40u);
  EXPECT_EQ(broker->sendingConnections(), 0u);

  // An event of another session is answered at once, whatever is parked.
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  const ProcessResult result = runHelper(
      R"({"hook_event_name":"SessionStart","session_id":"other"})", {"--provider", "claude"});
  EXPECT_TRUE(result.exited && result.exitStatus == 0);
  ASSERT_EQ(m_recorder.count(), 41u) << "the helper's event reached the handler before it returned";
  EXPECT_EQ(broker->parkedRequests(), 40u);

  std::size_t first = 0;
  while (m_recorder.call(first).envelope.nonce != "n0") ++first;
  m_recorder.replyTo(first, BrokerEnvelope::acceptedReceipt("n0"));
  EXPECT_NE(parked[0]->readToEnd().value_or(""), "");
  EXPECT_TRUE(waitUntil([&] { return broker->parkedRequests() == 39u; }));
  for (std::size_t i = 0; i < 40; ++i) m_recorder.replyTo(i, std::nullopt);
}

TEST_F(BrokerTest, RequestBeyondTheParkedBoundIsClosedAtOnceWhileEventsAreServed) {
  LogCapture log;
  BrokerOptions o = options();
  o.maxParkedRequests = 3;
  auto broker = startBroker(o);
  std::vector<std::unique_ptr<UnixClient>> parked;
  for (int i = 0; i < 3; ++i) {
    parked.push_back(std::make_unique<UnixClient>(socketPath()));
    parked.back()->send(envelopeText("request", "p" + std::to_string(i)));
  }
  // A request is parked before its handler is told of it: wait for both.
  ASSERT_TRUE(
      waitUntil([&] { return broker->parkedRequests() == 3u && m_recorder.count() == 3u; }));

  UnixClient fourth(socketPath());
  fourth.send(envelopeText("request", "fourth"));
  EXPECT_EQ(fourth.readToEnd(), "") << "closed without reply: the agent asks itself";
  EXPECT_EQ(m_recorder.count(), 3u);
  EXPECT_TRUE(log.contains("zembrol.broker refused reason=tooManyParked pid=" +
                           std::to_string(::getpid())));

  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  UnixClient event(socketPath());
  event.send(envelopeText("event", "still-served"));
  EXPECT_EQ(BrokerEnvelope::decode(event.readToEnd().value_or("")),
            BrokerEnvelope::acceptedReceipt("still-served"));
  for (std::size_t i = 0; i < 3; ++i) m_recorder.replyTo(i, std::nullopt);
}

TEST_F(BrokerTest, SilentSendersFillTheSendingSlotsUntilTheirDeadlineWithoutSpinning) {
  LogCapture log;
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  BrokerOptions o = manualClockOptions();
  o.maxSendingConnections = 16;
  auto broker = startBroker(o);
  std::vector<std::unique_ptr<UnixClient>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<UnixClient>(socketPath()));
  ASSERT_TRUE(waitUntil([&] { return broker->sendingConnections() == 16u; }));
  UnixClient waiting(socketPath());
  ASSERT_TRUE(waiting.connected()) << "queued in the listen backlog";
  waiting.send(envelopeText("event", "waits"));
  EXPECT_TRUE(
      waitUntil([&] { return log.contains("zembrol.broker sending slots full count=16"); }));

  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(500ms);
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(m_recorder.count(), 0u) << "not served while 16 are still sending";
  const auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  // A loop that spins burns the whole half second; waiting threads use next to nothing.
  EXPECT_LT(cpu(after) - cpu(before), 300ms) << "waiting for a slot must not busy-loop";

  m_clock.advance(1s);  // the silent ones have sent nothing for a second
  EXPECT_EQ(BrokerEnvelope::decode(waiting.readToEnd().value_or("")),
            BrokerEnvelope::acceptedReceipt("waits"));
  EXPECT_EQ(silent[0]->readToEnd(), "");
  EXPECT_TRUE(log.contains("zembrol.broker refused reason=envelopeTimeout pid=" +
                           std::to_string(::getpid())));
}

// Clients that connect and say nothing, as many as there are sending slots, once held every
// hook behind them for ten seconds at a time. Now they go after a second, and the hook that
// waited in the backlog is served.
TEST_F(BrokerTest, SixtyFourSilentConnectionsHoldARealHookForAboutASecondOnly) {
  LogCapture log;
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  auto broker = startBroker(manualClockOptions());
  std::vector<std::unique_ptr<UnixClient>> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<UnixClient>(socketPath()));
  ASSERT_TRUE(waitUntil([&] { return broker->sendingConnections() == 64u; }))
      << "64 may send at once: " << broker->sendingConnections();
  ASSERT_TRUE(
      waitUntil([&] { return log.contains("zembrol.broker sending slots full count=64"); }));

  auto helper = spawnHelper(R"({"hook_event_name":"SessionStart","session_id":"behind"})",
                            {"--provider", "claude"});
  helper->flushInput();
  m_clock.advance(1s);
  const ProcessResult result = helper->wait();
  EXPECT_TRUE(result.exited && result.exitStatus == 0 && !result.timedOut);
  EXPECT_EQ(result.out + result.err, "");
  ASSERT_EQ(m_recorder.count(), 1u) << "the hook was served, not given up on";
  EXPECT_EQ(*m_recorder.call(0).envelope.payload.findString("session_id"), "behind");
  // A connection is counted when accepted; one whose thread began its wait only after that
  // step (a busy machine) goes at a later one.
  for (auto& client : silent) {
    std::optional<std::string> closed;
    EXPECT_TRUE(waitUntil(
        [&] { return (closed = client->readToEnd(100)) || (m_clock.advance(1s), false); }));
    EXPECT_EQ(closed, "");
  }
}

// Senders that stop halfway through their envelope, as many as there are sending slots, once
// held every hook behind them for ten seconds. Each now has a second from its first byte, and the
// permission request waiting in the backlog gets its answer.
TEST_F(BrokerTest, SixtyFourStalledHalfSendersHoldARealHookForAboutASecondOnly) {
  LogCapture log;
  const JSONValue decision = *JSONValue::parse(
      R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})");
  m_recorder.setAnswer([&](const BrokerEnvelope& e) { return decisionReply(e.nonce, decision); });
  auto broker = startBroker(manualClockOptions());
  const std::string envelope = envelopeText("request", "stalled");
  std::vector<std::unique_ptr<UnixClient>> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<UnixClient>(socketPath()));
    stalled.back()->send(std::string_view(envelope).substr(0, envelope.size() / 2));
  }
  ASSERT_TRUE(waitUntil([&] { return broker->sendingConnections() == 64u; }))
      << "64 may send at once: " << broker->sendingConnections();
  ASSERT_TRUE(
      waitUntil([&] { return log.contains("zembrol.broker sending slots full count=64"); }));
  for (auto& client : stalled) {
    ASSERT_TRUE(waitUntil([&] { return client->unreadBytes() == 0; })) << "its half was read";
  }
  EXPECT_FALSE(stalled[0]->readToEnd(300)) << "open while within its second";

  auto helper = spawnHelper(R"({"hook_event_name":"PermissionRequest","session_id":"behind"})",
                            {"--provider", "claude"});
  helper->flushInput();
  m_clock.advance(1s);
  const ProcessResult result = helper->wait();
  EXPECT_TRUE(result.exited && result.exitStatus == 0 && !result.timedOut);
  EXPECT_EQ(result.out, decision.dump() + "\n") << "the agent got its answer";
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(m_recorder.count(), 1u) << "only the whole envelope reached the handler";
  EXPECT_EQ(*m_recorder.call(0).envelope.payload.findString("session_id"), "behind");
  EXPECT_TRUE(log.contains("zembrol.broker refused reason=envelopeTimeout pid=" +
                           std::to_string(::getpid())));
  for (auto& client : stalled) {
    std::optional<std::string> closed;
    EXPECT_TRUE(waitUntil(
        [&] { return (closed = client->readToEnd(100)) || (m_clock.advance(1s), false); }));
    EXPECT_EQ(closed, "");
  }
}

// Processor time (clock ticks, user and system) of each of this process's threads.
std::map<std::string, long> cpuTicksByThread() {
  std::map<std::string, long> ticks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name's closing parenthesis; utime and stime are the 14th and 15th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
      if (index == 14) utime = std::stol(field);
      if (index == 15) {
        stime = std::stol(field);
        break;
      }
    }
    ticks[task.path().filename()] = utime + stime;
  }
  return ticks;
}

// Voluntary context switches of each of this process's threads.
std::map<std::string, long> wakeUpsByThread() {
  std::map<std::string, long> counts;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        counts[task.path().filename()] = std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return counts;
}

// A parked request sleeps on its socket and its reply: nothing wakes it until one of them
// moves, however long the user takes, also when its helper sends stray bytes after the envelope
// (only a hang-up counts). A hang-up is still seen at once.
TEST_F(BrokerTest, AParkedRequestWaitsWithoutWakingUntilItsHelperHangsUp) {
  auto broker = startBroker();
  UnixClient client(socketPath());
  client.send(envelopeText("request", "parked"));
  ASSERT_TRUE(waitUntil([&] { return m_recorder.count() == 1; }));
  UnixClient chatty(socketPath());  // recorded second
  chatty.send(envelopeText("request", "chatty"));
  ASSERT_TRUE(waitUntil([&] { return m_recorder.count() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return broker->parkedRequests() == 2; }));
  std::this_thread::sleep_for(100ms);  // the connections have begun their wait
  chatty.send("stray bytes after the envelope\n");

  const auto before = wakeUpsByThread();
  const auto cpuBefore = cpuTicksByThread();
  std::this_thread::sleep_for(2s);
  const auto after = wakeUpsByThread();
  const auto cpuAfter = cpuTicksByThread();
  const std::string self = std::to_string(::gettid());
  for (const auto& [thread, count] : after) {
    if (thread == self || !before.contains(thread)) continue;
    EXPECT_LE(count - before.at(thread), 1) << "thread " << thread << " woke while it waited";
  }
  // A wait woken by the stray bytes would turn at once, again and again, without sleeping.
  const long tick = ::sysconf(_SC_CLK_TCK);
  for (const auto& [thread, ticks] : cpuAfter) {
    if (thread == self || !cpuBefore.contains(thread)) continue;
    EXPECT_LT(ticks - cpuBefore.at(thread), tick / 4) << "thread " << thread << " spun";
  }
  EXPECT_FALSE(m_recorder.cancelled(1)) << "stray bytes are no hang-up";

  client.shutdownWrite();
  EXPECT_TRUE(waitUntil([&] { return m_recorder.cancelled(0); }));
  EXPECT_EQ(client.readToEnd(), "");
  chatty.shutdownWrite();
  EXPECT_TRUE(waitUntil([&] { return m_recorder.cancelled(1); }));
  EXPECT_TRUE(waitUntil([&] { return broker->activeConnections() == 0; }));
}

TEST_F(BrokerTest, PeerOfAnotherUserIsRefused) {
  LogCapture log;
  BrokerOptions o = options();
  o.expectedPeerUid = ::geteuid() + 1;
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  auto broker = startBroker(o);
  UnixClient client(socketPath());
  client.send(envelopeText("event", "stranger"));
  EXPECT_EQ(client.readToEnd(), "");
  EXPECT_EQ(m_recorder.count(), 0u);
  EXPECT_TRUE(
      log.contains("zembrol.broker refused reason=peerRejected pid=" + std::to_string(::getpid())));
}

TEST_F(BrokerTest, FailingAcceptLoopReportsItsErrorAndLeavesNoSocketBehind) {
  LogCapture log;
  std::atomic<bool> failPoll{false};
  std::mutex reportedMutex;
  std::vector<AgentBrokerError> reported;
  std::thread::id reportedOn;
  BrokerOptions o = options();
  o.firstByteDeadline = o.envelopeDeadline;  // the first client speaks only after the failure
  o.poll = [&failPoll](pollfd* fds, unsigned long count, int timeout) {
    if (failPoll) {
      errno = EINVAL;
      return -1;
    }
    return ::poll(fds, count, timeout);
  };
  o.onFailure = [&](const AgentBrokerError& error) {
    std::lock_guard lock(reportedMutex);
    reported.push_back(error);
    reportedOn = std::this_thread::get_id();
  };
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  auto broker = startBroker(o);
  EXPECT_EQ(broker->status().state, BrokerStatus::State::listening);

  UnixClient acceptedBefore(socketPath());
  ASSERT_TRUE(waitUntil([&] { return broker->sendingConnections() == 1u; }));
  failPoll = true;
  UnixClient wakesTheLoop(socketPath());
  ASSERT_TRUE(waitUntil([&] { return broker->status().state == BrokerStatus::State::failed; }));
  EXPECT_EQ(broker->status().failure, AgentBrokerError(AgentBrokerErrorCode::accept, EINVAL));
  // The status turns first; the log line and the report follow on the broker's thread.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(reportedMutex);
    return !reported.empty();
  }));
  {
    std::lock_guard lock(reportedMutex);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_STREQ(reported[0].what(), "accept(22)");
    EXPECT_NE(reportedOn, std::this_thread::get_id()) << "told on the broker's own thread";
  }
  EXPECT_TRUE(log.contains("zembrol.broker accept failed reason=accept(22)"));
  EXPECT_FALSE(std::filesystem::exists(socketPath())) << "no socket left that nobody answers";
  EXPECT_FALSE(UnixClient(socketPath()).connected());
  // A connection accepted before the failure is still served.
  acceptedBefore.send(envelopeText("event", "accepted-before"));
  EXPECT_EQ(BrokerEnvelope::decode(acceptedBefore.readToEnd().value_or("")),
            BrokerEnvelope::acceptedReceipt("accepted-before"));

  // The helper finds no application and returns at once, silent.
  const ProcessResult helper =
      runHelper(R"({"hook_event_name":"PermissionRequest"})", {"--provider", "claude"});
  EXPECT_TRUE(helper.exited && helper.exitStatus == 0 && !helper.timedOut);
  EXPECT_EQ(helper.out + helper.err, "");

  failPoll = false;
  broker->start();  // serves again
  EXPECT_EQ(broker->status().state, BrokerStatus::State::listening);
  UnixClient client(socketPath());
  client.send(envelopeText("event", "after-failure"));
  EXPECT_EQ(BrokerEnvelope::decode(client.readToEnd().value_or("")),
            BrokerEnvelope::acceptedReceipt("after-failure"));
  broker->stop();
  EXPECT_EQ(broker->status().state, BrokerStatus::State::stopped);
}

TEST_F(BrokerTest, DestroyingTheBrokerEndsAndJoinsEveryConnectionThread) {
  const std::size_t threadsBefore = entriesIn("/proc/self/task");
  BrokerOptions o = options();
  o.cancelGrace = 100ms;
  auto broker = startBroker(o);
  std::vector<std::unique_ptr<UnixClient>> parked;
  for (int i = 0; i < 20; ++i) {
    parked.push_back(std::make_unique<UnixClient>(socketPath()));
    parked.back()->send(envelopeText("request", "d" + std::to_string(i)));
  }
  std::vector<std::unique_ptr<UnixClient>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<UnixClient>(socketPath()));
  ASSERT_TRUE(waitUntil([&] { return broker->activeConnections() == 25u; }));
  // Every request reached its handler (a connection is counted before its envelope is read).
  ASSERT_TRUE(waitUntil([&] { return m_recorder.count() == 20u; }));
  EXPECT_GT(entriesIn("/proc/self/task"), threadsBefore + 20);

  broker.reset();
  // Joined, not detached: none of them is still running. The kernel may list a joined thread
  // for a moment after the join returns, so allow it that moment, not the connections' time.
  EXPECT_TRUE(waitUntil([&] { return entriesIn("/proc/self/task") == threadsBefore; }, 1s))
      << entriesIn("/proc/self/task") << " threads, " << threadsBefore << " before";
  for (std::size_t i = 0; i < 20; ++i) EXPECT_TRUE(m_recorder.cancelled(i)) << i;
  EXPECT_EQ(parked[0]->readToEnd(), "");
}

// Sends `bytes` to the socket from a child process running as `uid`; true when a reply came.
bool sendAsUser(std::uint32_t uid, const std::string& path, const std::string& bytes) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: the parent has threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char reply[256];
    ::_exit(::recv(fd, reply, sizeof reply, 0) > 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(BrokerTest, RealSecondUserIsRefusedOnBothSides) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr std::uint32_t kNobody = 65534;
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  // Open the way to the socket so only the credential checks stand between the two users.
  const auto openTheWay = [&] {
    for (const auto& p : {m_home.path(), m_home.path() / "dev.zembrol.Zembrol",
                          m_home.path() / "dev.zembrol.Zembrol/run"}) {
      ::chmod(p.c_str(), 0755);
    }
    ::chmod(socketPath().c_str(), 0666);
  };

  // Control: a broker told to admit that user does hear from it.
  BrokerOptions admitting = options();
  admitting.expectedPeerUid = kNobody;
  auto broker = startBroker(admitting);
  openTheWay();
  ASSERT_TRUE(sendAsUser(kNobody, socketPath(), envelopeText("event", "as-nobody")));
  ASSERT_EQ(m_recorder.count(), 1u);

  // The helper, run as that user, will not talk to a server of another user at all.
  if (std::filesystem::exists("/usr/bin/setpriv")) {
    ChildProcess helper(ZEMBROL_HOOK_HELPER, {"--provider", "claude"},
                        {{"XDG_DATA_HOME", m_home.str()}},
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    helper.setInput(R"({"hook_event_name":"PermissionRequest","session_id":"s"})");
    const ProcessResult result = helper.wait();
    EXPECT_TRUE(result.exited && result.exitStatus == 0);
    EXPECT_EQ(result.out + result.err, "");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(m_recorder.count(), 1u) << "the helper sent nothing to a foreign server";
  }
  broker.reset();

  // The default broker refuses a peer of another user.
  broker = startBroker();
  openTheWay();
  EXPECT_FALSE(sendAsUser(kNobody, socketPath(), envelopeText("event", "refused")));
  EXPECT_EQ(m_recorder.count(), 1u);
}

TEST_F(BrokerTest, RunFolderThatIsNotPrivateRefusesToStart) {
  // Whoever controls the run folder controls the socket the helpers trust.
  const auto run = m_home.path() / "dev.zembrol.Zembrol/run";
  std::filesystem::create_directories(run.parent_path());
  testing::TempDir elsewhere;
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(elsewhere.path(), run);
  // What start() says when it refuses: "" when it started.
  const auto refusal = [&] {
    LocalAgentBroker broker(std::string(hookprotocol::kBrokerDirectoryName), m_recorder.handler(),
                            options());
    try {
      broker.start();
    } catch (const std::filesystem::filesystem_error& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  EXPECT_NE(refusal().find("run folder is a symbolic link"), std::string::npos)
      << "a link to elsewhere";
  struct stat target {};
  ASSERT_EQ(::stat(elsewhere.path().c_str(), &target), 0);
  EXPECT_EQ(target.st_mode & 0777, 0755u) << "the link's target keeps its mode";
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "zembrol.lock"));
  std::filesystem::remove(run);

  std::ofstream(run) << "a file where the folder goes";
  EXPECT_NE(refusal().find("run folder is not a folder"), std::string::npos);
  std::filesystem::remove(run);

  if (::geteuid() != 0) return;
  std::filesystem::create_directory(run);
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  EXPECT_NE(refusal().find("run folder belongs to another user"), std::string::npos);
  struct stat foreignFolder {};
  ASSERT_EQ(::stat(run.c_str(), &foreignFolder), 0);
  EXPECT_EQ(foreignFolder.st_mode & 0777, 0755u) << "another user's folder is left as it is";
  EXPECT_FALSE(std::filesystem::exists(run / "zembrol.sock"));
}

TEST_F(BrokerTest, StartStopLoopLeaksNoDescriptorOrThread) {
  m_recorder.setAnswer(
      [](const BrokerEnvelope& e) { return BrokerEnvelope::acceptedReceipt(e.nonce); });
  LocalAgentBroker broker(std::string(hookprotocol::kBrokerDirectoryName), m_recorder.handler(),
                          options());
  const auto warmUp = [&](int i) {
    broker.start();
    UnixClient client(socketPath());
    client.send(envelopeText("event", "loop" + std::to_string(i)));
    client.readToEnd();
    broker.stop();
  };
  warmUp(-1);
  ASSERT_TRUE(waitUntil([&] { return broker.activeConnections() == 0; }));
  const std::size_t fds = entriesIn("/proc/self/fd");
  const std::size_t threads = entriesIn("/proc/self/task");
  for (int i = 0; i < 30; ++i) warmUp(i);
  ASSERT_TRUE(waitUntil([&] { return broker.activeConnections() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return entriesIn("/proc/self/task") <= threads; }))
      << entriesIn("/proc/self/task") << " threads, was " << threads;
  EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
}

}  // namespace
}  // namespace zembrol
