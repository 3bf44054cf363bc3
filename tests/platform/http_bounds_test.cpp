// Both HTTP clients read an answer only up to its size limit and its deadline, whatever the
// server writes: a real server on 127.0.0.1 plays the faults.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"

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

// A kept connection carries the next call only when the last exchange on it ended cleanly on
// both sides; a server that let it go gets the call again on a new one, unless it had begun to
// answer.
TEST(HttpClientPoolTest, AKeptConnectionCarriesTheNextCallOnlyWhenItCan) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> firstHeaders;  // of the first answer
    std::vector<Delivery> second;  // how each arrival of the second call is answered
    bool kept;                     // the first call's connection waits for the next call
    int status;                    // the second call's; -1: none
    std::size_t arrivals;          // of the second call at the server
    bool sameConnection;           // the second call first came on the first's connection
  };
  const Case cases[] = {
      {"kept alive", {}, {Delivery::normal}, true, 200, 1, true},
      {"closed by the server once handed over",
       {},
       {Delivery::dropConnection, Delivery::normal},
       true,
       200,
       2,
       true},
      {"half answered on the kept connection",
       {},
       {Delivery::cutShort, Delivery::normal},
       true,
       -1,
       1,
       true},
      {"answered with Connection: close",
       {{"Connection", "close"}},
       {Delivery::normal},
       false,
       200,
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> arrivals{0};
    testing::HttpTestServer server("reuse", [&](const testing::HttpRequest& request) {
      HttpResponse response;
      response.body = "0123456789";
      if (request.path() == "/first") {
        response.headers = c.firstHeaders;
      } else {
        const std::size_t arrival = arrivals++;
        response.delivery = c.second.at(std::min(arrival, c.second.size() - 1));
      }
      return response;
    });
    HttpClient client;
    const auto call = [&](const std::string& path) {
      HttpRequest request;
      request.url = QUrl(QString::fromStdString(server.baseUrl() + path));
      std::optional<HttpOutcome> outcome;
      client.send(request, [&](HttpOutcome o) { outcome = std::move(o); });
      EXPECT_TRUE(testing::processEventsUntil([&] { return outcome.has_value(); }));
      return outcome.value_or(HttpOutcome{});
    };
    ASSERT_EQ(call("/first").status, 200);
    EXPECT_EQ(client.idleConnections(), c.kept ? 1 : 0);
    const HttpOutcome second = call("/second");
    EXPECT_EQ(second.kind == HttpOutcome::Kind::status ? second.status : -1, c.status)
        << second.errorText;
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 1 + c.arrivals);
    EXPECT_EQ(log[1].connection == log[0].connection, c.sameConnection);
  }
}

// A server that answers a PUT before it has read the body: the rest of the body would lead the
// next request on that connection, so the connection is not kept.
TEST(HttpClientPoolTest, AnAnswerBeforeTheWholeBodyWentOutEndsItsConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::atomic<bool> finished{false};
  // Reads the head only, answers, then reads nothing more until the test ends.
  std::thread early([&] {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 20'000) != 1) return;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(connection, &byte, 1, 0) == 1) {
      head += byte;
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    while (!finished) std::this_thread::sleep_for(10ms);
    ::close(connection);
  });
  HttpClient client;
  HttpRequest request;
  request.method = "PUT";
  request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/early").arg(ntohs(address.sin_port)));
  request.body = QByteArray(32 * 1024 * 1024, 'b');  // more than the sockets on the way hold
  std::optional<HttpOutcome> outcome;
  client.send(request, [&](HttpOutcome o) { outcome = std::move(o); });
  EXPECT_TRUE(testing::processEventsUntil([&] { return outcome.has_value(); }));
  finished = true;
  early.join();
  ::close(listener);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, 200);
  EXPECT_EQ(client.idleConnections(), 0);
}

