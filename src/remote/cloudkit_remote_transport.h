#pragma once
// CloudKitRemoteTransport: the RemoteTransport of phones paired over the user's private cloud
// database. Both sides work in the one record zone "ZembrolRemote": this computer writes
// sealed requests ("req-" + id), history entries ("hist-" + id) and the usage limits
// ("limits"); the phone writes sealed decisions ("RemoteDecision" records), which each stream
// finds by polling the zone's changes: every 2.5 s while a request is published, else every
// 4 s, on the continuous clock. Payloads are never opened here.
//
// One instance may serve several phones: each decisions() call has its own poll loop, and a
// decision record reaches at most one stream of this instance. Made only by make(): the
// database's answers and the poll loops hold the instance weakly. Main thread; the fields are
// guarded by one mutex, never held across a call out.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/bounded_ids.h"
#include "model/clock.h"
#include "model/cloud_record_database.h"
#include "model/scheduler.h"
#include "remote/remote_transport.h"

namespace zembrol {

class CloudKitRemoteTransport final : public RemoteTransport,
                                      public std::enable_shared_from_this<CloudKitRemoteTransport> {
 public:
  static constexpr std::string_view kContainer = "iCloud.dev.zembrol.Zembrol";
  static constexpr std::string_view kZone = "ZembrolRemote";
  static constexpr std::string_view kRequestType = "RemoteRequest";
  static constexpr std::string_view kHistoryType = "RemoteHistory";
  static constexpr std::string_view kLimitsType = "RemoteLimits";
  static constexpr std::string_view kDecisionType = "RemoteDecision";
  static constexpr std::string_view kLimitsRecordName = "limits";
  // Pause between two fetches of the zone's changes.
  static constexpr std::chrono::milliseconds kPollWhilePublished{2500};
  static constexpr std::chrono::milliseconds kPollIdle{4000};

  static std::shared_ptr<CloudKitRemoteTransport> make(
      std::shared_ptr<CloudRecordDatabase> database, Scheduler& scheduler,
      const Clock& clock = systemClock());
  // Ends every poll loop: their streams end.
  ~CloudKitRemoteTransport() override;

  void publish(const std::string& id, RemoteBytes sealed, RemoteDate expiresAt,
               std::optional<std::string> provider, std::optional<RemoteBytes> liveActivity,
               PublishCompletion done) override;
  void withdraw(const std::string& id, Completion done) override;
  std::unique_ptr<RemoteDecisionStream> decisions() override;
  void acknowledge(const std::string& requestID, Completion done) override;
  void publishHistory(const std::string& id, RemoteBytes sealed, RemoteDate decidedAt,
                      Completion done) override;
  void publishLimits(RemoteBytes sealed, RemoteDate updatedAt, Completion done) override;

  // The description of the last failure; cleared by a successful publish or fetch.
  std::optional<std::string> lastError() const;
  std::set<std::string> publishedIDs() const;
  bool zoneReady() const;

 private:
  struct PollLoop;
  using Weak = std::weak_ptr<CloudKitRemoteTransport>;

  CloudKitRemoteTransport(std::shared_ptr<CloudRecordDatabase> database, Scheduler& scheduler,
                          const Clock& clock);

  // Saves the zone unless this instance has saved it once; `done` gets the failure, if any.
  void ensureZone(std::function<void(CloudResult)> done);
  void setLastError(std::string description);
  // One turn of a poll loop: fetch, hand the envelopes on, sleep.
  static void step(const Weak& weak, const std::weak_ptr<PollLoop>& loop);
  void fetch(const std::shared_ptr<PollLoop>& loop,
             std::function<void(std::vector<RemoteDecisionEnvelope>)> done);
  // The new envelopes of a fetch's answer, under the lock.
  std::vector<RemoteDecisionEnvelope> takeDecisions(const CloudZoneChanges& changes);
  void endLoop(const std::shared_ptr<PollLoop>& loop);
  static void deleteInTurn(const Weak& weak, std::shared_ptr<std::vector<std::string>> names,
                           std::size_t next, Completion done);

  const std::shared_ptr<CloudRecordDatabase> m_database;
  const std::string m_zone{kZone};
  Scheduler& m_scheduler;
  const Clock& m_clock;

  mutable std::mutex m_mutex;
  bool m_zoneReady = false;
  std::set<std::string> m_publishedIDs;
  std::map<std::string, std::vector<std::string>> m_decisionRecords;  // requestID -> names
  BoundedIDs m_delivered{10'000};  // the oldest forgotten: a replay is refused by its nonce
  std::optional<CloudChangeToken> m_changeToken;
  std::vector<std::shared_ptr<PollLoop>> m_loops;  // the last is the newest
  std::optional<std::string> m_lastError;
};

}  // namespace zembrol
