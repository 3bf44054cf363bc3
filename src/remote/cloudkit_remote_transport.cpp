/*
 * Exchanges sealed payloads through records in one CloudKit zone: requests, history and limits are
 * saved, and decisions come back by polling. Saves and fetches go through ensureZone first. Each
 * decision stream has a PollLoop that runs step, fetch and takeDecisions, hands the envelopes to
 * its sink and sleeps before the next turn; acknowledge later deletes the decision records. The
 * loops share the change token, delivered names and published ids under m_mutex, which is released
 * before any database call or completion. Callbacks that need the transport hold it weakly, so a
 * pending request does not keep it alive.
 */
#include "remote/cloudkit_remote_transport.h"

#include <algorithm>
#include <utility>

#include "model/continuous_timer.h"
#include "model/log.h"

namespace zembrol {

namespace {

constexpr std::string_view kRequestPrefix = "req-";
constexpr std::string_view kHistoryPrefix = "hist-";

const std::string* textField(const CloudRecord& record, const std::string& key) {
  const auto it = record.fields.find(key);
  return it == record.fields.end() ? nullptr : std::get_if<std::string>(&it->second);
}

const CloudBytes* bytesField(const CloudRecord& record, const std::string& key) {
  const auto it = record.fields.find(key);
  return it == record.fields.end() ? nullptr : std::get_if<CloudBytes>(&it->second);
}

}  // namespace

// m_loops holds the lasting reference; timer and database callbacks hold weak ones, so once a loop
// is out of that list its later callbacks find nothing to lock.
struct CloudKitRemoteTransport::PollLoop {
  PollLoop(std::shared_ptr<RemoteDecisionStream::Sink> s, Scheduler& scheduler, const Clock& clock)
      : sink(std::move(s)), sleep(scheduler, clock) {}
  std::shared_ptr<RemoteDecisionStream::Sink> sink;
  ContinuousTimer sleep;
};

// The object has to be owned by a shared_ptr: the callbacks are built from weak_from_this(), which
// would otherwise be empty and never lock.
std::shared_ptr<CloudKitRemoteTransport> CloudKitRemoteTransport::make(
    std::shared_ptr<CloudRecordDatabase> database, Scheduler& scheduler, const Clock& clock) {
  return std::shared_ptr<CloudKitRemoteTransport>(
      new CloudKitRemoteTransport(std::move(database), scheduler, clock));
}

CloudKitRemoteTransport::CloudKitRemoteTransport(std::shared_ptr<CloudRecordDatabase> database,
                                                 Scheduler& scheduler, const Clock& clock)
    : m_database(std::move(database)), m_scheduler(scheduler), m_clock(clock) {}

CloudKitRemoteTransport::~CloudKitRemoteTransport() {
  std::vector<std::shared_ptr<PollLoop>> loops;
  {
    // The loops are swapped out so that cancel and finish run without m_mutex held. By now weak
    // pointers to the transport no longer lock, so pending callbacks cannot come back into it.
    std::lock_guard lock(m_mutex);
    loops.swap(m_loops);
  }
  for (const auto& loop : loops) {
    loop->sleep.cancel();
    loop->sink->finish();
  }
}

std::optional<std::string> CloudKitRemoteTransport::lastError() const {
  std::lock_guard lock(m_mutex);
  return m_lastError;
}

std::set<std::string> CloudKitRemoteTransport::publishedIDs() const {
  std::lock_guard lock(m_mutex);
  return m_publishedIDs;
}

bool CloudKitRemoteTransport::zoneReady() const {
  std::lock_guard lock(m_mutex);
  return m_zoneReady;
}

void CloudKitRemoteTransport::setLastError(std::string description) {
  logInfo("remote", "zembrol.remote icloud failure=\"" + description + "\"");
  std::lock_guard lock(m_mutex);
  m_lastError = std::move(description);
}

// When the zone is known, done runs at once on the caller's stack, otherwise from the saveZone
// callback. An empty result means success. A failure leaves m_zoneReady false, so the next
// operation tries the save again; done still gets its answer when the transport has gone
// meanwhile.
void CloudKitRemoteTransport::ensureZone(std::function<void(CloudResult)> done) {
  bool ready = false;
  {
    std::lock_guard lock(m_mutex);
    ready = m_zoneReady;
  }
  if (ready) return done(std::nullopt);
  const Weak weak = weak_from_this();
  m_database->saveZone(m_zone, [weak, done = std::move(done)](CloudResult result) {
    if (!result) {
      if (const auto self = weak.lock()) {
        std::lock_guard lock(self->m_mutex);
        self->m_zoneReady = true;
      }
    }
    done(std::move(result));
  });
}

// Saves the zone, then the record: id "42" becomes record "req-42". The id joins m_publishedIDs
// only after the save succeeds, and a failure in either step goes both to lastError and to the
// completion.
void CloudKitRemoteTransport::publish(const std::string& id, RemoteBytes sealed,
                                      RemoteDate expiresAt, std::optional<std::string>,
                                      std::optional<RemoteBytes>, PublishCompletion done) {
  // The provider and the card are not stored: an iCloud phone gets no Live Activity card.
  CloudRecord record{std::string(kRequestPrefix) + id,
                     std::string(kRequestType),
                     {{"payload", std::move(sealed)}, {"expiresAt", expiresAt}}};
  const Weak weak = weak_from_this();
  auto finish = [done = std::move(done)](std::optional<std::string> error) {
    if (done) done(Result{std::move(error)});
  };
  ensureZone([weak, id, record = std::move(record), finish](CloudResult zone) mutable {
    const auto self = weak.lock();
    if (!self) return finish("The transport was released");
    if (zone) {
      self->setLastError(zone->description);
      return finish(zone->description);
    }
    self->m_database->saveRecord(self->m_zone, std::move(record),
                                 [weak, id, finish](CloudResult saved) {
                                   const auto self = weak.lock();
                                   if (!self) return finish("The transport was released");
                                   if (saved) {
                                     self->setLastError(saved->description);
                                     return finish(saved->description);
                                   }
                                   {
                                     std::lock_guard lock(self->m_mutex);
                                     self->m_publishedIDs.insert(id);
                                     self->m_lastError.reset();
                                   }
                                   finish(std::nullopt);
                                 });
  });
}

// The id leaves the set at once, without waiting for the delete, so the next polling turn no
// longer counts it even if the delete fails; the result is ignored.
void CloudKitRemoteTransport::withdraw(const std::string& id, Completion done) {
  {
    std::lock_guard lock(m_mutex);
    m_publishedIDs.erase(id);
  }
  // No zone first: there is nothing to withdraw from a zone never saved.
  m_database->deleteRecord(m_zone, std::string(kRequestPrefix) + id,
                           [done = std::move(done)](CloudResult) {
                             if (done) done();
                           });
}

std::unique_ptr<RemoteDecisionStream> CloudKitRemoteTransport::decisions() {
  auto [stream, sink] = RemoteDecisionStream::make();
  auto loop = std::make_shared<PollLoop>(sink, m_scheduler, m_clock);
  {
    std::lock_guard lock(m_mutex);
    // The list must own the loop before this function returns, because the timer callback has only
    // a weak pointer to it.
    m_loops.push_back(loop);
  }
  const Weak weak = weak_from_this();
  const std::weak_ptr<PollLoop> weakLoop = loop;
  // The consumer went away: the loop stops where it stands.
  sink->onCancel([weak, weakLoop] {
    const auto self = weak.lock();
    const auto loop = weakLoop.lock();
    if (self && loop) self->endLoop(loop);
  });
  loop->sleep.start(std::chrono::nanoseconds::zero(), [weak, weakLoop] { step(weak, weakLoop); });
  return std::move(stream);
}

// Reached when the consumer cancels or when step finds the sink terminated. Both callers hold
// their own shared_ptr, so the loop outlives its removal from the list.
void CloudKitRemoteTransport::endLoop(const std::shared_ptr<PollLoop>& loop) {
  {
    std::lock_guard lock(m_mutex);
    std::erase(m_loops, loop);
  }
  loop->sleep.cancel();
  loop->sink->finish();
}

// One turn of polling. It takes weak pointers so that a waiting timer keeps neither the transport
// nor the loop alive. The next turn is scheduled only once fetch has answered, so turns of one
// loop do not overlap; if fetch drops its answer, the loop stays unscheduled.
void CloudKitRemoteTransport::step(const Weak& weak, const std::weak_ptr<PollLoop>& weakLoop) {
  const auto self = weak.lock();
  const auto loop = weakLoop.lock();
  if (!self || !loop) return;  // ended with the transport or by its consumer
  if (loop->sink->isTerminated()) {
    self->endLoop(loop);
    return;
  }
  bool published = false;
  {
    std::lock_guard lock(self->m_mutex);
    published = !self->m_publishedIDs.empty();
  }
  self->fetch(loop, [weak, weakLoop, published](std::vector<RemoteDecisionEnvelope> envelopes) {
    const auto loop = weakLoop.lock();
    if (!loop) return;
    for (RemoteDecisionEnvelope& envelope : envelopes) loop->sink->yield(std::move(envelope));
    const auto pause = published ? kPollWhilePublished : kPollIdle;
    loop->sleep.start(pause, [weak, weakLoop] { step(weak, weakLoop); });
  });
}

// A failure answers done with an empty list, which keeps the loop polling. When the transport is
// gone or the stream has ended, done is not called at all.
void CloudKitRemoteTransport::fetch(const std::shared_ptr<PollLoop>& loop,
                                    std::function<void(std::vector<RemoteDecisionEnvelope>)> done) {
  const Weak weak = weak_from_this();
  const std::weak_ptr<PollLoop> weakLoop = loop;
  ensureZone([weak, weakLoop, done = std::move(done)](CloudResult zone) mutable {
    const auto self = weak.lock();
    if (!self) return;
    if (zone) {
      self->setLastError(zone->description);
      return done({});
    }
    std::optional<CloudChangeToken> token;
    {
      std::lock_guard lock(self->m_mutex);
      token = self->m_changeToken;
    }
    self->m_database->fetchZoneChanges(
        self->m_zone, token, [weak, weakLoop, done](CloudFetchResult result) {
          const auto self = weak.lock();
          const auto loop = weakLoop.lock();
          // A stream that went away meanwhile takes nothing: the records stay undelivered
          // and the token where it was, so another stream of this instance still gets them.
          if (!self || !loop || loop->sink->isTerminated()) return;
          if (const auto* failure = std::get_if<CloudError>(&result)) {
            self->setLastError(failure->description);  // the token stays
            return done({});
          }
          done(self->takeDecisions(std::get<CloudZoneChanges>(result)));
        });
  });
}

// Files the decision records under their request and advances the token under the same lock, so
// another stream's fetch sees both changes or neither. The streams share the delivered names: a
// record goes to whichever fetch takes it first.
std::vector<RemoteDecisionEnvelope> CloudKitRemoteTransport::takeDecisions(
    const CloudZoneChanges& changes) {
  std::vector<RemoteDecisionEnvelope> envelopes;
  std::lock_guard lock(m_mutex);
  for (const CloudModifiedRecord& modified : changes.modified) {
    const auto* record = std::get_if<CloudRecord>(&modified.result);
    if (!record || record->type != kDecisionType) continue;
    const std::string* requestID = textField(*record, "requestID");
    const CloudBytes* payload = bytesField(*record, "payload");
    if (!requestID || !payload) continue;  // malformed: never delivered, never deleted
    // Listed even when already delivered, so acknowledge can delete a record that has turned up
    // again. Record "a" seen twice in a row for request "r1" is listed once and yields one
    // envelope.
    auto& names = m_decisionRecords[*requestID];
    if (std::find(names.begin(), names.end(), record->name) == names.end()) {
      names.push_back(record->name);
    }
    if (m_delivered.insert(record->name)) {
      envelopes.push_back(RemoteDecisionEnvelope{*requestID, *payload});
    }
  }
  // Deletions and "more coming" need nothing: the next fetch goes on from the new token.
  m_changeToken = changes.token;
  m_lastError.reset();
  return envelopes;
}

// The names are taken out under the lock before any delete starts, so a second acknowledge for the
// same request, or one for an unknown id, finds an empty list and completes without a delete.
void CloudKitRemoteTransport::acknowledge(const std::string& requestID, Completion done) {
  auto names = std::make_shared<std::vector<std::string>>();
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_decisionRecords.find(requestID);
    if (it != m_decisionRecords.end()) {
      *names = std::move(it->second);
      m_decisionRecords.erase(it);
    }
  }
  deleteInTurn(weak_from_this(), std::move(names), 0, std::move(done));
}

