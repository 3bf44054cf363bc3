/*
 * Carries sealed records to a relay channel and brings the phone's decisions back by long polling.
 * Publishing and polling go through sendAuthorized, which creates the channel when needed and
 * repeats a call once after a 401; deletions use send directly. Calls that publish or withdraw one
 * request id run strictly in turn. Each decision stream has a loop that polls, records what it
 * hands on, and polls again. The mutex guards state shared between calls, while a weak reference
 * to m_alive tells late callbacks that the transport is gone.
 */
#include "remote/relay_remote_transport.h"

#include <QUrlQuery>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "model/base64.h"
#include "model/scheduler.h"
#include "remote/crypto.h"
#include "remote/relay_http.h"

namespace zembrol {

namespace {

const char* const kInvalidID = "the id cannot stand in a relay path";
// publish recognizes this text in an outcome and marks the failure as final, so it has to stay
// distinct from connection error texts.
const char* const kClosed = "the channel was closed";

std::string b64(const RemoteBytes& bytes) { return base64::encode(bytes); }

QByteArray jsonBody(const nlohmann::json& object) {
  return QByteArray::fromStdString(object.dump());
}

}  // namespace

// What one channel call came to: success, a status with its own failure, or no answer.
struct RelayRemoteTransport::Outcome {
  bool ok = false;
  std::optional<Failure> failure;  // a status or a non-HTTP answer
  // Stays 0 when no HTTP status arrived.
  int status = 0;
  std::string sessionError;  // the connection's own failure when there is no failure above
  QByteArray body;
  bool timedOut = false;   // no whole answer by the call's deadline
  bool ofChannel = false;  // the channel PUT's outcome, which stood in for the call's

