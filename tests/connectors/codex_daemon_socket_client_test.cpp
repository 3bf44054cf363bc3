/*
 * Plays the Codex daemon on a Unix socket and checks what the client sends and how its turn ends.
 * The client runs on a thread of its own while the test answers step by step: upgrade, initialize,
 * then the turn itself. serverFrame() and readClientFrame() write and read WebSocket frames for
 * the daemon's side. Both threads meet in the future from startTurn(), which holds the error
 * thrown or nothing on success. The order of reads and answers has to follow the protocol, because
 * each side waits for the other.
 */
#include "connectors/codex_daemon_socket_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/unix_test_server.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Failure = CodexDaemonClient::Failure;
using testing::UnixPeer;
using testing::UnixTestServer;

// Header names are in lower case here, unlike in the client's own request. The accept value is the
// same for every connection, whatever key the client sent, and turns succeed with it.
constexpr const char* kAccept =
    "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
    "sec-websocket-accept: ignored=\r\n\r\n";

// Builds one complete frame with the mask bit clear, as a WebSocket server sends it. A length
// below 126 fits in the second byte; up to 65535 it follows the marker 126 in two bytes, and above
// that the marker 127 in eight. A payload of 300 bytes gives 126, 1, 44.
std::string serverFrame(std::uint8_t opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    frame += {static_cast<char>(126), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  } else {
    frame.push_back(static_cast<char>(127));
    // The most significant byte goes first. The shift must be signed, as the loop ends when it
    // drops from 0 to -8.
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  return frame.append(payload);
}
std::string text(const json& message) { return serverFrame(0x1, message.dump()); }

// The member first keeps the final bit and the opcode together, so 0x81 is a text frame that is
// complete in itself.
struct ClientFrame {
  std::uint8_t first = 0;
  bool masked = false;
  std::string payload;
};

// One frame as the client wrote it, unmasked.
std::optional<ClientFrame> readClientFrame(UnixPeer& peer) {
  const auto head = peer.readExactly(2);
  if (!head) return std::nullopt;
  ClientFrame frame{static_cast<std::uint8_t>((*head)[0]), ((*head)[1] & 0x80) != 0, {}};
  // The low seven bits are either the length or a marker: 126 announces two further length bytes,
  // 127 eight.
  std::uint64_t n = static_cast<std::uint8_t>((*head)[1]) & 0x7F;
  if (n >= 126) {
    const auto extended = peer.readExactly(n == 126 ? 2 : 8);
    if (!extended) return std::nullopt;
    n = 0;
    // The bytes 1 and 44 give 1 * 256 + 44 = 300. The cast keeps bytes from 0x80 up from being
    // sign-extended where char is signed.
    for (char byte : *extended) n = (n << 8) | static_cast<std::uint8_t>(byte);
  }
  const auto mask = frame.masked ? peer.readExactly(4) : std::optional<std::string>("\0\0\0\0");
  const auto payload = peer.readExactly(static_cast<std::size_t>(n));
  if (!mask || !payload) return std::nullopt;
  // The four mask bytes repeat along the payload, so byte 5 is decoded with mask byte 1. Applying
  // the same XOR a second time restores the original.
  for (std::size_t i = 0; i < payload->size(); ++i)
    frame.payload.push_back(static_cast<char>((*payload)[i] ^ (*mask)[i % 4]));
  return frame;
}

// Gives nothing unless the next frame is a masked, final text frame. Text that does not parse
// becomes a discarded json value instead of an exception, so has_value() only tells that such a
// frame came, not that it held valid JSON.
std::optional<json> readClientMessage(UnixPeer& peer) {
  const auto frame = readClientFrame(peer);
  if (!frame || frame->first != 0x81 || !frame->masked) return std::nullopt;
  return json::parse(frame->payload, nullptr, false);
}

// The upgrade request, read up to its blank line (the client sends nothing more until answered).
std::optional<std::string> readUpgradeRequest(UnixPeer& peer) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    const auto bytes = peer.readSome();
    // An empty read means that the client has closed the connection; without this check the loop
    // would not end.
    if (!bytes || bytes->empty()) return std::nullopt;
    request += *bytes;
  }
  return request;
}

