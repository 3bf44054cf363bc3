/*
 * Keeps secrets in one map keyed by service, account and keychain flag, so the same service and
 * account can hold a different secret in each keychain.
 */
#include "model/secret_store.h"

namespace zembrol {

std::optional<std::string> InMemorySecretStore::read(std::string_view service,
                                                     std::string_view account,
                                                     bool dataProtection) {
  if (refuseReads) return std::nullopt;
  const auto it = m_items.find({std::string(service), std::string(account), dataProtection});
  if (it == m_items.end()) return std::nullopt;
  return it->second;
}

ReadOutcome InMemorySecretStore::readChecked(std::string_view service, std::string_view account,
                                             bool dataProtection) {
  // Checked before read(), whose empty result alone would pass a refusal off as an absent item.
  if (refuseReads) return {std::nullopt, true};
  return {read(service, account, dataProtection)};
}

bool InMemorySecretStore::exists(std::string_view service, std::string_view account,
                                 bool dataProtection) {
  // Ignores refuseReads, so an item can exist here while read() returns nothing.
  return m_items.count({std::string(service), std::string(account), dataProtection}) > 0;
}

WriteOutcome InMemorySecretStore::write(std::string_view service, std::string_view account,
                                        bool dataProtection, const std::string& secret) {
  ++writes;
  // Tested before the refusals: with both set, the caller sees a dismissal.
  if (dismissWrites) return WriteOutcome::dismissal();
  // Returns before the map is touched, which keeps the earlier secret.
  if (dataProtection ? refuseDataProtectionWrites : refuseFileWrites) return false;
  m_items[{std::string(service), std::string(account), dataProtection}] = secret;
  return true;
}

void InMemorySecretStore::remove(std::string_view service, std::string_view account,
                                 bool dataProtection) {
  // Erasing an absent key does nothing; the other keychain's item stays.
  m_items.erase({std::string(service), std::string(account), dataProtection});
}

}  // namespace zembrol
