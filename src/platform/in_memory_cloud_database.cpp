/*
 * Keeps zones of records in memory and answers the calls of a cloud database, with switches to
 * make calls fail, hold fetch answers back and expire tokens. An operation logs itself, takes any
 * injected failure and does its work under one mutex; its completion is then posted to the
 * scheduler and does not run inside the call. Every store and deletion takes the next number from
 * one counter shared by all zones, and a fetch compares those numbers with the one in the caller's
 * token to find what is new. The phone calls write straight to the store, past the log and the
 * injected failures.
 */
#include "platform/in_memory_cloud_database.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace zembrol {

namespace {

// The text appears both in the operation log and in injected error messages. The switch has no
// default; a value outside the enumeration falls through to "?".
std::string_view operationName(InMemoryCloudDatabase::Operation operation) {
  using Op = InMemoryCloudDatabase::Operation;
  switch (operation) {
    case Op::saveZone:
      return "saveZone";
    case Op::saveRecord:
      return "saveRecord";
    case Op::deleteRecord:
      return "deleteRecord";
    case Op::modifyRecords:
      return "modifyRecords";
    case Op::fetchZoneChanges:
      return "fetchZoneChanges";
  }
  return "?";
}

CloudError error(CloudErrorCode code, std::string description) {
  return CloudError{code, std::move(description)};
}

CloudError missingZone(const std::string& zone) {
  return error(CloudErrorCode::zoneNotFound, "Zone \"" + zone + "\" does not exist");
}

// "<generation>:<change>"; nothing when it is not one.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseToken(const CloudChangeToken& token) {
  // Both halves must be plain decimal numbers that fill their side of the colon: "2:17" gives {2,
  // 17}, while "2:", "2:17x" and "-2:17" give nothing. A number too large for 64 bits is refused
  // through the error code.
  const std::string& text = token.opaque;
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::uint64_t generation = 0, change = 0;
  const char* begin = text.data();
  const char* mid = begin + colon;
  const char* end = begin + text.size();
  auto [p1, e1] = std::from_chars(begin, mid, generation);
  auto [p2, e2] = std::from_chars(mid + 1, end, change);
  if (e1 != std::errc() || p1 != mid || e2 != std::errc() || p2 != end) return std::nullopt;
  return std::pair{generation, change};
}

}  // namespace

InMemoryCloudDatabase::InMemoryCloudDatabase(Scheduler& scheduler) : m_scheduler(scheduler) {}

// An empty result means success. Both arguments are moved into the task, so nothing of the
// caller's has to outlive the call. Without a completion nothing is posted.
void InMemoryCloudDatabase::post(Completion done, CloudResult result) {
  if (!done) return;
  m_scheduler.post([done = std::move(done), result = std::move(result)] { done(result); });
}

// Uses up one injected failure per call; the caller holds the mutex. After failNext(saveRecord, 2,
// code) the next two saveRecord calls fail and the third goes through, as the count has reached 0.
// The operations ask here before they look at the zone, so an injected failure hides a missing
// zone and still counts as used.
std::optional<CloudError> InMemoryCloudDatabase::takeFailure(Operation operation) {
  auto it = m_failures.find(operation);
  if (it == m_failures.end() || it->second.first <= 0) return std::nullopt;
  --it->second.first;
  return error(it->second.second, std::string(operationName(operation)) + " failed (injected)");
}

void InMemoryCloudDatabase::logCall(Operation operation, const std::string& subject) {
  m_log.emplace_back(operation, subject);
}

// The caller holds the mutex. Replaces a record of the same name and drops the note of its
// deletion, so a name is never both stored and deleted in a zone, and a fetch reports it one way
// only.
void InMemoryCloudDatabase::storeLocked(Zone& zone, CloudRecord record) {
  // Copied first, because the record is moved from below while its name is still needed as the
  // key.
  const std::string name = record.name;
  zone.deleted.erase(name);
  zone.records[name] = Stored{std::move(record), ++m_lastChange};
}

void InMemoryCloudDatabase::saveZone(const std::string& zone, Completion done) {
  CloudResult result;
  {
    std::lock_guard lock(m_mutex);
    logCall(Operation::saveZone, zone);
    result = takeFailure(Operation::saveZone);
    // Saving a zone that exists succeeds and leaves its records alone.
    if (!result) m_zones.try_emplace(zone);
  }
  post(std::move(done), std::move(result));
}

// Only creates: a name already in the zone is refused with `recordExists` and the stored record
// stays. modifyRecords() is the call that overwrites.
void InMemoryCloudDatabase::saveRecord(const std::string& zone, CloudRecord record,
                                       Completion done) {
  CloudResult result;
  {
    std::lock_guard lock(m_mutex);
    logCall(Operation::saveRecord, record.name);
    result = takeFailure(Operation::saveRecord);
    if (!result) {
      auto it = m_zones.find(zone);
      if (it == m_zones.end()) {
        result = missingZone(zone);
      } else if (it->second.records.contains(record.name)) {
        result =
            error(CloudErrorCode::recordExists, "Record \"" + record.name + "\" already exists");
      } else {
        storeLocked(it->second, std::move(record));
      }
    }
  }
  post(std::move(done), std::move(result));
}

