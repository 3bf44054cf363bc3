/*
 * Runs the one-time pairing client against a local test relay and checks what an upload sends, how
 * the relay's answers become failures, and that a deletion finishes whatever happens. The tests
 * share one fixed secret, from which they derive the channel, token and seal key themselves to
 * compare with what the relay received. Calls answer on the event loop, so each one is followed by
 * a wait that keeps the loop running.
 */
#include "remote/one_time_pairing_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "model/base64.h"
#include "platform/http_client.h"
#include "remote/crypto.h"
#include "support/event_loop_wait.h"
#include "support/test_relay.h"

namespace zembrol {
namespace {

using testing::processEventsUntil;
using testing::TestRelay;
using Failure = OneTimePairingClient::Failure;
using namespace std::chrono_literals;

// Runs the event loop until `done` holds (the HTTP calls answer there).

OneTimePairingLink link(const std::string& relay) {
  // The secret is the same for every relay address, so a test can derive the channel and token
  // from link("") and compare them with an upload made elsewhere.
  return OneTimePairingLink{RemoteCrypto::Bytes(32, 7), relay};
}

const RemotePairing kPairing{"6F9619FF-8B86-D011-B42D-00C04FC964FF", RemoteCrypto::Bytes(32, 9)};

// Turns the callback into a return value by running the event loop until it has fired. An empty
// result means success, so finished is tracked apart from it; a wait that runs out also returns
// empty and is told apart only by the failed expectation.
std::optional<Failure> upload(HttpClient& http, const OneTimePairingLink& l,
                              std::chrono::milliseconds timeout = OneTimePairingClient::kTimeout) {
  bool finished = false;
  std::optional<Failure> result;
  OneTimePairingClient::putPayload(
      http, l, kPairing,
      [&](std::optional<Failure> failure) {
        result = failure;
        finished = true;
      },
      timeout);
  EXPECT_TRUE(processEventsUntil([&] { return finished; }));
  return result;
}

TEST(OneTimePairingClient, UploadsUnderThePairChannelWithItsToken) {
  const std::string channel = RemoteCrypto::pairChannel(link("").secret);
  const std::string token = RemoteCrypto::pairToken(link("").secret);
  ASSERT_EQ(channel.size(), 22u);
  ASSERT_EQ(token.size(), 43u);
  // One secret, one channel and token, whoever derives them.
  EXPECT_EQ(RemoteCrypto::pairChannel(link("x").secret), channel);

  struct Case {
    std::string basePath;
    std::string serverSuffix;
    std::string expectedPath;
  };
  // The API path joins the base path with a single slash whether or not the address ends in one,
  // and goes before a query: "/r?k=v" is called as "/r/v1/pair/<channel>?k=v".
  for (const Case& c :
       {Case{"", "", "/v1/pair/" + channel}, Case{"", "/", "/v1/pair/" + channel},
        Case{"/r", "/", "/r/v1/pair/" + channel}, Case{"/r", "?k=v", "/r/v1/pair/" + channel}}) {
    TestRelay relay(TestRelay::Options{false, c.basePath});
    HttpClient http;
    EXPECT_EQ(upload(http, link(relay.url() + c.serverSuffix)), std::nullopt) << c.expectedPath;
    const auto requests = relay.log();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].path(), c.expectedPath);
    // The pairing calls keep the server's query.
    EXPECT_EQ(requests[0].target.find("k=v") != std::string::npos,
              c.serverSuffix.find("k=v") != std::string::npos);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");

    // The stored pairing opens with the pair-seal key of the same secret and its AAD only.
    const auto slot = relay.pairSlot(channel);
    ASSERT_TRUE(slot);
    // The payload is the only field stored, so nothing about the pairing lies beside it unsealed.
    ASSERT_EQ(slot->size(), 1u);
    const auto sealed = base64::decode((*slot)["payload"].get<std::string>());
    ASSERT_TRUE(sealed);
    const auto key = RemoteCrypto::pairSealKey(link("").secret);
    EXPECT_EQ(RemoteCrypto::open<RemotePairing>(*sealed, key, "pair:" + channel), kPairing);
    // Each of the two failing opens changes one thing: here the key is right and the channel text
    // is not, below the text is right and the key comes from another secret.
    EXPECT_THROW(RemoteCrypto::open<RemotePairing>(*sealed, key, "pair:other"),
                 RemoteCrypto::Error);
    EXPECT_THROW(
        RemoteCrypto::open<RemotePairing>(
            *sealed, RemoteCrypto::pairSealKey(RemoteCrypto::Bytes(32, 8)), "pair:" + channel),
        RemoteCrypto::Error);
  }
}

