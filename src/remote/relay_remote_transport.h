#pragma once
// RelayRemoteTransport: one paired phone's traffic through a relay server over HTTPS. Sealed
// requests, history and limits are stored under a channel derived from the pairing key, guarded
// by a bearer token derived from the same key; the phone's sealed answers come back through a
// long poll the relay holds until there is something to list.
//
// Main thread: every operation, completion and stream event runs there. Destroying the
// transport aborts its calls in flight and ends its streams.

#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/bounded_ids.h"
#include "platform/http_client.h"
#include "remote/remote_transport.h"

namespace zembrol {

class Scheduler;

class RelayRemoteTransport final : public RemoteTransport {
 public:
  enum class Failure { server, channelConflict, unauthorized, invalidResponse };

  struct Options {
    // The bound of every channel call but the poll, from start to the answer's last byte,
    // however the relay trickles.
    std::chrono::milliseconds requestTimeout{15'000};
    // Seconds the relay may hold a poll, sent as "wait".
    int pollWait = 20;
    // A poll's bound is its wait plus this. One that ends there is followed by the next poll
    // at once (within the minimum interval), not by a failure's pause: a stalled relay holds a
    // phone's answer no longer than one poll.
    std::chrono::milliseconds pollGrace{5'000};
    // Polls begin at least this far apart, however soon the relay answers.
    std::chrono::milliseconds minimumPollInterval{1'000};
    // The pause after a failed poll, doubled after each further failure up to the longest.
    std::chrono::milliseconds idleInterval{5'000};
    std::chrono::milliseconds longestPause{60'000};
    // A poll answer longer than this fails the poll (a relay that keeps sending).
    qint64 maximumPollBytes = 16 * 1024 * 1024;
    // The longest answer read from any other channel call.
    qint64 maximumAnswerBytes = 64 * 1024;
    // New decisions taken from one poll answer; the rest stay on the relay for the next polls.
    int maximumDecisionsPerPoll = 64;
    // Authorities for https; none uses the system's.
    std::optional<QSslConfiguration> tls;
  };

  RelayRemoteTransport(QUrl server, const RemotePairing& pairing, Scheduler& scheduler);
  RelayRemoteTransport(QUrl server, const RemotePairing& pairing, Scheduler& scheduler,
                       Options options);
  ~RelayRemoteTransport() override;

  void publish(const std::string& id, RemoteBytes sealed, RemoteDate expiresAt,
               std::optional<std::string> provider, std::optional<RemoteBytes> liveActivity,
               PublishCompletion done) override;
  void withdraw(const std::string& id, Completion done) override;
  std::unique_ptr<RemoteDecisionStream> decisions() override;
  void acknowledge(const std::string& requestID, Completion done) override;
  void publishHistory(const std::string& id, RemoteBytes sealed, RemoteDate decidedAt,
                      Completion done) override;
  void publishLimits(RemoteBytes sealed, RemoteDate updatedAt, Completion done) override;
  void closeChannel(Completion done) override;

  // The latest failure's description ("server(500)", "channelConflict", "unauthorized",
  // "invalidResponse", or the connection's own text); never a token or sealed bytes.
  std::optional<std::string> lastError() const;
  bool channelReady() const;

  // "server(500)" and the like.
  static std::string describe(Failure failure, int status);

 private:
  struct Outcome;
  struct Loop;
  using OutcomeHandler = std::function<void(Outcome)>;

  // A call's bound, the longest answer it reads and the lane it waits in for its turn.
  struct Limits {
    std::chrono::milliseconds timeout;
    qint64 maximumBytes;
    HttpRequest::Lane lane = HttpRequest::Lane::common;
  };
  Limits answerLimits() const;
  // A publish's: a phone's request never waits behind acknowledgements and history.
  Limits urgentLimits() const;
  Limits pollLimits() const;

  void send(const QByteArray& method, const std::string& suffix,
            const std::optional<std::string>& query, const std::optional<QByteArray>& body,
            Limits limits, HttpClient::Call* track, OutcomeHandler done);
  void ensureChannel(HttpRequest::Lane lane, HttpClient::Call* track, OutcomeHandler done);
  void sendAuthorized(const QByteArray& method, const std::string& suffix,
                      const std::optional<std::string>& query,
                      const std::optional<QByteArray>& body, Limits limits, HttpClient::Call* track,
                      OutcomeHandler done);
  void poll(const std::shared_ptr<Loop>& loop);
  // The loop's next poll, once the minimum interval since its last one began has passed.
  void pollWhenDue(const std::shared_ptr<Loop>& loop);
  void endLoop(Loop& loop);
  void setLastError(std::optional<std::string> error);
  // Runs the calls on one request id one after the other, in the order asked, so that a
  // withdrawal never overtakes the publish before it on another connection. `call` runs
  // `next` once it has ended.
  void inTurn(const std::string& id, std::function<void(std::function<void()> next)> call);
  // Deletes one decision from the relay, whatever comes of it, then runs `then`.
  void deleteDecision(const std::string& id, std::function<void()> then);

  QUrl m_server;
  std::string m_channelID;
  std::string m_token;
  Scheduler& m_scheduler;
  Options m_options;
  HttpClient m_http;
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // callbacks check it

  std::map<std::string, std::vector<std::function<void(std::function<void()>)>>> m_turns;

  mutable std::mutex m_mutex;  // guards the six fields below
  bool m_channelReady = false;
  // closeChannel() was asked: the channel is never made again, even on a 401.
  bool m_channelClosed = false;
  std::map<std::string, std::vector<std::string>> m_decisionIDs;
  // Decisions handed on; the relay's lists are outside input, so the oldest are forgotten (a
  // decision handed on again is refused as a replay by its nonce).
  BoundedIDs m_delivered{10'000};
  std::set<std::string> m_deleting;  // decisions whose DELETE is in flight
  std::optional<std::string> m_lastError;

  std::vector<std::shared_ptr<Loop>> m_loops;
};

}  // namespace zembrol