class CodexDaemonSocketClientTest : public ::testing::Test {
 protected:
  std::string socketPath() const { return (m_dir.path() / "control.sock").string(); }

  // Runs one turn on its own thread: the failure it threw, or none.
  std::future<std::optional<CodexDaemonError>> startTurn(
      CodexDaemonSocketClient::Options options = {}, std::chrono::milliseconds timeout = 8s,
      std::string path = {}) {
    if (path.empty()) path = socketPath();
    // The async launch policy is what lets the client block while the test acts as the daemon. The
    // future waits for the turn in its destructor, so a test that returns early still does not
    // leave the thread running. Options and path are copied into the lambda because they are gone
    // once this method returns.
    return std::async(std::launch::async, [=]() -> std::optional<CodexDaemonError> {
      try {
        CodexDaemonSocketClient(options).startTurn("thread-1", "Hello, \"Codex\"", path, timeout);
      } catch (const CodexDaemonError& error) {
        return error;
      }
      return std::nullopt;
    });
  }

  // Accepts the client and answers its upgrade with `answer`.
  UnixPeer upgraded(UnixTestServer& server, std::string_view answer = kAccept) {
    auto peer = server.accept();
    EXPECT_TRUE(peer.has_value());
    EXPECT_TRUE(readUpgradeRequest(*peer).has_value());
    peer->send(answer);
    return std::move(*peer);
  }

  // Reads the initialize request and answers it; then reads "initialized" and turn/start.
  void throughInitialize(UnixPeer& peer) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. Such asserts need a
    // void function, so upgraded(), which returns the peer, has to use EXPECT.
    ASSERT_TRUE(readClientMessage(peer).has_value());
    peer.send(text({{"id", 1}, {"result", {{"userAgent", "codex"}}}}));
    // With both messages read, the client is known to have sent turn/start, and what a test sends
    // next meets a client waiting for the answer to id 2.
    ASSERT_TRUE(readClientMessage(peer).has_value());
    ASSERT_TRUE(readClientMessage(peer).has_value());
  }

  // The fixture is built anew for each test, so each gets its own directory and socket path.
  testing::TempDir m_dir;
};

