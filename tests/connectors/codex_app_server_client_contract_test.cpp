// What every CodexAppServerClient promises its caller, run against the real client (with a
// scripted `codex` child) and against the fake the integration tests drive. A fake that drifts
// from the real client fails here, not silently in the tests that rely on it.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/codex_app_server_process.h"
#include "support/fake_codex_program.h"
#include "support/fake_connectors.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using State = CodexAppServerClient::State;
using testing::waitUntil;

// Makes clients of one kind and shows what reached their child.
class FakeWorld {
 public:
  std::shared_ptr<CodexAppServerClient> make(CodexAppServerClient::MessageHandler onMessage) {
    return m_fakes.appServerClientFactory()(std::move(onMessage));
  }
  std::string program() const { return "/usr/bin/codex"; }
  // The contract test calls this before it makes the client and before it asks for program(). The
  // order matters for the real world, where this changes the path that program() returns.
  void programCannotStart() {
    m_fakes.prepareAppServerClient = [](testing::FakeCodexAppServerClient& client) {
      client.startError = "No such file or directory";
    };
  }
  std::vector<std::string> methodsSent() const {
    std::vector<std::string> methods;
    // A world serves one client per test, so the first one is the one meant.
    for (const auto& message : m_fakes.appServerClients.at(0)->sent) {
      methods.push_back(message.method.value_or(""));
    }
    return methods;
  }
  // The child writes a "hello" notification.
  void childSaysHello() {
    JSONRPCMessage hello;
    hello.method = "hello";
    m_fakes.appServerClients.at(0)->emit(hello);
  }

 private:
  testing::FakeConnectors m_fakes;
};

class RealWorld {
 public:
  std::shared_ptr<CodexAppServerClient> make(CodexAppServerClient::MessageHandler onMessage) {
    return std::make_shared<CodexAppServerProcess>(std::move(onMessage));
  }
  std::string program() const { return m_program; }
  void programCannotStart() { m_program = (m_dir.path() / "missing").string(); }
  // What the child read, less the client's own handshake.
  std::vector<std::string> methodsSent() const {
    std::vector<std::string> methods;
    for (const std::string& line : m_codex.input()) {
      const auto message = JSONRPCMessage::parse(line);
      // A line that does not parse is listed under a text of its own, so the comparison in the
      // test fails visibly instead of the line getting lost.
      const std::string method = message ? message->method.value_or("") : "not a message";
      // The fake client records no handshake, so these two are left out to make both worlds give
      // the same list.
      if (method != "initialize" && method != "initialized") methods.push_back(method);
    }
    return methods;
  }
  // The script says hello by itself once the handshake is done.
  void childSaysHello() {}

 private:
  testing::TempDir m_dir;
  // Declared after m_dir and before m_program, because each is built from the one before it. The
  // two "take" steps read "initialize" and "initialized"; "hello" follows at once, perhaps before
  // the test asks for it. The test therefore waits for it to have been received, in whatever
  // order.
  testing::FakeCodexProgram m_codex{
      m_dir.path() / "bin",
      R"(take; emit '{"id":0,"result":{"userAgent":"fake"}}'; take; emit '{"method":"hello","params":{}}'; drain)"};
  std::string m_program = m_codex.path();
};

template <class World>
class CodexAppServerClientContract : public ::testing::Test {
 protected:
  std::shared_ptr<CodexAppServerClient> makeClient() {
    return m_world.make([this](const JSONRPCMessage& message) {
      // The real client calls this on its reading thread, while the test polls received() from its
      // own.
      std::lock_guard lock(m_mutex);
      m_received.push_back(message.method.value_or(""));
    });
  }
  bool received(const std::string& method) {
    std::lock_guard lock(m_mutex);
    return std::find(m_received.begin(), m_received.end(), method) != m_received.end();
  }
  // Sending must throw, so a plain return is a failure too. An exception of another type is not
  // caught here and fails the test by itself.
  static void expectNotRunning(CodexAppServerClient& client) {
    JSONRPCMessage message;
    message.id = JSONValue(1);
    message.method = "thread/start";
    try {
      client.send(message);
      ADD_FAILURE() << "sent without a child";
    } catch (const CodexAppServerError& error) {
      EXPECT_EQ(error.failure(), CodexAppServerClient::Failure::notRunning);
    }
  }

  World m_world;
  std::mutex m_mutex;
  std::vector<std::string> m_received;
};

using Worlds = ::testing::Types<FakeWorld, RealWorld>;
// Puts "Fake" or "Real" into the test names, so a failure says which client broke the contract.
class WorldNames {
 public:
  template <class World>
  static std::string GetName(int) {
    return std::is_same_v<World, FakeWorld> ? "Fake" : "Real";
  }
};
TYPED_TEST_SUITE(CodexAppServerClientContract, Worlds, WorldNames);

TYPED_TEST(CodexAppServerClientContract, ANewClientIsStoppedAndItsIdsStartAtOne) {
  const auto client = this->makeClient();
  EXPECT_EQ(client->state(), State::stopped);
  // nextID() just looks, while takeNextID() uses the number up: 1 is seen, 1 is taken, then 2 is
  // next.
  EXPECT_EQ(client->nextID(), 1);
  EXPECT_EQ(client->takeNextID(), 1);
  EXPECT_EQ(client->nextID(), 2);
}

TYPED_TEST(CodexAppServerClientContract, MessagesGoBothWaysOnceStartedAndStopEndsThat) {
  const auto client = this->makeClient();
  this->expectNotRunning(*client);

  client->start(this->m_world.program());
  // start() may return before the handshake is over, so the test waits for ready before it sends.
  ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready; }));
  JSONRPCMessage message;
  message.id = JSONValue(static_cast<double>(client->takeNextID()));
  message.method = "thread/start";
  message.params = JSONValue(JSONValue::Object{});
  client->send(message);
  EXPECT_TRUE(waitUntil(
      [&] { return this->m_world.methodsSent() == std::vector<std::string>{"thread/start"}; }));
  this->m_world.childSaysHello();
  EXPECT_TRUE(waitUntil([&] { return this->received("hello"); }));

  client->stop();
  EXPECT_EQ(client->state(), State::stopped);
  this->expectNotRunning(*client);
}

TYPED_TEST(CodexAppServerClientContract, AProgramThatCannotStartThrowsLaunchAndStaysStarting) {
  this->m_world.programCannotStart();
  const auto client = this->makeClient();
  try {
    client->start(this->m_world.program());
    ADD_FAILURE() << "started";
  } catch (const CodexAppServerError& error) {
    EXPECT_EQ(error.failure(), CodexAppServerClient::Failure::launch);
    EXPECT_FALSE(std::string(error.what()).empty());
  }
  // The state does not go back to stopped. It says starting although no child exists, and send()
  // still reports notRunning.
  EXPECT_EQ(client->state(), State::starting);
  this->expectNotRunning(*client);
}

}  // namespace
}  // namespace zembrol
