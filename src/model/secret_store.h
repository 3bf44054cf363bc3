#pragma once
// The operating system's store of secrets (the desktop keyring): small items found by service
// and account, each in one of two keychains. The preferred one ("dataProtection") is where items
// belong; the other ("file") holds items written while the preferred one refused writes, and
// items of earlier versions. No Qt; main thread in practice.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace zembrol {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Whether a store answers at all (a keyring runs); asked before anything is kept in it.
  virtual bool available() = 0;
  // The item's secret; nothing when absent or when the store cannot be read.
  virtual std::optional<std::string> read(std::string_view service, std::string_view account,
                                          bool dataProtection) = 0;
  virtual bool exists(std::string_view service, std::string_view account, bool dataProtection) = 0;
  // Stores or replaces the item in one step; true when it is stored. A failed write leaves
  // the item that was there.
  virtual bool write(std::string_view service, std::string_view account, bool dataProtection,
                     const std::string& secret) = 0;
  virtual void remove(std::string_view service, std::string_view account, bool dataProtection) = 0;
};

// Kept in memory only, for the life of the process: what the application uses when no keyring
// is configured, and what tests use. Each keychain can be told to refuse writes.
class InMemorySecretStore final : public SecretStore {
 public:
  bool available() override { return !unavailable; }
  std::optional<std::string> read(std::string_view service, std::string_view account,
                                  bool dataProtection) override;
  bool exists(std::string_view service, std::string_view account, bool dataProtection) override;
  bool write(std::string_view service, std::string_view account, bool dataProtection,
             const std::string& secret) override;
  void remove(std::string_view service, std::string_view account, bool dataProtection) override;

  // Later writes to that keychain fail, as a locked keyring's do.
  bool refuseDataProtectionWrites = false;
  bool refuseFileWrites = false;
  // As if no keyring ran.
  bool unavailable = false;
  // Successful and refused writes so far.
  int writes = 0;

 private:
  std::map<std::tuple<std::string, std::string, bool>, std::string> m_items;
};

}  // namespace zembrol