TEST_F(CodexDaemonSocketClientTest, TurnIsTheExpectedExchange) {
  UnixTestServer server(socketPath());
  std::vector<std::string> keys;
  // Two rounds against the same server give two keys to compare.
  for (int round = 0; round < 2; ++round) {
    auto turn = startTurn();
    auto peer = server.accept();
    ASSERT_TRUE(peer.has_value());
    const auto request = readUpgradeRequest(*peer);
    ASSERT_TRUE(request.has_value());
    // The match covers the whole request, so an added, missing or reordered header fails. The key
    // is 16 bytes in base64: 22 characters and two padding signs.
    const std::regex form(
        "GET / HTTP/1\\.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*request, match, form)) << *request;
    keys.push_back(match[1]);

    // The answer comes in three reads, the first frame's bytes with the last.
    const std::string answer = kAccept;
    // The pauses make it likely that the client sees separate reads. The last piece carries a
    // frame right behind the blank line, so bytes read beyond the upgrade answer must be kept and
    // decoded as frames.
    peer->send(answer.substr(0, 10));
    std::this_thread::sleep_for(20ms);
    peer->send(answer.substr(10, 30));
    std::this_thread::sleep_for(20ms);
    peer->send(answer.substr(40) + text({{"method", "configWarning"}, {"params", json::object()}}));

    EXPECT_EQ(
        readClientMessage(*peer),
        (json{{"id", 1},
              {"method", "initialize"},
              {"params",
               {{"clientInfo", {{"name", "zembrol"}, {"title", "Zembrol"}, {"version", "1"}}}}}}));
    // Skipped on the way: a server request with id 1, a ping, binary data, text that is no
    // object, a response to another id.
    peer->send(text({{"id", 1}, {"method", "item/tool/call"}, {"params", json::object()}}) +
               serverFrame(0x9, "ping") + serverFrame(0x2, "\x01\x02") + text(json::array({1})) +
               serverFrame(0x1, "{broken") +
               text({{"id", 7}, {"error", {{"message", "not ours"}}}}) +
               text({{"id", 1}, {"result", {{"userAgent", "codex"}}}}));
    // This must be the very next frame from the client, so a reply to the ping or to the tool call
    // would fail here.
    EXPECT_EQ(readClientMessage(*peer), (json{{"method", "initialized"}}));
    EXPECT_EQ(
        readClientMessage(*peer),
        (json{{"id", 2},
              {"method", "turn/start"},
              {"params",
               {{"threadId", "thread-1"},
                {"input", json::array({{{"type", "text"}, {"text", "Hello, \"Codex\""}}})}}}}));
    // The notification comes first and must not end the turn; the result with id 2 does.
    peer->send(text({{"method", "turn/started"}, {"params", json::object()}}) +
               text({{"id", 2}, {"result", {{"turn", {{"id", "t"}}}}}}));
    EXPECT_EQ(turn.get(), std::nullopt);
    EXPECT_TRUE(peer->closedByClient()) << "the client hangs up after the acknowledgement";
  }
  EXPECT_NE(keys[0], keys[1]) << "a new key for every connection";
}

TEST_F(CodexDaemonSocketClientTest, FailuresOfTheExchange) {
  struct Case {
    const char* name;
    std::string answer;        // to the upgrade
    std::string afterRequest;  // once the client sent turn/start
    Failure failure;
    std::string message;
  };
  // Only the header of a text frame, without the payload it promises. 16777216 comes out as the
  // length bytes 0, 0, 0, 0, 1, 0, 0, 0.
  auto announce = [](std::uint64_t n) {
    std::string header{char(0x81), char(127)};
    for (int shift = 56; shift >= 0; shift -= 8)
      header.push_back(static_cast<char>((n >> shift) & 0xFF));
    return header;
  };
  // An error object without a usable message still counts as a rejection, with "error" as its
  // text. The close frame carries status 1000, a normal closure, which is a failure all the same
  // while the turn is unanswered. An empty afterRequest means that the daemon hangs up right after
  // turn/start.
  const Case cases[] = {
      {"error with a message", kAccept,
       text({{"id", 2}, {"error", {{"code", -32600}, {"message", "thread not found: x"}}}}),
       Failure::rejected, "thread not found: x"},
      {"error without a message", kAccept, text({{"id", 2}, {"error", {{"code", 1}}}}),
       Failure::rejected, "error"},
      {"error whose message is no text", kAccept, text({{"id", 2}, {"error", {{"message", 5}}}}),
       Failure::rejected, "error"},
      {"close frame", kAccept, serverFrame(0x8, "\x03\xe8"), Failure::closed, ""},
      {"length past the limit", kAccept, announce(16'777'216), Failure::closed, ""},
      {"end of stream", kAccept, "", Failure::closed, ""},
      {"refused upgrade", "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n", "",
       Failure::handshake, ""},
  };
  UnixTestServer server(socketPath());
  for (const Case& c : cases) {
    auto turn = startTurn();
    UnixPeer peer = upgraded(server, c.answer);
    // After a refused upgrade the client sends no initialize, so there is nothing to read.
    if (c.failure != Failure::handshake) {
      throughInitialize(peer);
      if (!c.afterRequest.empty()) peer.send(c.afterRequest);
    }
    // Closing before waiting for the result gives the client its end of stream; otherwise the row
    // that sends nothing would run into the timeout.
    peer.close();
    const auto failure = turn.get();
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_EQ(failure->failure(), c.failure) << c.name;
    EXPECT_EQ(failure->message(), c.message) << c.name;
  }
  // A rejected initialize ends the turn there.
  auto turn = startTurn();
  UnixPeer peer = upgraded(server);
  ASSERT_TRUE(readClientMessage(peer).has_value());
  peer.send(text({{"id", 1}, {"error", {{"message", "Not initialized"}}}}));
  EXPECT_TRUE(peer.closedByClient());
  const auto failure = turn.get();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->failure(), Failure::rejected);
  EXPECT_EQ(std::string(failure->what()), "Not initialized");
}