  std::string description() const { return failure ? describe(*failure, status) : sessionError; }
  // The relay refused the call itself: sending it again cannot help (a 408 or 429 can). A
  // channel PUT is tried again by the next call.
  bool refused() const {
    // 409 and 401 count as refusals, 503 does not. Without the `ofChannel` test, a failed channel
    // PUT would make publish report its own request as final.
    return failure && !ofChannel && status >= 400 && status <= 499 && status != 408 &&
           status != 429;
  }
  static Outcome success() { return {true, std::nullopt, 0, {}, {}, false, false}; }
};

// One decisions stream and its poll loop.
struct RelayRemoteTransport::Loop {
  std::shared_ptr<RemoteDecisionStream::Sink> sink;
  HttpClient::Call call;                       // the poll (or channel call) in flight
  std::optional<Scheduler::TimerId> pause;     // after a failure
  std::optional<Scheduler::TimerId> interval;  // the minimum interval since the last poll began
  bool due = false;                            // answered: polls again once the interval has passed
  // Doubles with each failure in a row, except after time-outs.
  std::chrono::milliseconds nextPause{0};      // 0: no failure since the last success
  bool stopped = false;
};

std::string RelayRemoteTransport::describe(Failure failure, int status) {
  switch (failure) {
    case Failure::server:
      return "server(" + std::to_string(status) + ")";
    case Failure::channelConflict:
      return "channelConflict";
    case Failure::unauthorized:
      return "unauthorized";
    case Failure::invalidResponse:
      return "invalidResponse";
  }
  return "invalidResponse";
}

RelayRemoteTransport::RelayRemoteTransport(QUrl server, const RemotePairing& pairing,
                                           Scheduler& scheduler)
    : RelayRemoteTransport(std::move(server), pairing, scheduler, Options()) {}

// Channel id and token are derived once and kept as text. m_http is built from m_options, so
// m_options must be declared before it in the class.
RelayRemoteTransport::RelayRemoteTransport(QUrl server, const RemotePairing& pairing,
                                           Scheduler& scheduler, Options options)
    : m_server(std::move(server)),
      m_channelID(RemoteCrypto::relayChannel(pairing.key)),
      m_token(RemoteCrypto::relayToken(pairing.key)),
      m_scheduler(scheduler),
      m_options(std::move(options)),
      m_http(m_options.tls) {}

RelayRemoteTransport::~RelayRemoteTransport() {
  // Comes first, so that a callback set off by the cancelling or finishing below sees the
  // transport as gone and leaves its members alone. The loop runs over a copy, which keeps the
  // iteration valid if m_loops changes meanwhile.
  m_alive.reset();
  for (const auto& loop : std::vector(m_loops)) {
    endLoop(*loop);
    loop->sink->finish();
  }
}

void RelayRemoteTransport::endLoop(Loop& loop) {
  // Set before the cancelling, so a poll answer that still arrives returns without yielding or
  // scheduling anything.
  loop.stopped = true;
  loop.call.cancel();
  if (loop.pause) m_scheduler.cancel(*loop.pause);
  if (loop.interval) m_scheduler.cancel(*loop.interval);
}

std::optional<std::string> RelayRemoteTransport::lastError() const {
  std::lock_guard lock(m_mutex);
  return m_lastError;
}

bool RelayRemoteTransport::channelReady() const {
  std::lock_guard lock(m_mutex);
  return m_channelReady;
}

void RelayRemoteTransport::setLastError(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_lastError = std::move(error);
}

RelayRemoteTransport::Limits RelayRemoteTransport::answerLimits() const {
  return {m_options.requestTimeout, m_options.maximumAnswerBytes};
}

RelayRemoteTransport::Limits RelayRemoteTransport::urgentLimits() const {
  return {m_options.requestTimeout, m_options.maximumAnswerBytes, HttpRequest::Lane::priority};
}

RelayRemoteTransport::Limits RelayRemoteTransport::pollLimits() const {
  // The time-out must outlast the wait asked of the relay, or a quiet poll would end as a failure.
  // With a wait of 25 s and a grace of 10 s the call may take 35 s; a negative wait counts as 0
  // here.
  return {std::chrono::seconds(std::max(m_options.pollWait, 0)) + m_options.pollGrace,
          m_options.maximumPollBytes, HttpRequest::Lane::priority};
}

// Sends one call under the channel's path without creating the channel first. If the transport is
// destroyed before the answer, `done` is never called.
void RelayRemoteTransport::send(const QByteArray& method, const std::string& suffix,
                                const std::optional<std::string>& query,
                                const std::optional<QByteArray>& body, Limits limits,
                                HttpClient::Call* track, OutcomeHandler done) {
  HttpRequest request;
  request.method = method;
  std::optional<QUrlQuery> items;
  if (query) items = QUrlQuery(QString::fromStdString(*query));
  request.url = relayhttp::endpointURL(m_server, "/v1/channels/" + m_channelID + suffix,
                                       relayhttp::Query::replace, items);
  request.headers = {{"Authorization", relayhttp::bearer(m_token)}};
  request.body = body;
  request.timeout = limits.timeout;
  request.maximumBodyBytes = limits.maximumBytes;
  request.lane = limits.lane;
  // A weak reference, because the client's callback must not keep the transport's marker alive.
  const std::weak_ptr<int> alive = m_alive;
  HttpClient::Call call = m_http.send(request, [alive, done = std::move(done)](HttpOutcome answer) {
    if (alive.expired()) return;
    Outcome outcome;
    switch (answer.kind) {
      case HttpOutcome::Kind::status:
        outcome.status = answer.status;
        outcome.body = std::move(answer.body);
        if (answer.isSuccess()) {
          outcome.ok = true;
        } else if (answer.status == 409) {
          outcome.failure = Failure::channelConflict;
        } else if (answer.status == 401) {
          outcome.failure = Failure::unauthorized;
        } else {
          outcome.failure = Failure::server;
        }
        break;
      case HttpOutcome::Kind::notHttp:
        // Leaves the status at 0, so refused() is false and the caller may try again.
        outcome.failure = Failure::invalidResponse;
        break;
      case HttpOutcome::Kind::sessionError:
        outcome.sessionError = answer.errorText;
        outcome.timedOut = answer.timedOut;
        break;
    }
    done(std::move(outcome));
  });
  // Lets the owner of `track` cancel this call; a later call with the same `track` replaces it.
  if (track) *track = call;
}

void RelayRemoteTransport::ensureChannel(HttpRequest::Lane lane, HttpClient::Call* track,
                                         OutcomeHandler done) {
  // Both flags are copied so that `done` runs with the mutex released; it may go on to code that
  // locks it again.
  bool ready = false;
  bool closed = false;
  {
    std::lock_guard lock(m_mutex);
    ready = m_channelReady;
    closed = m_channelClosed;
  }
  // Checked before `closed`: closing leaves the ready flag set, so a later call may still go out,
  // but a missing channel is not created. `done` runs before this method returns.
  if (ready) {
    done(Outcome::success());
    return;
  }
  if (closed) {
    // A forgotten phone's channel is not made again.
    Outcome outcome;
    outcome.sessionError = kClosed;
    done(std::move(outcome));
    return;
  }
  Limits limits = answerLimits();
  // The PUT uses the lane of the call waiting for it, so an urgent call is not held up behind
  // ordinary ones.
  limits.lane = lane;
  send("PUT", "", std::nullopt, std::nullopt, limits, track,
       [this, done = std::move(done)](Outcome outcome) {
         if (outcome.ok) {
           std::lock_guard lock(m_mutex);
           m_channelReady = true;
         }
         done(std::move(outcome));
       });
}

void RelayRemoteTransport::sendAuthorized(const QByteArray& method, const std::string& suffix,
                                          const std::optional<std::string>& query,
                                          const std::optional<QByteArray>& body, Limits limits,
                                          HttpClient::Call* track, OutcomeHandler done) {
  // One try: the channel first (its failure is final), then the request.
  using Then = std::function<void(Outcome, bool channelFailed)>;
  // Captures everything by value because it may run twice, the second time after sendAuthorized
  // has returned. `track` is a bare pointer, so what it points to must outlive both tries.
  auto attempt = [this, method, suffix, query, body, limits, track](Then then) {
    // `track` first gets the channel PUT and then the request itself, so a cancel reaches
    // whichever is in flight.
    ensureChannel(limits.lane, track, [=, this, then = std::move(then)](Outcome channel) {
      if (!channel.ok) {
        channel.ofChannel = true;
        then(std::move(channel), true);
        return;
      }
      send(method, suffix, query, body, limits, track,
           [then](Outcome outcome) { then(std::move(outcome), false); });
    });
  };
  // Only a 401 to the request itself leads to a second try; a 401 to the channel PUT is passed on
  // as it is.
  attempt([this, attempt, done = std::move(done)](Outcome first, bool channelFailed) {
    if (channelFailed || first.failure != Failure::unauthorized) {
      done(std::move(first));
      return;
    }
    // The relay forgot the channel or its owner: make it again, then one more try, the last;
    // unless it was closed here.
    bool closed = false;
    {
      std::lock_guard lock(m_mutex);
      closed = m_channelClosed;
      // Clearing the flag is what makes the second try send the PUT again.
      if (!closed) m_channelReady = false;
    }
    if (closed) {
      done(std::move(first));
      return;
    }
    // Whatever comes back now is final, another 401 included, so a relay that keeps answering 401
    // cannot cause an endless loop.
    attempt([done](Outcome second, bool) { done(std::move(second)); });
  });
}

void RelayRemoteTransport::publish(const std::string& id, RemoteBytes sealed, RemoteDate expiresAt,
                                   std::optional<std::string> provider,
                                   std::optional<RemoteBytes> liveActivity,
                                   PublishCompletion done) {
  if (!relayhttp::canBePathSegment(id)) {
    setLastError(kInvalidID);
    // The second value marks the failure as final: the same id would fail again.
    done(Result{kInvalidID, true});
    return;
  }
  nlohmann::json body = {{"payload", b64(sealed)},
                         {"expiresAt", relayhttp::millisecondsSince1970(expiresAt)}};
  if (provider) body["provider"] = *provider;
  if (liveActivity) body["liveActivity"] = b64(*liveActivity);
  // Queues behind earlier calls for this id. Otherwise a withdrawal could reach the relay before
  // the publish it is meant to undo, and the request would stay there.
  inTurn(id, [this, id, body = jsonBody(body),
              done = std::move(done)](std::function<void()> next) mutable {
    sendAuthorized("PUT", "/requests/" + relayhttp::pathSegment(id), std::nullopt, body,
                   urgentLimits(), nullptr,
                   [this, done = std::move(done), next = std::move(next)](Outcome outcome) {
                     // Taken before `done`, which may destroy the transport. After that, only this
                     // local copy can tell whether the queue still exists.
                     const std::weak_ptr<int> alive = m_alive;
                     if (!outcome.ok) {
                       const std::string error = outcome.description();
                       setLastError(error);
                       if (done) done(Result{error, outcome.refused() || error == kClosed});
                     } else {
                       setLastError(std::nullopt);
                       if (done) done(Result{});
                     }
                     if (!alive.expired()) next();
                   });
  });
}

// Runs the calls for one id one after another. Each call gets a `next` that it must invoke when it
// has ended, or the later ones never start.
void RelayRemoteTransport::inTurn(const std::string& id,
                                  std::function<void(std::function<void()> next)> call) {
  auto& turns = m_turns[id];
  turns.push_back(std::move(call));
  // The running call stays at the front until its `next`. A withdraw queued during a publish makes
  // the size 2 and returns here; the publish's `next` removes the front entry and starts the
  // withdraw.
  if (turns.size() > 1) return;  // it runs when the ones before it have ended
  const std::weak_ptr<int> alive = m_alive;
  auto run = std::make_shared<std::function<void()>>();
  // A strong reference inside the function itself would form a cycle that is never freed. The
  // strong one goes to the pending callback instead.
  const std::weak_ptr<std::function<void()>> weakRun = run;
  *run = [this, id, alive, weakRun] {
    const auto it = m_turns.find(id);
    if (it == m_turns.end() || it->second.empty()) return;
    // Copied, since `next` may run before the call returns and erases the stored entry.
    const auto call = it->second.front();
    const auto self = weakRun.lock();
    call([this, id, alive, self] {
      if (alive.expired()) return;
      const auto it = m_turns.find(id);
      if (it == m_turns.end()) return;
      it->second.erase(it->second.begin());
      if (it->second.empty()) {
        // Removing the empty queue lets the next inTurn for this id start a run of its own, and
        // keeps the map from growing with every id.
        m_turns.erase(it);
        return;
      }
      if (self) (*self)();
    });
  };
  // The chain keeps itself alive through the call in flight.
  auto start = run;
  (*start)();
}

void RelayRemoteTransport::withdraw(const std::string& id, Completion done) {
  // No request can have been published under such an id, so there is nothing to delete.
  if (!relayhttp::canBePathSegment(id)) {
    if (done) done();
    return;
  }
  inTurn(id, [this, id, done = std::move(done)](std::function<void()> next) mutable {
    // Uses plain send, so a withdrawal never creates the channel. The outcome is dropped and the
    // queue moves on even after a failure.
    send("DELETE", "/requests/" + relayhttp::pathSegment(id), std::nullopt, std::nullopt,
         answerLimits(), nullptr,
         [alive = std::weak_ptr<int>(m_alive), done = std::move(done),
          next = std::move(next)](Outcome) {
           if (done) done();
           if (!alive.expired()) next();
         });
  });
}

void RelayRemoteTransport::deleteDecision(const std::string& id, std::function<void()> then) {
  {
    std::lock_guard lock(m_mutex);
    // While the id is in this set, a poll that still lists the decision does not start a second
    // deletion.
    m_deleting.insert(id);
  }
  send("DELETE", "/decisions/" + relayhttp::pathSegment(id), std::nullopt, std::nullopt,
       answerLimits(), nullptr,
       [this, id, alive = std::weak_ptr<int>(m_alive), then = std::move(then)](Outcome) {
         if (!alive.expired()) {
           std::lock_guard lock(m_mutex);
           // Erased after a failure too, so the next poll that lists the decision can try again.
           m_deleting.erase(id);
         }
         if (then) then();
       });
}

// Deletes from the relay every decision handed on for this request. `done` runs at once when none
// is recorded.
void RelayRemoteTransport::acknowledge(const std::string& requestID, Completion done) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_decisionIDs.find(requestID); it != m_decisionIDs.end()) {
      // Taking the ids out ends their wait for acknowledgement, so if a deletion below fails, a
      // later poll can repeat it. m_delivered still holds them, and they are not handed on again.
      ids = std::move(it->second);
      m_decisionIDs.erase(it);
    }
  }
  // One DELETE after the other, whatever each comes to.
  auto remaining = std::make_shared<std::vector<std::string>>(std::move(ids));
  auto next = std::make_shared<std::function<void()>>();
  const std::weak_ptr<std::function<void()>> weakNext = next;
  *next = [this, remaining, weakNext, done = std::move(done)] {
    // Ids that cannot stand in a path are dropped without a call.
    while (!remaining->empty() && !relayhttp::canBePathSegment(remaining->front())) {
      remaining->erase(remaining->begin());
    }
    if (remaining->empty()) {
      if (done) done();
      return;
    }
    const std::string id = remaining->front();
    remaining->erase(remaining->begin());
    const auto self = weakNext.lock();
    deleteDecision(id, [self] {
      if (self) (*self)();
    });
  };
  // The chain keeps itself alive through the call in flight.
  auto start = next;
  (*start)();
}

