/*
 * Remembers new ids and forgets the oldest beyond the bound; a repeated id keeps its original
 * place.
 */
#include "model/bounded_ids.h"

namespace zembrol {

bool BoundedIDs::insert(const std::string& id) {
  const auto [stored, added] = m_ids.insert(id);
  if (!added) return false;
  m_order.push_back(&*stored);
  while (m_order.size() > m_bound) {
    m_ids.erase(m_ids.find(*m_order.front()));
    m_order.pop_front();
  }
  return true;
}

}  // namespace zembrol
