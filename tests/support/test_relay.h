#pragma once
// A relay server of our own for the tests: the channel and one-time pairing routes a relay
// speaks, over HTTP or HTTPS on 127.0.0.1, under any base path. A decisions poll is held until
// a decision arrives or its wait ends. Each route can be told to misbehave for its next
// requests. The phone's side (decisions, the stored pairing) is reached through the C++ API.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace zembrol::testing {

class TestRelay {
 public:
  struct Options {
    bool https = false;    // a self-signed certificate for 127.0.0.1, made with `openssl`
    std::string basePath;  // e.g. "/r": every route lives under it
  };

  enum class Route { channel, requests, history, limits, decisions, decisionDelete, pair };
  enum class Fault {
    status,   // answers the given status
    stall,    // answers nothing until the relay stops
    drop,     // closes the connection without an answer
    notJson,  // 200 with a body that is not JSON
    trickle,  // a head announcing no length, then a byte every 10 ms for 20 s
    notHttp,  // answers a line that is not HTTP
    flood,    // 200 with a chunked body that never ends, sent as fast as it is read
  };

  struct Decision {
    std::string id;
    std::string requestID;
    std::string payload;  // Base64 as the phone sends it
  };

  TestRelay();
  explicit TestRelay(Options options);
  ~TestRelay();  // releases held polls and stalls, then stops the server
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // "http(s)://127.0.0.1:<port>" followed by the base path.
  std::string url() const;
  // The certificate (PEM) a client trusts for HTTPS; empty over HTTP.
  std::string certificateFile() const;

  // The phone's side.
  void addDecision(const std::string& channel, Decision decision);
  // The next poll of `channel` gets this body with status 200, whatever is stored.
  void setNextDecisionsAnswer(const std::string& channel, std::string body);
  // What is stored for a channel: {"requests": {id: body}, "history": {id: body}, "limits": body,
  // "decisions": [...]}; null when the channel was never made or was deleted.
  nlohmann::json channel(const std::string& channel) const;
  // The body stored under a pair channel ({"payload": ...}); nothing when there is none.
  std::optional<nlohmann::json> pairSlot(const std::string& pairChannel) const;

  // The next `times` requests of `route` misbehave.
  void fail(Route route, Fault fault, int times = 1, int status = 500);
  // false: every decisions poll is answered at once, whatever its wait, as a relay that ignores
  // it would.
  void setHoldingPolls(bool holding);
  // Every answer from now on is held this long first, as over a slow link.
  void setDelay(std::chrono::milliseconds delay);

  // Every request so far, in arrival order (raw path, query, headers, body).
  std::vector<HttpRequest> log() const;
  // Bytes of answers written so far.
  std::uint64_t bytesSent() const;
  // Decisions polls of `channel` the relay holds now, waiting for a decision.
  int heldPolls(const std::string& channel) const;

 private:
  struct ChannelState {
    std::string bearer;
    std::map<std::string, nlohmann::json> requests;
    std::map<std::string, nlohmann::json> history;
    nlohmann::json limits;
    std::vector<Decision> decisions;
    std::optional<std::string> nextAnswer;
  };
  struct PairSlot {
    std::string bearer;
    nlohmann::json body;
  };
  struct Scripted {
    Fault fault;
    int status;
    int remaining;
  };

  HttpResponse handle(const HttpRequest& request);
  HttpResponse handleChannel(const HttpRequest& request, const std::string& channel,
                             const std::vector<std::string>& rest);
  HttpResponse handlePair(const HttpRequest& request, const std::string& pairChannel);
  std::optional<HttpResponse> scriptedFault(Route route);
  HttpResponse heldPoll(const std::string& channel, int waitSeconds);

  Options m_options;
  TempDir m_dir;
  mutable std::mutex m_mutex;  // guards everything below
  std::condition_variable m_changed;
  bool m_stopping = false;
  bool m_holdingPolls = true;
  std::chrono::milliseconds m_delay{0};
  std::map<std::string, ChannelState> m_channels;
  std::map<std::string, PairSlot> m_pairs;
  std::map<Route, Scripted> m_faults;
  std::map<std::string, int> m_heldPolls;
  std::unique_ptr<HttpTestServer> m_server;  // last: its threads stop first
};

}  // namespace zembrol::testing