void InMemoryCloudDatabase::deleteRecord(const std::string& zone, const std::string& name,
                                         Completion done) {
  CloudResult result;
  {
    std::lock_guard lock(m_mutex);
    logCall(Operation::deleteRecord, name);
    result = takeFailure(Operation::deleteRecord);
    // Unlike the counted failures, this one lasts until failDeletesOf() turns it off, and it
    // leaves the record stored.
    if (!result && m_failingDeletes.contains(name)) {
      result = error(CloudErrorCode::failed, "deleteRecord failed (injected)");
    }
    if (!result) {
      auto it = m_zones.find(zone);
      if (it == m_zones.end()) {
        result = missingZone(zone);
      } else if (it->second.records.erase(name) == 0) {
        result = error(CloudErrorCode::unknownRecord, "Record \"" + name + "\" does not exist");
      } else {
        // The deletion is remembered under its own change number so that later fetches can report
        // it.
        it->second.deleted[name] = ++m_lastChange;
      }
    }
  }
  post(std::move(done), std::move(result));
}

// Every check comes before the first store, so the batch is applied whole or not at all. Records
// are stored in the order given, each with its own change number; if a name occurs twice, the
// later one stays.
void InMemoryCloudDatabase::modifyRecords(const std::string& zone, std::vector<CloudRecord> records,
                                          Completion done) {
  CloudResult result;
  {
    std::lock_guard lock(m_mutex);
    std::string names;
    // The batch makes a single log entry, its names joined by commas, as in "a,b".
    for (const CloudRecord& record : records) names += (names.empty() ? "" : ",") + record.name;
    logCall(Operation::modifyRecords, names);
    result = takeFailure(Operation::modifyRecords);
    if (!result) {
      auto it = m_zones.find(zone);
      if (it == m_zones.end()) {
        result = missingZone(zone);
      } else {
        for (CloudRecord& record : records) storeLocked(it->second, std::move(record));
      }
    }
  }
  post(std::move(done), std::move(result));
}

// Works out the whole answer under the mutex, then posts it or, while fetches are held, puts it
// aside. Failures are tried in order: injected, bad token, missing zone; the first one found is
// the answer.
void InMemoryCloudDatabase::fetchZoneChanges(const std::string& zone,
                                             const std::optional<CloudChangeToken>& since,
                                             FetchCompletion done) {
  CloudFetchResult result = CloudZoneChanges{};
  {
    std::lock_guard lock(m_mutex);
    logCall(Operation::fetchZoneChanges, zone);
    std::uint64_t after = 0;
    std::optional<CloudError> failure = takeFailure(Operation::fetchZoneChanges);
    if (!failure && since) {
      const auto parsed = parseToken(*since);
      // A token is refused when it cannot be read, comes from another generation, or names a
      // change that has not happened yet.
      if (!parsed || parsed->first != m_tokenGeneration || parsed->second > m_lastChange) {
        failure = error(CloudErrorCode::changeTokenExpired, "The change token has expired");
      } else {
        after = parsed->second;
      }
    }
    auto it = m_zones.find(zone);
    if (!failure && it == m_zones.end()) failure = missingZone(zone);
    if (failure) {
      result = *failure;
    } else {
      // The pointers into the zone's records stay good because the mutex is held and nothing is
      // stored or erased before they are used.
      std::vector<const Stored*> changed;
      for (const auto& [name, stored] : it->second.records) {
        // Strictly greater, as the token's own change was already covered. With token number 3, a
        // record stored as change 3 is skipped and one stored as change 4 is sent.
        if (stored.change > after) changed.push_back(&stored);
      }
      // Oldest change first. The deletions below are not sorted and come in their container's
      // order.
      std::sort(changed.begin(), changed.end(),
                [](const Stored* a, const Stored* b) { return a->change < b->change; });
      CloudZoneChanges changes;
      for (const Stored* stored : changed) {
        if (m_failingInFetch.contains(stored->record.name)) {
          // Only this record's entry carries an error; the fetch itself succeeds. The new token
          // covers the record as well, so it is not sent again for that token until it is stored
          // anew.
          changes.modified.push_back(
              {stored->record.name, error(CloudErrorCode::failed, "record failed (injected)")});
        } else {
          changes.modified.push_back({stored->record.name, stored->record});
        }
      }
      for (const auto& [name, change] : it->second.deleted) {
        if (change > after) changes.deleted.push_back(name);
      }
      // Takes the counter shared by all zones, not this zone's highest number. With generation 1
      // and last change 7 the token is "1:7", even if this zone last changed at 5; the gap holds
      // nothing of this zone.
      changes.token.opaque = std::to_string(m_tokenGeneration) + ":" + std::to_string(m_lastChange);
      result = std::move(changes);
    }
    if (m_holdFetches) {
      // The answer is fixed now: changes made while it is held are not in it. Failures are held in
      // the same way.
      m_heldFetches.push_back([done = std::move(done), result = std::move(result)] {
        if (done) done(result);
      });
      return;
    }
  }
  if (!done) return;
  m_scheduler.post([done = std::move(done), result = std::move(result)] { done(result); });
}

