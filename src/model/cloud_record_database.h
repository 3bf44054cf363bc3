#pragma once
// A private cloud record database, as far as the iCloud transport uses one: record zones,
// records of a type with text, byte and date fields, inserting, deleting and overwriting
// records, and fetching a zone's changes since an opaque change token. No queries,
// subscriptions or push. Every operation reports through a completion that runs later on the
// owner thread (the main thread), never inside the call. No Qt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zembrol {

// Dates of record fields: seconds since 1970, wide enough for a far-future expiry.
using CloudDate = std::chrono::sys_time<std::chrono::duration<double>>;
using CloudBytes = std::vector<std::uint8_t>;
using CloudFieldValue = std::variant<std::string, CloudBytes, CloudDate>;

struct CloudRecord {
  std::string name;  // unique within its zone
  std::string type;
  std::map<std::string, CloudFieldValue> fields;
  friend bool operator==(const CloudRecord&, const CloudRecord&) = default;
};

enum class CloudErrorCode {
  zoneNotFound,        // a record operation on a zone that was never saved
  recordExists,        // an insert of a name already taken
  unknownRecord,       // a delete of a name that is not there
  changeTokenExpired,  // the token no longer names a point the server remembers
  failed,              // anything else: network, quota, the server
};

struct CloudError {
  CloudErrorCode code = CloudErrorCode::failed;
  std::string description;  // for logs and the transport's last-error text
  friend bool operator==(const CloudError&, const CloudError&) = default;
};

// Absent on success.
using CloudResult = std::optional<CloudError>;

// Where a fetch of changes starts from; only the database reads its content.
struct CloudChangeToken {
  std::string opaque;
  friend bool operator==(const CloudChangeToken&, const CloudChangeToken&) = default;
};

// One modified record in a fetch's answer: the record, or the error that kept it back.
struct CloudModifiedRecord {
  std::string name;
  std::variant<CloudRecord, CloudError> result;
};

struct CloudZoneChanges {
  std::vector<CloudModifiedRecord> modified;  // in the order the server changed them
  std::vector<std::string> deleted;           // record names
  CloudChangeToken token;                     // where the next fetch continues
  bool moreComing = false;
};

using CloudFetchResult = std::variant<CloudZoneChanges, CloudError>;

class CloudRecordDatabase {
 public:
  using Completion = std::function<void(CloudResult)>;
  using FetchCompletion = std::function<void(CloudFetchResult)>;

  virtual ~CloudRecordDatabase() = default;

  // Creates the zone; saving one that exists succeeds and changes nothing.
  virtual void saveZone(const std::string& zone, Completion done) = 0;
  // Inserts a record; recordExists when its name is taken.
  virtual void saveRecord(const std::string& zone, CloudRecord record, Completion done) = 0;
  virtual void deleteRecord(const std::string& zone, const std::string& name, Completion done) = 0;
  // Saves every record, an existing one losing all its old fields; all or nothing.
  virtual void modifyRecords(const std::string& zone, std::vector<CloudRecord> records,
                             Completion done) = 0;
  // Every change of the zone after `since` (no token: from the beginning), with all fields.
  virtual void fetchZoneChanges(const std::string& zone,
                                const std::optional<CloudChangeToken>& since,
                                FetchCompletion done) = 0;
};

}  // namespace zembrol
