/*
 * Runs fetchCodexLimits against shell scripts that pose as the codex program and record their
 * arguments, input lines and process ids. A full exchange is one line in, a reply with id 0, two
 * more lines in, then a reply with id 1 that holds the limits. The tests vary those replies, add
 * noise, or let the script hang or quit, then check the item returned and, where the child's end
 * matters, that it was reaped.
 */
#include "remote/codex_limits.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_codex_program.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using Window = RemoteLimitsPayload::Window;
using testing::FakeCodexProgram;
using testing::TempDir;

// Long enough for a script to answer on a loaded machine; only the hung child waits for it.
constexpr std::chrono::milliseconds kGenerous{20000};

// The pieces join into a single line, since each message is one line. Whole and fractional numbers
// are mixed (12 and 40.5, a reset on the second and one half a second later) to show that both are
// read.
const char* kBothWindows =
    R"({"id":1,"result":{"rateLimits":{"primary":{"usedPercent":12,"windowDurationMins":300,)"
    R"("resetsAt":1767240000},"secondary":{"usedPercent":40.5,"windowDurationMins":10080,)"
    R"("resetsAt":1767484800.5},"planType":"plus"}}})";

// A script that answers initialize with `initReply`, reads the two lines that follow and
// answers with `reply`.
std::string answering(const std::string& initReply, const std::string& reply) {
  // The replies stand inside single quotes in the script, so they must not contain one themselves.
  // The three takes match the three messages the client sends.
  return "take\nemit '" + initReply + "'\ntake\ntake\nemit '" + reply + "'\ndrain";
}

TEST(CodexLimitsTest, AsksInTheDesignedOrderAndReadsTheWindows) {
  TempDir dir;
  FakeCodexProgram codex(dir.path(),
                         answering(R"({"id":0,"result":{"userAgent":"x"}})", kBothWindows));
  const auto item = fetchCodexLimits(codex.path(), kGenerous);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->provider, "codex");
  EXPECT_EQ(item->providerName, "Codex");
  EXPECT_EQ(item->plan, std::optional<std::string>("plus"));
  // Windows come primary first. Length and percentage are taken as they are, and resetsAt is read
  // as seconds, fraction included.
  EXPECT_EQ(item->windows, (std::vector<Window>{{300, 12, remoteDate(1767240000)},
                                                {10080, 40.5, remoteDate(1767484800.5)}}));
  EXPECT_FALSE(item->note.has_value());
  EXPECT_FALSE(item->asOf.has_value());
  EXPECT_TRUE(item->usage.empty());

  EXPECT_EQ(codex.lines("args"), std::vector<std::string>{"app-server"});
  const auto input = codex.input();
  // Stops the test here if a line is missing, because the indexes below rely on all three.
  // Comparing parsed JSON leaves key order and spacing free.
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(input[0]), nlohmann::json::parse(R"({"id":0,"method":"initialize",
      "params":{"clientInfo":{"name":"zembrol","title":"Zembrol","version":"1"},
                "capabilities":{"experimentalApi":false}}})"));
  EXPECT_EQ(nlohmann::json::parse(input[1]),
            nlohmann::json::parse(R"({"method":"initialized","params":{}})"));
  EXPECT_EQ(nlohmann::json::parse(input[2]),
            nlohmann::json::parse(R"({"id":1,"method":"account/rateLimits/read"})"));
  ASSERT_EQ(codex.pids().size(), 1u);
  EXPECT_TRUE(testing::processReaped(codex.pids()[0]));
}

