#pragma once
// The options ticked on a multi-select question, which "Send" sends together. Both the card and
// the queue cell keep them, each under its own key (the card an action item's id, the cell a
// place among the offered decisions); keys ascend in the options' order. Main thread.

#include <optional>
#include <set>
#include <vector>

#include "approval/approval_card_values.h"

namespace zembrol {

template <class Key>
class TickedOptions {
 public:
  const std::set<Key>& keys() const { return m_keys; }
  bool contains(Key key) const { return m_keys.contains(key); }
  void set(Key key, bool ticked) {
    if (ticked) {
      m_keys.insert(key);
    } else {
      m_keys.erase(key);
    }
  }
  void clear() { m_keys.clear(); }
  // Drops the keys `stale` says no longer name an option.
  template <class Stale>
  void dropIf(Stale stale) {
    std::erase_if(m_keys, stale);
  }
  // The ticked options as one answer (combinedAnswer), `decision` giving each key's decision.
  template <class Lookup>
  std::optional<AgentDecision> answer(Lookup decision) const {
    std::vector<AgentDecision> chosen;
    for (Key key : m_keys) chosen.push_back(decision(key));
    return combinedAnswer(chosen);
  }

 private:
  std::set<Key> m_keys;
};

}  // namespace zembrol
