/*
 * Plays a relay server over HTTP or HTTPS and keeps its channels and pairing slots in memory. A
 * request enters through handle, which waits out the delay, strips the base path and picks the
 * pairing or the channel routes; a scripted fault for the route replaces the normal answer. Tests
 * change the same state from their side, so it is guarded by m_mutex, and m_changed wakes the
 * polls and delays that wait on it. A channel has to be bound by a PUT with a bearer before its
 * other routes work.
 */
#include "support/test_relay.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/child_process.h"

namespace zembrol::testing {

namespace {

constexpr int kLongestWaitSeconds = 60;
// Upper bound for a stalled answer; destroying the relay ends the stall sooner.
constexpr auto kLongestStall = std::chrono::seconds(120);

HttpResponse status(int code, std::string body = {}) {
  HttpResponse response;
  response.status = code;
  response.body = std::move(body);
  return response;
}

// Empty parts are kept: "/v1/pair/abc" gives "", "v1", "pair", "abc", and a trailing slash adds
// one more empty part, which changes the count the routing goes by.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands. "%2F" becomes 2 * 16 + 15 = 47,
    // a slash.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

int waitParameter(const std::string& target) {
  const auto query = target.find('?');
  if (query == std::string::npos) return 0;
  const std::string text = target.substr(query + 1);
  const auto at = text.find("wait=");
  if (at == std::string::npos) return 0;
  // "wait=25" gives 25 and "wait=600" is cut to 60; a negative number or text that is no number
  // gives 0, so the poll answers at once.
  return std::clamp(std::atoi(text.c_str() + at + 5), 0, kLongestWaitSeconds);
}

nlohmann::json decisionsJson(const std::vector<TestRelay::Decision>& decisions) {
  // Made as an array from the start, so that no decisions come out as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& decision : decisions) {
    list.push_back(
        {{"id", decision.id}, {"requestId", decision.requestID}, {"payload", decision.payload}});
  }
  return {{"decisions", list}};
}

}  // namespace

TestRelay::TestRelay() : TestRelay(Options()) {}

TestRelay::TestRelay(Options options) : m_options(std::move(options)) {
  std::optional<HttpTestServer::Tls> tls;
  if (m_options.https) {
    const std::string certificate = (m_dir.path() / "relay.pem").string();
    const std::string key = (m_dir.path() / "relay.key").string();
    // A self-signed certificate for the loopback address, marked as a CA so that a client can be
    // given this same file as its trust root.
    const ProcessResult made = runProcess(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", certificate, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"},
        "");
    if (!made.exited || made.exitStatus != 0) {
      throw std::runtime_error("test relay: openssl could not make a certificate: " + made.err);
    }
    tls = HttpTestServer::Tls{certificate, key};
  }
  // Comes last, as the handler uses this object from the moment the server takes requests. Without
  // https `tls` is empty.
  m_server = std::make_unique<HttpTestServer>(
      "test relay", [this](const HttpRequest& request) { return handle(request); },
      HttpTestServer::Bodies::AnyCoding, tls);
}

TestRelay::~TestRelay() {
  {
    std::lock_guard lock(m_mutex);
    // Set under the lock and announced before the server goes, so that held polls, stalls and
    // delays return early instead of running out their time. The server is then destroyed while
    // the state its handlers use still exists.
    m_stopping = true;
  }
  m_changed.notify_all();
  m_server.reset();
}

std::string TestRelay::url() const { return m_server->baseUrl() + m_options.basePath; }

std::string TestRelay::certificateFile() const {
  return m_options.https ? (m_dir.path() / "relay.pem").string() : std::string();
}

void TestRelay::addDecision(const std::string& channel, Decision decision) {
  {
    std::lock_guard lock(m_mutex);
    // Works for a channel that is not bound yet: the decision waits in the entry made here, and
    // requests still get 404 until the first PUT.
    m_channels[channel].decisions.push_back(std::move(decision));
  }
  m_changed.notify_all();
}

void TestRelay::setNextDecisionsAnswer(const std::string& channel, std::string body) {
  {
    std::lock_guard lock(m_mutex);
    // Replaces the decisions list in one poll's answer, word for word, so it can be text that is
    // no valid JSON. A second call before a poll takes it overwrites the first.
    m_channels[channel].nextAnswer = std::move(body);
  }
  m_changed.notify_all();
}

nlohmann::json TestRelay::channel(const std::string& channel) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_channels.find(channel);
  // An entry can exist without a bearer, because addDecision and requests to unknown channels
  // create one. Such a channel counts as absent and gives a JSON null.
  if (it == m_channels.end() || it->second.bearer.empty()) return nullptr;
  const ChannelState& state = it->second;
  nlohmann::json requests = nlohmann::json::object();
  for (const auto& [id, body] : state.requests) requests[id] = body;
  nlohmann::json history = nlohmann::json::object();
  for (const auto& [id, body] : state.history) history[id] = body;
  return {{"requests", requests},
          {"history", history},
          {"limits", state.limits},
          {"decisions", decisionsJson(state.decisions)["decisions"]}};
}