TEST_F(CodexDaemonSocketClientTest, NoDaemonWithoutAConnection) {
  // Nobody listening.
  auto absent = startTurn();
  ASSERT_TRUE(absent.get().has_value());
  // Needs a turn of its own, as get() has already used up the result of the first.
  EXPECT_EQ(startTurn().get()->failure(), Failure::noDaemon);

  // A path of 104 bytes is refused before connecting; 103 bytes still connect.
  const std::string base = m_dir.str() + "/";
  // Keeps the subtractions below from wrapping around. With a base of 40 bytes the names get 64
  // and 63 letters.
  ASSERT_LT(base.size() + 8, 103u);
  const std::string longPath = base + std::string(104 - base.size(), 's');
  const std::string fitting = base + std::string(103 - base.size(), 's');
  ASSERT_EQ(longPath.size(), 104u);
  {
    // A server does listen at the long path, so the failure can't be put down to a missing socket.
    UnixTestServer server(longPath);
    const auto failure = startTurn({}, 8s, longPath).get();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->failure(), Failure::noDaemon);
    EXPECT_FALSE(server.hasWaitingClient()) << "no connection was made";
  }
  UnixTestServer server(fitting);
  auto turn = startTurn({}, 8s, fitting);
  UnixPeer peer = upgraded(server);
  throughInitialize(peer);
  peer.send(text({{"id", 2}, {"result", json::object()}}));
  EXPECT_EQ(turn.get(), std::nullopt);
}

TEST_F(CodexDaemonSocketClientTest, SilentDaemonTimesOutAtTheOneDeadline) {
  // Declared before the turn, so that it outlives the client thread that reads it through the
  // pointer.
  testing::ManualClock clock;
  UnixTestServer server(socketPath());
  auto turn = startTurn({std::nullopt, &clock}, 8s);
  UnixPeer peer = upgraded(server);
  throughInitialize(peer);
  // The deadline counts from the connection and covers every step.
  clock.advance(8s);
  const auto failure = turn.get();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->failure(), Failure::timeout);
  EXPECT_TRUE(peer.closedByClient());
}

TEST_F(CodexDaemonSocketClientTest, DaemonOfAnotherUserIsNoDaemon) {
  UnixTestServer server(socketPath());
  // The first option is the user the daemon must run as. The test server runs as the current user,
  // so one id higher can't match.
  auto turn = startTurn({::geteuid() + 1, nullptr});
  auto peer = server.accept();
  ASSERT_TRUE(peer.has_value());
  // An empty read is the end of the stream: the owner is checked after connecting but before the
  // upgrade request goes out.
  EXPECT_EQ(peer->readSome(), std::string()) << "closed without a byte sent to it";
  const auto failure = turn.get();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->failure(), Failure::noDaemon);

  // The checks above have run by now; the skip leaves out just the part with a server of another
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "a real second user needs root";
  ::chmod(m_dir.str().c_str(), 0777);
  const std::string foreignPath = m_dir.str() + "/foreign.sock";
  testing::ForeignUserServer foreign(foreignPath, 65534);
  ASSERT_TRUE(foreign.listening());
  // With default options a daemon of another user is refused as well, without an expected id being
  // passed.
  const auto refused = startTurn({}, 8s, foreignPath).get();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->failure(), Failure::noDaemon);
  // A failed connection would also report noDaemon, so the accept shows that the refusal came
  // after connecting.
  EXPECT_TRUE(foreign.waitForAccepts(1)) << "it did reach the socket";
}

}  // namespace
}  // namespace zembrol