// The client's timers on a scheduler the test moves: no real waiting for a time-out.
class HttpClientTimersTest : public ::testing::Test {
 protected:
  HttpRequest request(const std::string& path, std::chrono::milliseconds timeout = 60s) {
    HttpRequest r;
    r.url = QUrl(QString::fromStdString(server.baseUrl() + path));
    r.timeout = timeout;
    return r;
  }
  // Holds every request whose path starts with "/held" until the gate opens.
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler{clock};
  testing::HttpTestServer server{"timers", [this](const testing::HttpRequest& r) {
                                   if (r.path().starts_with("/held")) {
                                     std::unique_lock lock(mutex);
                                     changed.wait(lock, [&] { return opened; });
                                   }
                                   HttpResponse response;
                                   response.body = r.path();
                                   return response;
                                 }};
  // Opens the gate before the server joins its threads.
  struct Opener {
    HttpClientTimersTest* test;
    ~Opener() { test->open(); }
  } opener{this};
  HttpClient client{std::nullopt, &scheduler};
};

TEST_F(HttpClientTimersTest, AKeptConnectionIsClosedAfterThirtySecondsUnused) {
  std::optional<HttpOutcome> first;
  client.send(request("/one"), [&](HttpOutcome o) { first = std::move(o); });
  ASSERT_TRUE(testing::processEventsUntil([&] { return first.has_value(); }));
  ASSERT_EQ(first->status, 200);
  ASSERT_EQ(client.idleConnections(), 1);
  scheduler.advance(HttpClient::kIdleConnectionLifetime - 1ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(client.idleConnections(), 1);
  scheduler.advance(1ms);
  EXPECT_TRUE(testing::processEventsUntil([&] { return client.idleConnections() == 0; }));

  std::optional<HttpOutcome> second;
  client.send(request("/two"), [&](HttpOutcome o) { second = std::move(o); });
  ASSERT_TRUE(testing::processEventsUntil([&] { return second.has_value(); }));
  EXPECT_EQ(second->status, 200);
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].connection, log[0].connection) << "a new connection";
}

// With every connection of the common lane held: a priority call goes at once, a waiting call's
// deadline runs from its turn, and a call that waits longer than its turn timeout ends unsent.
TEST_F(HttpClientTimersTest, ACallWaitsForItsTurnWithinBoundsAndThePriorityLaneDoesNotWait) {
  int heldAnswers = 0;
  for (int i = 0; i < HttpClient::kConnectionsPerServer; ++i) {
    client.send(request("/held/" + std::to_string(i)), [&](HttpOutcome o) {
      EXPECT_EQ(o.status, 200) << o.errorText;
      ++heldAnswers;
    });
  }
  std::optional<HttpOutcome> patient;
  HttpRequest patientRequest = request("/patient", 5s);
  patientRequest.turnTimeout = 30s;
  client.send(patientRequest, [&](HttpOutcome o) { patient = std::move(o); });
  std::optional<HttpOutcome> impatient;
  HttpRequest impatientRequest = request("/impatient");
  impatientRequest.turnTimeout = 10s;
  client.send(impatientRequest, [&](HttpOutcome o) { impatient = std::move(o); });
  EXPECT_EQ(client.callsWaiting(), 2);

  std::optional<HttpOutcome> urgent;
  HttpRequest urgentRequest = request("/urgent");
  urgentRequest.lane = HttpRequest::Lane::priority;
  client.send(urgentRequest, [&](HttpOutcome o) { urgent = std::move(o); });
  ASSERT_TRUE(testing::processEventsUntil([&] { return urgent.has_value(); }));
  EXPECT_EQ(urgent->status, 200) << urgent->errorText;
  ASSERT_TRUE(testing::processEventsUntil([&] { return server.requests().size() == 5; }));
  EXPECT_EQ(heldAnswers, 0) << "the common lane is still held";

  scheduler.advance(10s);
  ASSERT_TRUE(testing::processEventsUntil([&] { return impatient.has_value(); }));
  EXPECT_EQ(impatient->kind, HttpOutcome::Kind::sessionError);
  EXPECT_TRUE(impatient->timedOut);
  EXPECT_EQ(impatient->errorText, "no turn within 10000 ms");
  EXPECT_FALSE(patient.has_value()) << "its 5 s run from its turn";
  EXPECT_EQ(client.callsWaiting(), 1);

  open();
  ASSERT_TRUE(testing::processEventsUntil(
      [&] { return patient.has_value() && heldAnswers == HttpClient::kConnectionsPerServer; }));
  EXPECT_EQ(patient->status, 200) << patient->errorText;
  for (const auto& r : server.requests()) EXPECT_NE(r.path(), "/impatient");
}

}  // namespace
}  // namespace zembrol
