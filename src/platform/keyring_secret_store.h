#pragma once
// The desktop keyring (the freedesktop Secret Service, through libsecret) as the secret store:
// one schema, items found by "service", "account" and "keychain" ("dp" for the preferred
// keychain, "file" for the fallback), kept in the default collection. Nothing ever goes to a
// plain file. Synchronous calls on the session bus that wait as long as a prompt is open: never
// on the main thread. Calls from one thread at a time; cancelPending() from any.

#include <mutex>

#include "model/secret_store.h"

typedef struct _GCancellable GCancellable;

namespace zembrol {

class KeyringSecretStore final : public SecretStore {
 public:
  KeyringSecretStore();
  ~KeyringSecretStore() override;
  // Opens a session with the Secret Service (starting it when the bus can); false when none
  // answers.
  bool available() override;
  std::optional<std::string> read(std::string_view service, std::string_view account,
                                  bool dataProtection) override;
  // Failed when the keyring answered with an error (locked and not unlocked, the call
  // cancelled or given up on).
  ReadOutcome readChecked(std::string_view service, std::string_view account,
                          bool dataProtection) override;
  bool exists(std::string_view service, std::string_view account, bool dataProtection) override;
  // Replaces the item in one step. A refusal logs "zembrol.keychain add failed dp=%d status=%d".
  // A cancelled prompt is a dismissal.
  WriteOutcome write(std::string_view service, std::string_view account, bool dataProtection,
                     const std::string& secret) override;
  void remove(std::string_view service, std::string_view account, bool dataProtection) override;
  // Cancels the call in progress (the prompt it waits on goes) and the later ones until
  // resumeCalls().
  void cancelPending() override;
  void resumeCalls() override;

 private:
  class Call;
  std::mutex m_mutex;
  GCancellable* m_pending = nullptr;  // the call in progress
  bool m_cancelling = false;
};

}  // namespace zembrol