std::optional<nlohmann::json> TestRelay::pairSlot(const std::string& pairChannel) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_pairs.find(pairChannel);
  if (it == m_pairs.end()) return std::nullopt;
  return it->second.body;
}

void TestRelay::fail(Route route, Fault fault, int times, int status) {
  std::lock_guard lock(m_mutex);
  // Replaces what was scripted for the route before. With `times` 2 the next two requests to it
  // fail and the third is answered normally; zero or less scripts nothing.
  m_faults[route] = Scripted{fault, status, times};
}

void TestRelay::setHoldingPolls(bool holding) {
  {
    std::lock_guard lock(m_mutex);
    m_holdingPolls = holding;
  }
  // Once holding is off, waiting polls answer with what is there, even an empty list.
  m_changed.notify_all();
}

std::vector<HttpRequest> TestRelay::log() const { return m_server->requests(); }

std::uint64_t TestRelay::bytesSent() const { return m_server->bytesSent(); }

int TestRelay::heldPolls(const std::string& channel) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_heldPolls.find(channel);
  return it == m_heldPolls.end() ? 0 : it->second;
}

std::optional<HttpResponse> TestRelay::scriptedFault(Route route) {
  std::unique_lock lock(m_mutex);
  const auto it = m_faults.find(route);
  if (it == m_faults.end() || it->second.remaining <= 0) return std::nullopt;
  // Copied, because the entry may be erased on the next line and a stall gives up the lock while
  // it waits.
  const Scripted scripted = it->second;
  if (--it->second.remaining == 0) m_faults.erase(it);
  HttpResponse response;
  switch (scripted.fault) {
    case Fault::status:
      return status(scripted.status);
    case Fault::stall:
      // The wait releases the mutex, so other routes keep answering during a stall. The connection
      // is dropped either way, after the full time or at shutdown.
      m_changed.wait_for(lock, kLongestStall, [this] { return m_stopping; });
      response.delivery = HttpResponse::Delivery::dropConnection;
      return response;
    case Fault::drop:
      response.delivery = HttpResponse::Delivery::dropConnection;
      return response;
    case Fault::notJson:
      return status(200, "<html>not json</html>");
    case Fault::trickle:
      response.delivery = HttpResponse::Delivery::trickleChunks;
      return response;
    case Fault::notHttp:
      response.delivery = HttpResponse::Delivery::notHttp;
      return response;
    case Fault::flood:
      response.body = std::string(64 * 1024, ' ');
      response.delivery = HttpResponse::Delivery::endlessChunks;
      return response;
  }
  return std::nullopt;
}

void TestRelay::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(m_mutex);
  m_delay = delay;
}

HttpResponse TestRelay::handle(const HttpRequest& request) {
  {
    std::unique_lock lock(m_mutex);
    // A copy, since setDelay may change the member while the wait has released the lock. Other
    // notifications don't shorten the delay; only stopping does.
    const auto delay = m_delay;
    if (delay.count() > 0) m_changed.wait_for(lock, delay, [this] { return m_stopping; });
  }
  std::string path = request.path();
  if (!m_options.basePath.empty()) {
    // The slash is part of the match: with base path "/relay", "/relay/v1/pair/x" goes on as
    // "/v1/pair/x", while "/relayed/v1/pair/x" gets 404.
    if (path.rfind(m_options.basePath + "/", 0) != 0) return status(404);
    path.erase(0, m_options.basePath.size());
  }
  const std::vector<std::string> parts = split(path);  // "", "v1", kind, id, ...
  if (parts.size() < 4 || !parts[0].empty() || parts[1] != "v1") return status(404);
  if (parts[2] == "pair" && parts.size() == 4) {
    if (auto fault = scriptedFault(Route::pair)) return *fault;
    // Ids are decoded after the split, so an encoded slash stays inside its id.
    return handlePair(request, percentDecoded(parts[3]));
  }
  if (parts[2] == "channels") {
    return handleChannel(request, percentDecoded(parts[3]),
                         std::vector<std::string>(parts.begin() + 4, parts.end()));
  }
  return status(404);
}

