#pragma once
// BoundedIDs: a set of ids that remembers at most `bound` of them, forgetting the oldest first,
// for "seen before?" checks fed by outside input that must not grow without end.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace zembrol {

class BoundedIDs {
 public:
  explicit BoundedIDs(std::size_t bound) : m_bound(bound) {}
  BoundedIDs(const BoundedIDs&) = delete;  // m_order points into m_ids
  BoundedIDs& operator=(const BoundedIDs&) = delete;
  const std::unordered_set<std::string>& ids() const { return m_ids; }
  bool contains(const std::string& id) const { return m_ids.contains(id); }
  // False when it was already there.
  bool insert(const std::string& id);

 private:
  std::size_t m_bound;
  std::unordered_set<std::string> m_ids;
  std::deque<const std::string*> m_order;  // oldest first; set nodes never move
};

}  // namespace zembrol