TEST(OneTimePairingClient, StatusesBecomeItsFailures) {
  struct Case {
    int status;
    std::optional<Failure> expected;
  };
  for (const Case& c :
       {Case{401, Failure{Failure::Kind::gone, 401}}, Case{404, Failure{Failure::Kind::gone, 404}},
        Case{500, Failure{Failure::Kind::server, 500}},
        Case{429, Failure{Failure::Kind::server, 429}}}) {
    TestRelay relay;
    // The fault lasts for one request, so a client that quietly tried again would succeed and miss
    // the expected failure.
    relay.fail(TestRelay::Route::pair, TestRelay::Fault::status, 1, c.status);
    HttpClient http;
    EXPECT_EQ(upload(http, link(relay.url())), c.expected) << c.status;
  }
  EXPECT_EQ((Failure{Failure::Kind::server, 500}).description(), "server(500)");
}

TEST(OneTimePairingClient, NoUsableAnswerIsUnavailable) {
  HttpClient http;
  std::string deadURL;
  {
    // Destroyed at the end of the block, which leaves an address where no relay answers.
    TestRelay gone;
    deadURL = gone.url();
  }
  EXPECT_EQ(upload(http, link(deadURL)), (Failure{Failure::Kind::unavailable, 0}));

  TestRelay relay;
  relay.fail(TestRelay::Route::pair, TestRelay::Fault::stall);
  // The short timeout lets the client's own limit end the stalled call. The status is 0 because no
  // HTTP status arrived.
  EXPECT_EQ(upload(http, link(relay.url()), 300ms), (Failure{Failure::Kind::unavailable, 0}));
  // Several times over: a client may send a request again after a connection that ended early.
  relay.fail(TestRelay::Route::pair, TestRelay::Fault::notHttp, 5);
  EXPECT_EQ(upload(http, link(relay.url())), (Failure{Failure::Kind::unavailable, 0}));
  // An answer that never ends is read no further than the sealed pairing could be long.
  relay.fail(TestRelay::Route::pair, TestRelay::Fault::flood);
  EXPECT_EQ(upload(http, link(relay.url())), (Failure{Failure::Kind::unavailable, 0}));
  // 32 MiB leaves room for what the sockets buffer on the way, while a client that read on without
  // a limit would pass it.
  EXPECT_LT(relay.bytesSent(), 32u << 20);
}

// The callback carries no result, so the relay's slot shows the effect and the callback only that
// the call ended, even with no relay to reach.
TEST(OneTimePairingClient, DeletingIgnoresEveryOutcome) {
  HttpClient http;
  TestRelay relay;
  ASSERT_EQ(upload(http, link(relay.url())), std::nullopt);
  const std::string channel = RemoteCrypto::pairChannel(link("").secret);
  ASSERT_TRUE(relay.pairSlot(channel));
  for (int round = 0; round < 2; ++round) {  // the second finds nothing: 404
    bool finished = false;
    OneTimePairingClient::deletePayload(http, link(relay.url()), [&] { finished = true; });
    ASSERT_TRUE(processEventsUntil([&] { return finished; }));
    EXPECT_FALSE(relay.pairSlot(channel));
  }
  EXPECT_EQ(relay.log().back().method, "DELETE");
  EXPECT_EQ(relay.log().back().body, "");
  EXPECT_EQ(relay.log().back().header("content-type"), "");

  std::string deadURL;
  {
    TestRelay gone;
    deadURL = gone.url();
  }
  bool finished = false;
  OneTimePairingClient::deletePayload(http, link(deadURL), [&] { finished = true; });
  EXPECT_TRUE(processEventsUntil([&] { return finished; }));
}

}  // namespace
}  // namespace zembrol
