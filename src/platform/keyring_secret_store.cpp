/*
 * Reads, writes and deletes secrets in the desktop keyring through libsecret's blocking calls.
 * Each keyring operation first builds a Call, which publishes its cancellable in the store for as
 * long as the operation lasts, so that cancelPending() can end it from another thread. The mutex
 * guards only that pointer and the cancelling flag and is not held during the blocking call
 * itself. Errors arrive as a GError, which is owned at once and turned into a log line, a flag or
 * a return value.
 */
#include "platform/keyring_secret_store.h"

#include <libsecret/secret.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "model/log.h"

namespace zembrol {

namespace {

const SecretSchema* schema() {
  // Static because libsecret gets a pointer to it. With SECRET_SCHEMA_NONE the schema name takes
  // part in matching, so changing the name or an attribute would leave items already stored
  // unfound. The null name ends the attribute list.
  static const SecretSchema kSchema = {"dev.zembrol.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"keychain", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Stored with each item as an attribute: the two keychains are one collection told apart by this
// value alone.
const char* keychainName(bool dataProtection) { return dataProtection ? "dp" : "file"; }

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The secret is wiped from memory when freed.
struct PasswordFree {
  void operator()(gchar* password) const { secret_password_free(password); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

}  // namespace

// The cancellable of the call in progress, so that another thread can end it.
class KeyringSecretStore::Call {
 public:
  // Publishing the cancellable and testing the flag under one lock leaves no gap: a
  // cancelPending() that came earlier is seen in the flag, a later one finds the pointer. There is
  // a single slot, so two Calls on one store must not overlap.
  explicit Call(KeyringSecretStore& store) : m_store(store), m_cancellable(g_cancellable_new()) {
    std::lock_guard lock(m_store.m_mutex);
    m_store.m_pending = m_cancellable;
    if (m_store.m_cancelling) g_cancellable_cancel(m_cancellable);
  }
  ~Call() {
    {
      // The pointer is withdrawn under the lock before the reference is dropped, otherwise
      // cancelPending() could cancel a freed object.
      std::lock_guard lock(m_store.m_mutex);
      m_store.m_pending = nullptr;
    }
    g_object_unref(m_cancellable);
  }
  GCancellable* cancellable() const { return m_cancellable; }

 private:
  KeyringSecretStore& m_store;
  GCancellable* m_cancellable;
};

namespace {

// Null means either no such item or an error; only `failed` tells them apart. It is set to true on
// an error and otherwise left as it was, so the caller must start it at false.
PasswordPtr lookup(GCancellable* cancellable, std::string_view service, std::string_view account,
                   bool dataProtection, bool* failed = nullptr) {
  // A string_view need not end in a zero byte, which the C call requires, hence the copies.
  const std::string s(service), a(account);
  GError* raw = nullptr;
  PasswordPtr password(secret_password_lookup_sync(schema(), cancellable, &raw, "service",
                                                   s.c_str(), "account", a.c_str(), "keychain",
                                                   keychainName(dataProtection), nullptr));
  if (ErrorPtr error{raw}) {
    logInfo("keychain", "zembrol.keychain read failed dp=" + std::to_string(dataProtection) +
                            " status=" + std::to_string(error->code));
    if (failed) *failed = true;
  }
  return password;
}

}  // namespace

KeyringSecretStore::KeyringSecretStore() = default;
KeyringSecretStore::~KeyringSecretStore() = default;

void KeyringSecretStore::cancelPending() {
  std::lock_guard lock(m_mutex);
  // The flag stays set, so a Call built after this one starts out cancelled.
  m_cancelling = true;
  if (m_pending) g_cancellable_cancel(m_pending);
}

void KeyringSecretStore::resumeCalls() {
  std::lock_guard lock(m_mutex);
  // Affects later calls only; a cancellable that was already cancelled stays so.
  m_cancelling = false;
}

bool KeyringSecretStore::available() {
  const Call call(*this);
  GError* raw = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), &raw);
  if (ErrorPtr error{raw}) {
    logWarning("keychain", std::string("zembrol.keychain no secret service: ") + error->message);
    if (service) g_object_unref(service);
    return false;
  }
  if (!service) return false;
  // Only the answer matters here, so the reference is given back at once.
  g_object_unref(service);
  return true;
}

std::optional<std::string> KeyringSecretStore::read(std::string_view service,
                                                    std::string_view account, bool dataProtection) {
  // A missing item and a failed read both come back as nullopt; readChecked() keeps them apart.
  return readChecked(service, account, dataProtection).secret;
}

ReadOutcome KeyringSecretStore::readChecked(std::string_view service, std::string_view account,
                                            bool dataProtection) {
  const Call call(*this);
  ReadOutcome outcome;
  const PasswordPtr password =
      lookup(call.cancellable(), service, account, dataProtection, &outcome.failed);
  if (password) outcome.secret = std::string(password.get());
  return outcome;
}

bool KeyringSecretStore::exists(std::string_view service, std::string_view account,
                                bool dataProtection) {
  const Call call(*this);
  // An error also counts as not existing.
  return lookup(call.cancellable(), service, account, dataProtection) != nullptr;
}

WriteOutcome KeyringSecretStore::write(std::string_view service, std::string_view account,
                                       bool dataProtection, const std::string& secret) {
  const Call call(*this);
  const std::string s(service), a(account);
  const std::string label = "Zembrol " + s;
  GError* raw = nullptr;
  // libsecret replaces an item with the same attributes in place, so a refusal keeps the old one.
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                 call.cancellable(), &raw, "service", s.c_str(), "account",
                                 a.c_str(), "keychain", keychainName(dataProtection), nullptr);
  const ErrorPtr error{raw};
  // Anything else falls through to the log line, with status -1 when the store was refused without
  // a GError.
  if (stored && !error) return true;
  char line[96];
  std::snprintf(line, sizeof line, "zembrol.keychain add failed dp=%d status=%d",
                dataProtection ? 1 : 0, error ? error->code : -1);
  logWarning("keychain", line);
  // A cancelled prompt is the user's no (or ours, at the deadline): not asked again.
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return WriteOutcome::dismissal();
  }
  return false;
}

void KeyringSecretStore::remove(std::string_view service, std::string_view account,
                                bool dataProtection) {
  const Call call(*this);
  const std::string s(service), a(account);
  GError* raw = nullptr;
  secret_password_clear_sync(schema(), call.cancellable(), &raw, "service", s.c_str(), "account",
                             a.c_str(), "keychain", keychainName(dataProtection), nullptr);
  const ErrorPtr error{raw};  // a failed delete leaves nothing to do
}

}  // namespace zembrol