void RelayRemoteTransport::publishHistory(const std::string& id, RemoteBytes sealed,
                                          RemoteDate decidedAt, Completion done) {
  if (!relayhttp::canBePathSegment(id)) {
    setLastError(kInvalidID);
    if (done) done();
    return;
  }
  const nlohmann::json body = {{"payload", b64(sealed)},
                               {"decidedAt", relayhttp::millisecondsSince1970(decidedAt)}};
  sendAuthorized("PUT", "/history/" + relayhttp::pathSegment(id), std::nullopt, jsonBody(body),
                 answerLimits(), nullptr, [this, done = std::move(done)](Outcome outcome) {
                   // A failure shows only in lastError, since `done` carries no result. A success
                   // leaves an earlier error standing.
                   if (!outcome.ok) setLastError(outcome.description());
                   if (done) done();
                 });
}

void RelayRemoteTransport::publishLimits(RemoteBytes sealed, RemoteDate, Completion done) {
  const nlohmann::json body = {{"payload", b64(sealed)}};
  sendAuthorized("PUT", "/limits", std::nullopt, jsonBody(body), answerLimits(), nullptr,
                 [this, done = std::move(done)](Outcome outcome) {
                   if (!outcome.ok) setLastError(outcome.description());
                   if (done) done();
                 });
}

