// Both HTTP clients read an answer only up to its size limit and its deadline, whatever the
// server writes: a real server on 127.0.0.1 plays the faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/http_session.h"
#include "support/event_loop_wait.h"
#include "support/http_test_server.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using Delivery = HttpResponse::Delivery;

constexpr std::uint64_t kMiB = 1024 * 1024;

// What a call came to, whichever client made it.
struct Got {
  int status = -1;  // -1: no whole answer
  std::size_t bodyBytes = 0;
  std::string why;  // "tooLarge", "timedOut" or the client's text; empty with a status
};

// A GET, or a PUT with a body (whose answer Qt's own manager kept reading past any limit).
Got viaSession(const std::string& url, std::size_t limit, std::chrono::milliseconds timeout,
               bool put = false) {
  HttpSession session(timeout);
  HttpCall call;
  call.url = url;
  if (put) {
    call.method = "PUT";
    call.body = "{}";
  }
  call.maximumBodyBytes = limit;
  const HttpAnswer answer = session.send(call);
  Got got{answer.status, answer.body.size(), {}};
  switch (answer.failure) {
    case HttpAnswer::Failure::none:
      break;
    case HttpAnswer::Failure::tooLarge:
      got.why = "tooLarge";
      break;
    case HttpAnswer::Failure::timedOut:
      got.why = "timedOut";
      break;
    case HttpAnswer::Failure::noAnswer:
      got.why = "noAnswer";
      break;
    case HttpAnswer::Failure::cancelled:
      got.why = "cancelled";
      break;
  }
  return got;
}

Got viaClient(const std::string& url, std::size_t limit, std::chrono::milliseconds timeout,
              bool put = false) {
  HttpClient client;
  HttpRequest request;
  request.url = QUrl(QString::fromStdString(url));
  if (put) {
    request.method = "PUT";
    request.body = QByteArray("{}");
  }
  request.maximumBodyBytes = static_cast<qint64>(limit);
  request.timeout = timeout;
  std::optional<HttpOutcome> outcome;
  client.send(request, [&](HttpOutcome o) { outcome = std::move(o); });
  EXPECT_TRUE(testing::processEventsUntil([&] { return outcome.has_value(); }, 60s));
  if (!outcome) return {};
  if (outcome->kind == HttpOutcome::Kind::status) {
    return {outcome->status, static_cast<std::size_t>(outcome->body.size()), {}};
  }
  std::string why = outcome->errorText;
  if (why.starts_with("answer longer than")) why = "tooLarge";
  if (why.starts_with("no whole answer within")) why = "timedOut";
  return {-1, 0, why};
}

struct Case {
  const char* name;
  Delivery delivery;
  std::size_t bodyBytes;  // the answer's body (or, chunked, each chunk)
  std::size_t limit;
  std::chrono::milliseconds timeout;
  int status;  // expected
  std::string why;
};

const Case kCases[] = {
    {"fits exactly", Delivery::normal, 1000, 1000, 20s, 200, ""},
    {"one byte too many, announced", Delivery::normal, 1001, 1000, 20s, -1, "tooLarge"},
    {"5 MB announced", Delivery::normal, 5'000'000, 4 * kMiB, 20s, -1, "tooLarge"},
    {"endless chunks", Delivery::endlessChunks, 64 * 1024, 4 * kMiB, 20s, -1, "tooLarge"},
    {"a chunk beyond the limit", Delivery::endlessChunks, 2 * kMiB, 1 * kMiB, 20s, -1, "tooLarge"},
    {"a byte every 10 ms", Delivery::trickleChunks, 10, 1 * kMiB, 300ms, -1, "timedOut"},
    {"a head announcing 1 GB", Delivery::trickleForever, 0, 1 * kMiB, 20s, -1, "tooLarge"},
};

class HttpBoundsTest : public ::testing::TestWithParam<bool> {};

