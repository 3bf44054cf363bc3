#pragma once
// The operating system's store of secrets (the desktop keyring): small items found by service
// and account, each in one of two keychains. The preferred one ("dataProtection") is where items
// belong; the other ("file") holds items written while the preferred one refused writes, and
// items of earlier versions. No Qt. A store whose calls wait on the outside (a keyring's prompt
// waits for the user) says so, and is then called off the main thread only.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace zembrol {

// What a write came to; converts from a plain "stored".
struct WriteOutcome {
  WriteOutcome(bool stored = false) : stored(stored) {}  // NOLINT: a plain answer is one
  static WriteOutcome dismissal() {
    WriteOutcome outcome;
    outcome.dismissed = true;
    return outcome;
  }
  explicit operator bool() const { return stored; }
  bool stored = false;
  // The store's prompt was cancelled (by the user, or ended for good): another write now would
  // only ask again.
  bool dismissed = false;
};

// What a read came to: an absent item is not an unreadable one.
struct ReadOutcome {
  std::optional<std::string> secret;  // none: absent, or unreadable when `failed`
  // The store could not be read (locked, its prompt cancelled or unanswered, an error).
  bool failed = false;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Whether a store answers at all (a keyring runs); asked before anything is kept in it.
  virtual bool available() = 0;
  // The item's secret; nothing when absent or when the store cannot be read.
  virtual std::optional<std::string> read(std::string_view service, std::string_view account,
                                          bool dataProtection) = 0;
  // As read(), telling an absent item from a store that could not be read.
  virtual ReadOutcome readChecked(std::string_view service, std::string_view account,
                                  bool dataProtection) {
    return {read(service, account, dataProtection)};
  }
  virtual bool exists(std::string_view service, std::string_view account, bool dataProtection) = 0;
  // Stores or replaces the item in one step. A failed write leaves the item that was there.
  virtual WriteOutcome write(std::string_view service, std::string_view account,
                             bool dataProtection, const std::string& secret) = 0;
  virtual void remove(std::string_view service, std::string_view account, bool dataProtection) = 0;
  // Whether a call may wait on something outside the process (a prompt, another process).
  virtual bool waitsOnOutside() const { return true; }
  // From any thread: makes the call now waiting, and every later one until resumeCalls(),
  // return at once as cancelled ones; for a caller that gave up on what it was doing.
  virtual void cancelPending() {}
  virtual void resumeCalls() {}
};

// Kept in memory only, for the life of the process: what the application uses when no keyring
// is configured, and what tests use. Each keychain can be told to refuse writes.
class InMemorySecretStore final : public SecretStore {
 public:
  bool available() override { return !unavailable; }
  std::optional<std::string> read(std::string_view service, std::string_view account,
                                  bool dataProtection) override;
  ReadOutcome readChecked(std::string_view service, std::string_view account,
                          bool dataProtection) override;
  bool exists(std::string_view service, std::string_view account, bool dataProtection) override;
  WriteOutcome write(std::string_view service, std::string_view account, bool dataProtection,
                     const std::string& secret) override;
  void remove(std::string_view service, std::string_view account, bool dataProtection) override;
  bool waitsOnOutside() const override { return false; }

  // Later reads fail, as a locked keyring's whose prompt went unanswered.
  bool refuseReads = false;
  // Later writes to that keychain fail, as a locked keyring's do.
  bool refuseDataProtectionWrites = false;
  bool refuseFileWrites = false;
  // Later writes fail as if the user cancelled the keyring's prompt.
  bool dismissWrites = false;
  // As if no keyring ran.
  bool unavailable = false;
  // Successful and refused writes so far.
  int writes = 0;

 private:
  std::map<std::tuple<std::string, std::string, bool>, std::string> m_items;
};

}  // namespace zembrol