// Affects later fetches only. Turning it off does not send the answers already held;
// releaseFetches() does that.
void InMemoryCloudDatabase::holdFetches(bool hold) {
  std::lock_guard lock(m_mutex);
  m_holdFetches = hold;
}

std::size_t InMemoryCloudDatabase::heldFetches() const {
  std::lock_guard lock(m_mutex);
  return m_heldFetches.size();
}

void InMemoryCloudDatabase::releaseFetches() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(m_mutex);
    // Swapped out under the mutex and posted after it is released, in the order the fetches were
    // made.
    held.swap(m_heldFetches);
  }
  for (auto& answer : held) m_scheduler.post(std::move(answer));
}

void InMemoryCloudDatabase::phoneSave(const std::string& zone, CloudRecord record) {
  std::lock_guard lock(m_mutex);
  // Creates the zone when it is missing and overwrites a record of the same name, where
  // saveRecord() would report an error for either.
  storeLocked(m_zones[zone], std::move(record));
}

void InMemoryCloudDatabase::phoneWriteDecision(const std::string& zone,
                                               const std::string& recordName,
                                               const std::string& requestID,
                                               const CloudBytes& payload) {
  // phoneSave() takes the mutex itself, so it must not be held here.
  phoneSave(
      zone,
      CloudRecord{recordName, "RemoteDecision", {{"requestID", requestID}, {"payload", payload}}});
}

std::optional<CloudRecord> InMemoryCloudDatabase::record(const std::string& zone,
                                                         const std::string& name) const {
  std::lock_guard lock(m_mutex);
  auto it = m_zones.find(zone);
  if (it == m_zones.end()) return std::nullopt;
  auto found = it->second.records.find(name);
  if (found == it->second.records.end()) return std::nullopt;
  return found->second.record;
}

// Returns copies, which later changes do not touch; a missing zone gives an empty list, just like
// an empty zone.
std::vector<CloudRecord> InMemoryCloudDatabase::records(const std::string& zone) const {
  std::lock_guard lock(m_mutex);
  std::vector<CloudRecord> out;
  auto it = m_zones.find(zone);
  if (it == m_zones.end()) return out;
  for (const auto& [name, stored] : it->second.records) out.push_back(stored.record);
  return out;
}

void InMemoryCloudDatabase::failNext(Operation operation, int times, CloudErrorCode code) {
  std::lock_guard lock(m_mutex);
  // Replaces what was set before instead of adding to it: 3 followed by 1 leaves one failure, and
  // 0 clears them.
  m_failures[operation] = {times, code};
}

void InMemoryCloudDatabase::failDeletesOf(const std::string& name, bool fail) {
  std::lock_guard lock(m_mutex);
  if (fail)
    m_failingDeletes.insert(name);
  else
    m_failingDeletes.erase(name);
}

void InMemoryCloudDatabase::failRecordInFetches(const std::string& name, bool fail) {
  std::lock_guard lock(m_mutex);
  if (fail)
    m_failingInFetch.insert(name);
  else
    m_failingInFetch.erase(name);
}

void InMemoryCloudDatabase::expireChangeTokens() {
  std::lock_guard lock(m_mutex);
  // Tokens handed out earlier carry the old generation and no longer match. Records and change
  // numbers stay, so a fetch without a token still returns everything stored.
  ++m_tokenGeneration;
}

// One line per call in call order, such as "saveRecord a". Calls that failed are included, since
// they are logged before any check.
std::vector<std::string> InMemoryCloudDatabase::operations() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  out.reserve(m_log.size());
  for (const auto& [operation, subject] : m_log) {
    out.push_back(std::string(operationName(operation)) + " " + subject);
  }
  return out;
}

std::size_t InMemoryCloudDatabase::count(Operation operation) const {
  std::lock_guard lock(m_mutex);
  return static_cast<std::size_t>(std::count_if(
      m_log.begin(), m_log.end(), [&](const auto& entry) { return entry.first == operation; }));
}

void InMemoryCloudDatabase::clearOperations() {
  std::lock_guard lock(m_mutex);
  // Clears only the log; stored records, pending failures and held fetches stay.
  m_log.clear();
}

}  // namespace zembrol
