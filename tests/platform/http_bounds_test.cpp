// Both HTTP clients read an answer only up to its size limit and its deadline, whatever the
// server writes: a real server on 127.0.0.1 plays the faults.

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace zembrol