HttpResponse TestRelay::handleChannel(const HttpRequest& request, const std::string& channel,
                                      const std::vector<std::string>& rest) {
  const std::string& method = request.method;
  const std::string bearer = request.header("authorization");
  // A route names the resource and not the method, so a fault on requests hits PUT and DELETE
  // alike.
  Route route;
  if (rest.empty()) {
    route = Route::channel;
  } else if (rest[0] == "requests" && rest.size() == 2) {
    route = Route::requests;
  } else if (rest[0] == "history" && rest.size() == 2) {
    route = Route::history;
  } else if (rest[0] == "limits" && rest.size() == 1) {
    route = Route::limits;
  } else if (rest[0] == "decisions" && rest.size() == 1) {
    route = Route::decisions;
  } else if (rest[0] == "decisions" && rest.size() == 2) {
    route = Route::decisionDelete;
  } else {
    return status(404);
  }
  // Comes before the bearer and method checks, so a request that would be refused uses up a
  // scripted fault too.
  if (auto fault = scriptedFault(route)) return *fault;

  std::unique_lock lock(m_mutex);
  // Creates an entry for an unknown channel; its empty bearer makes the check below answer 404.
  ChannelState& state = m_channels[channel];
  if (route == Route::channel && method == "PUT") {
    // The first PUT binds the channel to its bearer.
    if (state.bearer.empty()) state.bearer = bearer;
    return status(state.bearer == bearer ? 200 : 401);
  }
  if (state.bearer.empty()) return status(404);
  if (state.bearer != bearer) return status(401);

  const std::string id = rest.size() == 2 ? percentDecoded(rest[1]) : std::string();
  // Parsing without exceptions: a malformed body is stored as a discarded value instead of
  // throwing out of the handler.
  const auto body = [&] { return nlohmann::json::parse(request.body, nullptr, false); };
  switch (route) {
    case Route::channel:
      if (method != "DELETE") return status(405);
      // Ends the life of what `state` refers to, so nothing may use it afterwards. The bearer goes
      // too, and the next PUT can bind the channel to another one.
      m_channels.erase(channel);
      return status(204);
    case Route::requests:
      if (method == "PUT") {
        state.requests[id] = body();
        return status(200);
      }
      if (method == "DELETE") return status(state.requests.erase(id) ? 204 : 404);
      return status(405);
    case Route::history:
      if (method != "PUT") return status(405);
      state.history[id] = body();
      return status(200);
    case Route::limits:
      if (method != "PUT") return status(405);
      state.limits = body();
      return status(200);
    case Route::decisionDelete: {
      if (method != "DELETE") return status(405);
      auto& list = state.decisions;
      const auto end =
          std::remove_if(list.begin(), list.end(), [&](const Decision& d) { return d.id == id; });
      // Has to be read before the erase, which invalidates `end`.
      const bool found = end != list.end();
      list.erase(end, list.end());
      return status(found ? 204 : 404);
    }
    case Route::decisions:
      break;
    // The route choice above doesn't yield this one; it completes the switch.
    case Route::pair:
      return status(404);
  }
  if (method != "GET") return status(405);
  // heldPoll takes the same mutex itself. From here `state` must not be used, as another request
  // may delete the channel.
  lock.unlock();
  return heldPoll(channel, waitParameter(request.target));
}

HttpResponse TestRelay::heldPoll(const std::string& channel, int waitSeconds) {
  std::unique_lock lock(m_mutex);
  const auto ready = [&] {
    // Looked up afresh at each wake-up, because the channel can be deleted during the wait; that
    // ends the poll with 404.
    const auto it = m_channels.find(channel);
    return m_stopping || !m_holdingPolls || it == m_channels.end() || it->second.nextAnswer ||
           !it->second.decisions.empty();
  };
  // Counted under the lock that the wait then gives up, so a test that reads 1 from heldPolls and
  // then adds a decision is sure to reach this poll.
  ++m_heldPolls[channel];
  m_changed.wait_for(lock, std::chrono::seconds(waitSeconds), ready);
  --m_heldPolls[channel];
  const auto it = m_channels.find(channel);
  if (it == m_channels.end()) return status(404);
  if (it->second.nextAnswer) {
    // Taken by the first poll that gets here; later ones see the decisions list again.
    std::string body = std::move(*it->second.nextAnswer);
    it->second.nextAnswer.reset();
    return status(200, std::move(body));
  }
  // Polling removes nothing: a decision comes back in each answer until it is deleted by its id.
  // When the time runs out the list is empty.
  return status(200, decisionsJson(it->second.decisions).dump());
}

HttpResponse TestRelay::handlePair(const HttpRequest& request, const std::string& pairChannel) {
  const std::string bearer = request.header("authorization");
  std::lock_guard lock(m_mutex);
  const auto it = m_pairs.find(pairChannel);
  if (request.method == "PUT") {
    // The first PUT ties the slot to its bearer. The same bearer may overwrite the body, another
    // one gets 401 until the slot is deleted.
    if (it != m_pairs.end() && it->second.bearer != bearer) return status(401);
    m_pairs[pairChannel] = PairSlot{bearer, nlohmann::json::parse(request.body, nullptr, false)};
    return status(201);
  }
  if (it == m_pairs.end()) return status(404);
  if (it->second.bearer != bearer) return status(401);
  if (request.method == "GET") return status(200, it->second.body.dump());
  if (request.method == "DELETE") {
    m_pairs.erase(it);
    return status(204);
  }
  return status(405);
}

}  // namespace zembrol::testing