void RelayRemoteTransport::closeChannel(Completion done) {
  {
    std::lock_guard lock(m_mutex);
    // Set before the DELETE goes out: a call that gets a 401 because the channel has gone would
    // otherwise create it again.
    m_channelClosed = true;
  }
  send("DELETE", "", std::nullopt, std::nullopt, answerLimits(), nullptr,
       [done = std::move(done)](Outcome) {
         if (done) done();
       });
}

std::unique_ptr<RemoteDecisionStream> RelayRemoteTransport::decisions() {
  auto [stream, sink] = RemoteDecisionStream::make();
  auto loop = std::make_shared<Loop>();
  loop->sink = sink;
  m_loops.push_back(loop);
  const std::weak_ptr<int> alive = m_alive;
  // The sink keeps the callback and the loop keeps the sink, so a strong reference here could keep
  // all of them alive for good.
  const std::weak_ptr<Loop> weakLoop = loop;
  // The consumer let go of the stream: the poll in flight is aborted and the loop ends.
  sink->onCancel([this, alive, weakLoop] {
    const auto loop = weakLoop.lock();
    if (alive.expired() || !loop) return;
    endLoop(*loop);
    std::erase(m_loops, loop);
  });
  // The first poll goes out before the caller has the stream.
  poll(loop);
  return std::move(stream);
}

