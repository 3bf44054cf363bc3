#pragma once
// The Linux stand-in for the private cloud database: a CloudRecordDatabase kept in memory for
// the life of the process. No phone can reach it, so in the application it only ever holds
// what this computer wrote; tests play the phone through its phone-side calls, make chosen
// operations fail and read the log of what the computer asked. Completions are posted to the
// scheduler, as a network answer would arrive. Any thread.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/cloud_record_database.h"
#include "model/scheduler.h"

namespace zembrol {

class InMemoryCloudDatabase final : public CloudRecordDatabase {
 public:
  enum class Operation { saveZone, saveRecord, deleteRecord, modifyRecords, fetchZoneChanges };

  explicit InMemoryCloudDatabase(Scheduler& scheduler);

  void saveZone(const std::string& zone, Completion done) override;
  void saveRecord(const std::string& zone, CloudRecord record, Completion done) override;
  void deleteRecord(const std::string& zone, const std::string& name, Completion done) override;
  void modifyRecords(const std::string& zone, std::vector<CloudRecord> records,
                     Completion done) override;
  void fetchZoneChanges(const std::string& zone, const std::optional<CloudChangeToken>& since,
                        FetchCompletion done) override;

  // The phone's side. Writes create the zone when it is missing, as the phone's app does.
  // Inserts or replaces a record.
  void phoneSave(const std::string& zone, CloudRecord record);
  // A "RemoteDecision" record with its "requestID" and "payload".
  void phoneWriteDecision(const std::string& zone, const std::string& recordName,
                          const std::string& requestID, const CloudBytes& payload);
  std::optional<CloudRecord> record(const std::string& zone, const std::string& name) const;
  // The zone's records by name.
  std::vector<CloudRecord> records(const std::string& zone) const;

  // Failures. The next `times` calls of `operation` fail with `code`.
  void failNext(Operation operation, int times = 1, CloudErrorCode code = CloudErrorCode::failed);
  // Every delete of this record fails until cleared.
  void failDeletesOf(const std::string& name, bool fail = true);
  // This record comes back as an error entry in every fetch until cleared.
  void failRecordInFetches(const std::string& name, bool fail = true);
  // Every change token handed out so far stops working.
  void expireChangeTokens();
  // Keeps the answers of fetches (computed at the call) until released, as a slow network.
  void holdFetches(bool hold);
  std::size_t heldFetches() const;
  void releaseFetches();

  // The computer's calls, in order: the operation's name, then the zone or record name
  // ("saveZone ZembrolRemote", "saveRecord req-1", "fetchZoneChanges ZembrolRemote").
  std::vector<std::string> operations() const;
  std::size_t count(Operation operation) const;
  void clearOperations();

 private:
  struct Stored {
    CloudRecord record;
    std::uint64_t change = 0;
  };
  struct Zone {
    std::map<std::string, Stored> records;
    std::map<std::string, std::uint64_t> deleted;  // name -> change of its deletion
  };

  // Under m_mutex: a planned failure of `operation`, used up.
  std::optional<CloudError> takeFailure(Operation operation);
  void logCall(Operation operation, const std::string& subject);
  void storeLocked(Zone& zone, CloudRecord record);
  void post(Completion done, CloudResult result);

  Scheduler& m_scheduler;
  mutable std::mutex m_mutex;
  std::map<std::string, Zone> m_zones;
  std::uint64_t m_lastChange = 0;
  std::uint64_t m_tokenGeneration = 1;
  std::map<Operation, std::pair<int, CloudErrorCode>> m_failures;
  std::set<std::string> m_failingDeletes;
  std::set<std::string> m_failingInFetch;
  std::vector<std::pair<Operation, std::string>> m_log;
  bool m_holdFetches = false;
  std::vector<std::function<void()>> m_heldFetches;
};

}  // namespace zembrol