TEST_P(HttpBoundsTest, AnAnswerIsReadOnlyUpToItsLimitAndItsDeadline) {
  const bool session = GetParam();
  for (const Case& c : kCases) {
    for (const bool put : {false, true}) {
      testing::HttpTestServer server("bounds", [&](const testing::HttpRequest&) {
        HttpResponse response;
        response.body = std::string(c.bodyBytes, 'x');
        response.delivery = c.delivery;
        return response;
      });
      const std::string url = server.baseUrl() + "/answer";
      const Got got = session ? viaSession(url, c.limit, c.timeout, put)
                              : viaClient(url, c.limit, c.timeout, put);
      const std::string name = std::string(c.name) + (put ? ", PUT" : ", GET");
      EXPECT_EQ(got.status, c.status) << name;
      EXPECT_EQ(got.why, c.why) << name;
      EXPECT_EQ(got.bodyBytes, c.status == 200 ? c.bodyBytes : 0u) << name;
      // Nothing more was read than the limit and what the sockets hold on the way.
      EXPECT_LT(server.bytesSent(), c.limit + c.bodyBytes + 32 * kMiB) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothClients, HttpBoundsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Session" : "Client"; });

TEST(HttpBoundsTest, ABodyWithinItsLimitArrivesWhole) {
  // Sizes around the pieces the answer is read in.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'536},
                                 std::size_t{65'537}, std::size_t{3 * kMiB}}) {
    testing::HttpTestServer server("bounds", [&](const testing::HttpRequest&) {
      HttpResponse response;
      response.body = std::string(size, 'y');
      return response;
    });
    EXPECT_EQ(viaSession(server.baseUrl() + "/", 3 * kMiB, 20s).bodyBytes, size);
    EXPECT_EQ(viaClient(server.baseUrl() + "/", 3 * kMiB, 20s).bodyBytes, size);
  }
}

// Many calls at once to one server: a few run at a time over kept-alive connections, the rest
// wait their turn, every one is answered, and the connections are used again.
TEST(HttpClientPoolTest, AFewConnectionsPerServerCarryEveryCall) {
  const auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  std::mutex mutex;
  int running = 0;
  int most = 0;
  testing::HttpTestServer server("pool", [&](const testing::HttpRequest& request) {
    {
      std::lock_guard lock(mutex);
      most = std::max(most, ++running);
    }
    std::this_thread::sleep_for(20ms);  // long enough for the calls to overlap
    {
      std::lock_guard lock(mutex);
      --running;
    }
    HttpResponse response;
    response.body = request.target;
    return response;
  });
  HttpClient client;
  const auto before = descriptors();
  for (int round = 0; round < 2; ++round) {
    constexpr int kCalls = 40;
    std::vector<std::string> answered;
    for (int i = 0; i < kCalls; ++i) {
      HttpRequest request;
      request.method = i % 2 ? "PUT" : "DELETE";
      request.url = QUrl(QString::fromStdString(server.baseUrl() + "/" + std::to_string(i)));
      if (i % 2) request.body = QByteArray("{}");
      client.send(request, [&](HttpOutcome outcome) {
        EXPECT_EQ(outcome.status, 200) << outcome.errorText;
        answered.push_back(outcome.body.toStdString());
      });
    }
    EXPECT_LE(client.callsInFlight(), HttpClient::kConnectionsPerServer);
    EXPECT_EQ(client.callsInFlight() + client.callsWaiting(), kCalls);
    ASSERT_TRUE(testing::processEventsUntil([&] { return answered.size() == kCalls; }, 60s));
    std::vector<std::string> expected;
    for (int i = 0; i < kCalls; ++i) expected.push_back("/" + std::to_string(i));
    std::sort(answered.begin(), answered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answered, expected);
    EXPECT_LE(most, HttpClient::kConnectionsPerServer);
    EXPECT_GE(client.idleConnections(), 1);
    EXPECT_LE(client.idleConnections(), HttpClient::kConnectionsPerServer);
    // Two descriptors a connection here: the client's and the server's.
    EXPECT_LE(descriptors(), before + 2 * HttpClient::kConnectionsPerServer);
  }
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 80u);
  EXPECT_EQ(log.front().header("connection"), "keep-alive");
}

// A cancelled call that waits for its turn is never sent and never answered.
TEST(HttpClientPoolTest, ACancelledWaitingCallIsNeverSent) {
  testing::HttpTestServer server("pool", [&](const testing::HttpRequest&) {
    std::this_thread::sleep_for(20ms);
    return HttpResponse{};
  });
  HttpClient client;
  int answered = 0;
  std::vector<HttpClient::Call> calls;
  for (int i = 0; i < HttpClient::kConnectionsPerServer + 2; ++i) {
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(server.baseUrl() + "/" + std::to_string(i)));
    calls.push_back(client.send(request, [&](HttpOutcome) { ++answered; }));
  }
  calls.back().cancel();
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return answered == HttpClient::kConnectionsPerServer + 1; }, 60s));
  EXPECT_EQ(client.callsWaiting(), 0);
  for (const auto& request : server.requests()) {
    EXPECT_NE(request.target, "/" + std::to_string(HttpClient::kConnectionsPerServer + 1));
  }
}

}  // namespace
}  // namespace zembrol