// Spaces polls from start to start. With a minimum interval of 2 s, an answer after 0.5 s only
// sets `due` and the timer polls 1.5 s later; an answer after 20 s leads to a new poll at once.
void RelayRemoteTransport::pollWhenDue(const std::shared_ptr<Loop>& loop) {
  if (loop->interval) {
    loop->due = true;
  } else {
    poll(loop);
  }
}

void RelayRemoteTransport::poll(const std::shared_ptr<Loop>& loop) {
  if (loop->stopped || loop->sink->isTerminated()) return;
  loop->pause.reset();
  loop->due = false;
  const std::weak_ptr<int> alive = m_alive;
  // A relay that answers at once, whatever the wait, is still asked only this often.
  loop->interval = m_scheduler.scheduleAfter(m_options.minimumPollInterval, [this, alive, loop] {
    if (alive.expired()) return;
    loop->interval.reset();
    if (loop->due) poll(loop);
  });
  sendAuthorized(
      "GET", "/decisions", "wait=" + std::to_string(m_options.pollWait), std::nullopt, pollLimits(),
      &loop->call, [this, alive, loop](Outcome outcome) {
        // The loop may have been ended while this answer was on its way.
        if (loop->stopped) return;
        std::optional<std::string> failure;
        std::vector<RemoteDecisionEnvelope> fresh;
        std::vector<std::string> leftOverDecisions;
        if (!outcome.ok) {
          failure = outcome.description();
        } else {
          // Malformed JSON gives a discarded value instead of an exception; that is not an object
          // and so counts as unreadable.
          const auto json =
              nlohmann::json::parse(outcome.body.constData(),
                                    outcome.body.constData() + outcome.body.size(), nullptr, false);
          const auto items = json.is_object() ? json.find("decisions") : json.end();
          bool readable = json.is_object() && items != json.end() && items->is_array();
          if (readable) {
            // All entries are checked before any is recorded, so one malformed entry rejects the
            // answer without leaving half of it marked as delivered.
            for (const auto& item : *items) {
              if (!item.is_object() || !item.contains("id") || !item["id"].is_string() ||
                  !item.contains("requestId") || !item["requestId"].is_string() ||
                  !item.contains("payload") || !item["payload"].is_string()) {
                readable = false;
                break;
              }
            }
          }
          if (!readable) {
            failure = "invalidResponse";
          } else {
            std::vector<std::string> leftOver;
            // Only bookkeeping happens under this lock. Deleting and yielding wait until it is
            // released, because deleteDecision and acknowledge take the same mutex.
            std::lock_guard lock(m_mutex);
            for (const auto& item : *items) {
              const std::string id = item["id"].get<std::string>();
              if (m_delivered.contains(id)) {
                // Handed on before and listed still: its deletion failed, or is on
                // its way. Deleted (again) unless it waits for its acknowledgement.
                if (std::ssize(leftOver) < m_options.maximumDecisionsPerPoll &&
                    !m_deleting.contains(id) &&
                    std::none_of(m_decisionIDs.begin(), m_decisionIDs.end(),
                                 [&](const auto& entry) {
                                   return std::find(entry.second.begin(), entry.second.end(), id) !=
                                          entry.second.end();
                                 })) {
                  leftOver.push_back(id);
                }
                continue;
              }
              // The rest stay listed for the next polls.
              if (std::ssize(fresh) >= m_options.maximumDecisionsPerPoll) continue;
              const auto payload = base64::decode(item["payload"].get<std::string>());
              if (!payload) continue;  // not the phone's: skipped unrecorded
              const std::string requestID = item["requestId"].get<std::string>();
              // Recorded before the yield below, so a consumer that acknowledges right away finds
              // the id.
              m_decisionIDs[requestID].push_back(id);
              m_delivered.insert(id);
              fresh.push_back({requestID, *payload});
            }
            leftOverDecisions = std::move(leftOver);
          }
        }
        if (failure) {
          setLastError(failure);
          // nextPause is left as it was, and only the minimum interval applies.
          if (outcome.timedOut) {
            // The relay held the call past its bound (a stall, a trickle): ask again
            // now.
            pollWhenDue(loop);
            return;
          }
          // With an idle interval of 1 s and a longest pause of 10 s, failures in a row wait 1, 2,
          // 4, 8, 10 and again 10 s.
          loop->nextPause = loop->nextPause.count() == 0
                                ? m_options.idleInterval
                                : std::min(2 * loop->nextPause, m_options.longestPause);
          loop->pause = m_scheduler.scheduleAfter(loop->nextPause, [this, alive, loop] {
            if (alive.expired()) return;
            loop->pause.reset();
            pollWhenDue(loop);
          });
          return;
        }
        loop->nextPause = std::chrono::milliseconds(0);
        for (const std::string& id : leftOverDecisions) {
          // An empty list of ids is the usual case; a dotted or empty id is passed over because
          // its URL would point elsewhere.
          if (relayhttp::canBePathSegment(id)) deleteDecision(id, {});
        }
        for (auto& envelope : fresh) {
          loop->sink->yield(std::move(envelope));
          // The consumer may have let go of the stream, or of this transport.
          if (alive.expired() || loop->stopped) return;
        }
        setLastError(std::nullopt);
        pollWhenDue(loop);
      });
}

}  // namespace zembrol