TEST(CodexLimitsTest, ReadsWhatTheReplyHolds) {
  struct Case {
    const char* name;
    std::string initReply;
    std::string reply;
    std::optional<std::vector<Window>> windows;  // none: no item
  };
  const std::string init = R"({"id":0,"result":{}})";
  // A window needs an integer length: 60.5 drops it, and with no window left there is no item. The
  // reset time is optional, so "soon" only leaves that field empty. An error reply to initialize
  // does not stop the exchange, but one to the limits request gives nothing.
  const Case cases[] = {
      {"an error reply to initialize still goes on",
       R"({"id":0,"error":{"code":-32600,"message":"no"}})", kBothWindows,
       std::vector<Window>{{300, 12, remoteDate(1767240000)},
                           {10080, 40.5, remoteDate(1767484800.5)}}},
      {"secondary only", init,
       R"({"id":1,"result":{"rateLimits":{"primary":null,"secondary":{"usedPercent":3,"windowDurationMins":60}}}})",
       std::vector<Window>{{60, 3, std::nullopt}}},
      {"a reset time that is not a number", init,
       R"({"id":1,"result":{"rateLimits":{"primary":{"usedPercent":3.5,"windowDurationMins":60,"resetsAt":"soon"}}}})",
       std::vector<Window>{{60, 3.5, std::nullopt}}},
      {"a window without an integer length", init,
       R"({"id":1,"result":{"rateLimits":{"primary":{"usedPercent":3,"windowDurationMins":60.5}}}})",
       std::nullopt},
      {"neither window", init, R"({"id":1,"result":{"rateLimits":{"planType":"plus"}}})",
       std::nullopt},
      {"an error reply", init,
       R"({"id":1,"error":{"code":-32600,"message":"codex account authentication required to read rate limits"}})",
       std::nullopt},
      {"an unreadable result", init, R"({"id":1,"result":"nope"})", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so that the recorded process ids are those of this child
    // alone.
    TempDir dir;
    FakeCodexProgram codex(dir.path(), answering(c.initReply, c.reply));
    const auto item = fetchCodexLimits(codex.path(), kGenerous);
    // Once both sides are known to agree, a present item also means that the expected windows can
    // be dereferenced.
    ASSERT_EQ(item.has_value(), c.windows.has_value()) << c.name;
    if (item) {
      EXPECT_EQ(item->windows, *c.windows) << c.name;
    }
    ASSERT_EQ(codex.pids().size(), 1u) << c.name;
    EXPECT_TRUE(testing::processReaped(codex.pids()[0])) << c.name;
  }
}

TEST(CodexLimitsTest, SkipsNoiseAndAnOverlongLine) {
  TempDir dir;
  // Noise before the replies: not JSON, not an object, a notification, a 2 MiB line, an
  // unrelated reply; a repeated initialize reply sends nothing more.
  FakeCodexProgram codex(dir.path(),
                         "take\n"
                         "emit 'starting up'\n"
                         "emit '[1,2]'\n"
                         "emit '{\"method\":\"note\",\"params\":{}}'\n"
                         "emit '{\"id\":0,\"result\":{}}'\n"
                         "emit '{\"id\":0,\"result\":{}}'\n"
                         "take\ntake\n"
                         "head -c 2097152 /dev/zero | tr '\\0' 'x'; echo\n"
                         "emit '{\"id\":7,\"result\":{}}'\n"
                         "emit '" +
                             std::string(kBothWindows) +
                             "'\n"
                             "drain");
  const auto item = fetchCodexLimits(codex.path(), kGenerous);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->windows.size(), 2u);
  // A second reply with id 0 must not set off the next two messages again, which would make five
  // lines instead of three.
  EXPECT_EQ(codex.input().size(), 3u);
}

TEST(CodexLimitsTest, ARequestOfTheAppServerWithTheSameIdIsNotTheReply) {
  TempDir dir;
  // Before the reply, the app-server asks something of its own under the id of our request.
  FakeCodexProgram codex(dir.path(),
                         "take\n"
                         "emit '{\"id\":0,\"result\":{}}'\n"
                         "take\ntake\n"
                         "emit '{\"id\":1,\"method\":\"account/login\",\"params\":{}}'\n"
                         "emit '" +
                             std::string(kBothWindows) +
                             "'\n"
                             "drain");
  // The script's request carries id 1 but also a method, and that marks it as a request. Taken for
  // the reply, it would hold no limits and the result would be empty.
  const auto item = fetchCodexLimits(codex.path(), kGenerous);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->windows.size(), 2u);
}

TEST(CodexLimitsTest, AHungChildIsTerminatedAtTheTimeOutAndReaped) {
  TempDir dir;
  // The script reads initialize and then neither answers nor looks at its input again, so closing
  // the pipe would not end it; the child has to be terminated.
  FakeCodexProgram codex(dir.path(), "take\nwhile :; do sleep 1; done");
  EXPECT_FALSE(fetchCodexLimits(codex.path(), 500ms).has_value());
  ASSERT_EQ(codex.pids().size(), 1u);
  EXPECT_TRUE(testing::processReaped(codex.pids()[0]));
}

TEST(CodexLimitsTest, CancellingEndsTheExchangeAtOnceAndReapsTheChild) {
  TempDir dir;
  FakeCodexProgram codex(dir.path(), "take\nwhile :; do sleep 1; done");
  CancellationSource source;
  std::thread canceller([&] {
    // Waiting for the process id makes sure that the cancel meets a running child and not a fetch
    // that has yet to start.
    testing::waitUntil([&] { return !codex.pids().empty(); });
    source.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  // A check that does not stop the test, so the join below is always reached; a thread still
  // joinable when destroyed would end the whole program.
  EXPECT_FALSE(fetchCodexLimits(codex.path(), kGenerous, source.token()).has_value());
  canceller.join();
  // Half of the 20 s limit is 10 s. Returning sooner shows that the cancel ended the exchange and
  // not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous / 2);
  ASSERT_EQ(codex.pids().size(), 1u);
  EXPECT_TRUE(testing::processReaped(codex.pids()[0]));
}

// An early exit and a program that cannot be started both come back as an empty result, not as an
// exception. The first must still be reaped; the second has no process id to check.
TEST(CodexLimitsTest, AChildThatEndsOrCannotStartGivesNothing) {
  TempDir dir;
  FakeCodexProgram quits(dir.path() / "quits", "take\nexit 3");
  EXPECT_FALSE(fetchCodexLimits(quits.path(), kGenerous).has_value());
  EXPECT_TRUE(testing::processReaped(quits.pids().at(0)));
  EXPECT_FALSE(fetchCodexLimits((dir.path() / "missing").string(), kGenerous).has_value());
}

}  // namespace
}  // namespace zembrol
