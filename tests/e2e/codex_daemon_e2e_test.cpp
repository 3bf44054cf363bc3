// The real Codex daemon in a temporary HOME: `codex app-server daemon start` opens its control
// socket, and Zembrol's daemon client starts turns through it on a thread made there; the
// scripted model hears the text.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "claude_code_harness.h"
#include "codex_harness.h"
#include "connectors/codex_daemon_socket_client.h"
#include "connectors/websocket_framing.h"
#include "support/child_process.h"
#include "support/fake_codex_program.h"
#include "support/fake_responses_server.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::CodexSandbox;
using testing::FakeResponsesServer;

constexpr const char* kText = "zembrol-daemon-e2e: please carry on";

// The scripted model closes every turn with a message.
FakeResponsesServer::Script closingMessage() {
  // The script's one item is a plain assistant message in the place of a tool call, so the model
  // asks Codex for nothing and the turn can finish without an approval.
  FakeResponsesServer::Script script;
  script.toolCall = {
      {"type", "message"},
      {"id", "msg_zembrol_daemon"},
      {"role", "assistant"},
      {"status", "completed"},
      {"content",
       json::array(
           {{{"type", "output_text"}, {"text", "Carried on."}, {"annotations", json::array()}}})}};
  return script;
}

// A second client of the daemon, to make the thread the test sends to. Only the frames this
// setup needs; fails the test on anything else.
class ThreadMaker {
 public:
  // Failures do not throw: when socket() gives -1, connect() fails as well, m_connected stays
  // false and makeThread returns nothing.
  explicit ThreadMaker(const std::string& path)
      : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most one byte less than its size is copied, so the path stays
    // terminated. A longer path would be cut short, which is why the test checks its length first.
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~ThreadMaker() { ::close(m_fd); }

  std::optional<std::string> makeThread(const std::string& cwd) {
    if (!m_connected || !write(websocket::upgradeRequest("dGhlIHNhbXBsZSBub25jZQ==")))
      return std::nullopt;
    std::string answer;
    // A stream may deliver the answer in pieces, so bytes are gathered until the whole head is
    // there. The loop ends only then, so the lookup after it is sure to find one.
    while (!websocket::findUpgradeAnswer(answer)) {
      const auto bytes = readSome();
      if (!bytes) return std::nullopt;
      answer += *bytes;
    }
    const auto found = websocket::findUpgradeAnswer(answer);
    if (!websocket::acceptsUpgrade(found->head)) return std::nullopt;
    // The last read may have brought the start of the first frame along with the head. If 200
    // bytes came and the head took 180, the other 20 go to the frame reader; dropping them would
    // put it out of step with the stream.
    m_frames.append(std::string_view(answer).substr(found->consumed));
    // The order is that of the protocol: initialize, its answer, the initialized notification, and
    // only then thread/start. The ids 1 and 2 count for this connection alone.
    send({{"id", 1},
          {"method", "initialize"},
          {"params",
           {{"clientInfo", {{"name", "zembrol-e2e"}, {"title", "e2e"}, {"version", "1"}}}}}});
    if (!response(1)) return std::nullopt;
    send({{"method", "initialized"}});
    send({{"id", 2}, {"method", "thread/start"}, {"params", {{"cwd", cwd}}}});
    const auto started = response(2);
    if (!started) return std::nullopt;
    const json id = (*started)["result"]["thread"]["id"];
    return id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt;
  }