// Deletes one record per call and goes on from the callback: for two names, next 0 and 1 each
// delete one, and 2 equals the size and runs done. If the transport goes away midway, the
// remaining names are not deleted and done still runs.
void CloudKitRemoteTransport::deleteInTurn(const Weak& weak,
                                           std::shared_ptr<std::vector<std::string>> names,
                                           std::size_t next, Completion done) {
  const auto self = weak.lock();
  if (!self || next >= names->size()) {
    if (done) done();
    return;
  }
  // A failed delete leaves the record in the zone; `delivered` keeps it from coming back.
  const std::string name = (*names)[next];
  self->m_database->deleteRecord(self->m_zone, name,
                                 [weak, names, next, done = std::move(done)](CloudResult) mutable {
                                   deleteInTurn(weak, std::move(names), next + 1, std::move(done));
                                 });
}

// The completion carries no result, so a failure shows up in lastError and the log, and a success
// does not clear an earlier error.
void CloudKitRemoteTransport::publishHistory(const std::string& id, RemoteBytes sealed,
                                             RemoteDate decidedAt, Completion done) {
  CloudRecord record{std::string(kHistoryPrefix) + id,
                     std::string(kHistoryType),
                     {{"payload", std::move(sealed)}, {"decidedAt", decidedAt}}};
  const Weak weak = weak_from_this();
  ensureZone([weak, record = std::move(record), done = std::move(done)](CloudResult zone) mutable {
    const auto self = weak.lock();
    if (!self || zone) {
      // With self set, the condition above leaves zone holding an error, so its description can be
      // read.
      if (self) self->setLastError(zone->description);
      if (done) done();
      return;
    }
    self->m_database->saveRecord(self->m_zone, std::move(record),
                                 [weak, done = std::move(done)](CloudResult saved) {
                                   const auto self = weak.lock();
                                   if (self && saved) self->setLastError(saved->description);
                                   if (done) done();
                                 });
  });
}

// The record name is fixed, so the zone holds one limits record and each publish replaces it.
void CloudKitRemoteTransport::publishLimits(RemoteBytes sealed, RemoteDate updatedAt,
                                            Completion done) {
  CloudRecord record{std::string(kLimitsRecordName),
                     std::string(kLimitsType),
                     {{"payload", std::move(sealed)}, {"updatedAt", updatedAt}}};
  const Weak weak = weak_from_this();
  ensureZone([weak, record = std::move(record), done = std::move(done)](CloudResult zone) mutable {
    const auto self = weak.lock();
    if (!self || zone) {
      if (self) self->setLastError(zone->description);
      if (done) done();
      return;
    }
    // Overwrites every field of the previous limits.
    self->m_database->modifyRecords(self->m_zone, {std::move(record)},
                                    [weak, done = std::move(done)](CloudResult saved) {
                                      const auto self = weak.lock();
                                      if (self && saved) self->setLastError(saved->description);
                                      if (done) done();
                                    });
  });
}

}  // namespace zembrol
