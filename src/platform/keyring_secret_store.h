#pragma once
// The desktop keyring (the freedesktop Secret Service, through libsecret) as the secret store:
// one schema, items found by "service", "account" and "keychain" ("dp" for the preferred
// keychain, "file" for the fallback), kept in the default collection. Nothing ever goes to a
// plain file. Synchronous calls on the session bus; main thread in practice.

#include "model/secret_store.h"

namespace zembrol {

class KeyringSecretStore final : public SecretStore {
 public:
  // Opens a session with the Secret Service (starting it when the bus can); false when none
  // answers.
  bool available() override;
  std::optional<std::string> read(std::string_view service, std::string_view account,
                                  bool dataProtection) override;
  bool exists(std::string_view service, std::string_view account, bool dataProtection) override;
  // Replaces the item in one step. A refusal logs "zembrol.keychain add failed dp=%d status=%d".
  bool write(std::string_view service, std::string_view account, bool dataProtection,
             const std::string& secret) override;
  void remove(std::string_view service, std::string_view account, bool dataProtection) override;
};

}  // namespace zembrol