 private:
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the daemon into an error return, where SIGPIPE would end the whole test program.
      const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 1) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void send(const json& message) {
    // WebSocket requires frames from a client to be masked; a fixed mask will do for a test.
    write(websocket::encodeClientTextFrame(message.dump(), {1, 2, 3, 4}));
  }
  std::optional<std::string> readSome() {
    // A silent daemon ends the read after 60 seconds instead of hanging the test. The bound holds
    // for each read, not for a whole answer; a timeout and a closed connection both come back as
    // nothing.
    timeval wait{60, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string block(65'536, '\0');
    const ssize_t n = ::recv(m_fd, block.data(), block.size(), 0);
    if (n < 1) return std::nullopt;
    block.resize(static_cast<std::size_t>(n));
    return block;
  }
  std::optional<json> response(int id) {
    for (;;) {
      std::optional<websocket::FrameReader::Event> event;
      // Frames left over from an earlier read are used up before the socket is read again, since
      // one read may hold several.
      while (!(event = m_frames.next())) {
        const auto bytes = readSome();
        if (!bytes) return std::nullopt;
        m_frames.append(*bytes);
      }
      if (event->kind != websocket::FrameReader::Event::Kind::frame) return std::nullopt;
      json message = json::parse(event->frame.payload, nullptr, false);
      // Notifications and answers to other ids are passed over. The test for "method" is needed
      // because the daemon numbers its own requests, and one of them could carry the id awaited
      // here. Text that does not parse is no object and is passed over too.
      if (message.is_object() && !message.contains("method") && message.value("id", -1) == id)
        return message;
    }
  }

  int m_fd;
  bool m_connected = false;
  websocket::FrameReader m_frames;
};

class CodexDaemonE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::skipRealAgents()) GTEST_SKIP() << "ZEMBROL_SKIP_REAL_AGENTS=1";
    ASSERT_TRUE(testing::installCodex().codex) << testing::installCodex().failure;
  }
  void TearDown() override {
    if (!m_sandbox) return;
    if (m_started) {
      const auto stopped = codex({"app-server", "daemon", "stop"});
      EXPECT_TRUE(stopped.exited && stopped.exitStatus == 0) << stopped.err;
    }
    // The daemon leaves its updater loop running after `stop`: end it by its recorded pid.
    const auto record = m_sandbox->codexHome() / "app-server-daemon/daemon-updater.pid";
    std::ifstream file(record);
    // A missing or unreadable record parses to a discarded value, which is no object, and then
    // nothing is signalled.
    const json updater = json::parse(file, nullptr, false);
    // Only a pid above 1 is used: kill() takes 0 as the caller's own process group, and 1 is the
    // init process.
    if (updater.is_object() && updater.value("pid", 0) > 1) {
      const int pid = updater["pid"].get<int>();
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      const std::string command((std::istreambuf_iterator<char>(cmdline)),
                                std::istreambuf_iterator<char>());
      // The recorded pid may by now belong to some other process, so the signal goes out only if
      // the command line still names the update loop.
      if (command.find("pid-update-loop") != std::string::npos) {
        ::kill(pid, SIGTERM);
        EXPECT_TRUE(testing::waitUntil(
            [&] { return ::kill(pid, 0) != 0 || testing::processReaped(pid); }, 20s));
      }
    }
    // Last, because the stop command finds its daemon through the sandbox's HOME and CODEX_HOME,
    // and the pid record lies in its folder.
    m_sandbox.reset();
  }

  testing::ProcessResult codex(const std::vector<std::string>& arguments) {
    return testing::runProcess(*testing::installCodex().codex, arguments, "", {}, 120s);
  }

  std::optional<CodexSandbox> m_sandbox;
  bool m_started = false;
};

TEST_F(CodexDaemonE2ETest, TurnStartedThroughTheDaemonReachesTheModel) {
  FakeResponsesServer model(closingMessage());
  m_sandbox.emplace(model.baseUrl(), "fake-model");
  const std::string socketPath =
      (m_sandbox->home() / ".codex/app-server-control/app-server-control.sock").string();
  // Keeps the path well within sun_path, which holds 108 bytes on Linux, so that ThreadMaker
  // connects to the full path.
  ASSERT_LT(socketPath.size(), 104u);

  const auto started = codex({"app-server", "daemon", "start"});
  // Set before the result is checked, so that TearDown also stops a daemon whose start reported a
  // failure.
  m_started = true;
  ASSERT_TRUE(started.exited && started.exitStatus == 0) << started.out << started.err;
  ASSERT_TRUE(std::filesystem::is_symlink(socketPath))
      << "the control socket is a link into the temporary folder";
  // is_symlink looks at the link itself, while is_socket follows it: together they show that the
  // link leads to a real socket.
  ASSERT_TRUE(std::filesystem::is_socket(socketPath));

  // Lives to the end of the test, so the connection that made the thread is still open when the
  // other client starts a turn on it.
  ThreadMaker maker(socketPath);
  const auto thread = maker.makeThread(m_sandbox->project().string());
  ASSERT_TRUE(thread.has_value());

  CodexDaemonSocketClient client;
  // Returning without an exception means that the daemon took the turn. Whether the text got as
  // far as the model is seen only in the requests that the model server recorded.
  EXPECT_NO_THROW(client.startTurn(*thread, kText, socketPath, 8s));
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        for (const auto& request : model.requests()) {
          if (request.body.find(kText) != std::string::npos) return true;
        }
        return false;
      },
      60s))
      << "the model never heard the text";

  // Well formed as a UUID but the name of no thread, so the refusal concerns the missing thread
  // and not the shape of the id.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  try {
    client.startTurn(unknown, kText, socketPath, 8s);
    ADD_FAILURE() << "a turn on an unknown thread was accepted";
  } catch (const CodexDaemonError& error) {
    EXPECT_EQ(error.failure(), CodexDaemonClient::Failure::rejected);
    EXPECT_EQ(error.message(), "thread not found: " + unknown);
  }
}

}  // namespace
}  // namespace zembrol
