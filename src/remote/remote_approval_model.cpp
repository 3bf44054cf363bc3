/*
 * Keeps the list of paired phones, stores it through the given storage callbacks and runs a
 * pairing up to the code on screen. Adding a phone is a chain of callbacks: storage availability,
 * relay probe, reading the stored list, saving, and only then listing the phone and showing its
 * code. Storage may answer at once or later, so continuations look at the present list and flags
 * again. A relay code is shown as two alternating halves, and after each pair the pairing is
 * uploaded again under a fresh link. Callbacks reach the model through a weak handle that dies
 * with it.
 */
#include "remote/remote_approval_model.h"

#include <algorithm>
#include <utility>

#include "model/log.h"
#include "model/random_id.h"
#include "model/scheduler.h"
#include "platform/http_client.h"
#include "remote/crypto.h"
#include "remote/pairing_qr_image.h"

namespace zembrol {

// One relay showing: the device it is for and where its rotation stands.
struct RemoteApprovalModel::Flow {
  // A copy, so an upload under way does not depend on the phone still being in the list.
  RemotePairing pairing;
  std::string deviceID;
  std::string relay;
  // Both halves of one link carry the same number. It goes up only after the second half, so the
  // screen shows 0a, 0b, 1a, 1b and so on.
  std::int64_t seq = 0;
  // An upload's callback holds the flow strongly and can outlive the rotation; this flag tells it
  // that its result is no longer wanted.
  bool cancelled = false;
  // The first half is random and the second is the link's secret XORed with it, so neither half
  // alone tells the secret.
  RemoteBytes mask;
  RemoteBytes otherShare;
  std::unique_ptr<ContinuousTimer> sleep;  // between the halves
};

namespace {

// Strictly older: an age of exactly the limit still passes, and so does a date after `now`.
bool olderThan(RemoteDate from, RemoteDate now, std::chrono::seconds limit) {
  return now - from > std::chrono::duration<double>(limit);
}

}  // namespace

// The result is as long as the shorter input. XOR with the same bytes undoes itself: 0x5A ^ 0x0F
// is 0x55, and 0x55 ^ 0x0F is 0x5A again, which is how the two halves give back the secret.
RemoteBytes xorBytes(const RemoteBytes& a, const RemoteBytes& b) {
  RemoteBytes out(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

// Only a failure of kind server names a status; each other kind reads as a connection problem.
std::string pairingProblemText(const OneTimePairingClient::Failure& failure) {
  if (failure.kind == OneTimePairingClient::Failure::Kind::server) {
    return "The server refused the code (error " + std::to_string(failure.status) +
           "). Wait a minute and show the code again.";
  }
  return "Couldn\u2019t reach the server. Check the internet connection, VPN or firewall, then "
         "show the code again.";
}

// Sets up the timers and default callbacks. m_self is the handle that later callbacks lock to
// learn whether the model still exists.
RemoteApprovalModel::RemoteApprovalModel(RemoteDeviceStorage storage, Scheduler& scheduler,
                                         const Clock& clock, HttpClient* http, QObject* parent)
    : QObject(parent),
      m_scheduler(scheduler),
      m_clock(clock),
      m_http(http),
      m_storage(std::move(storage)),
      m_qrTimer(std::make_unique<ContinuousTimer>(scheduler, clock)),
      m_saveRetry(std::make_unique<ContinuousTimer>(scheduler, clock)),
      m_self(std::make_shared<RemoteApprovalModel*>(this)) {
  // Until this is replaced there is no relay: a phone added without a chosen transport goes
  // through iCloud on iOS and is refused on Android.
  relayURL = [] { return std::optional<std::string>(); };
  createPairing = [] {
    return RemotePairing{randomUuid().value_or(uniqueUuid()),
                         RemoteCrypto::randomBytes(RemoteCrypto::kKeyBytes)};
  };
  // The relay calls answer on this thread; the model outlives none of them by design, so they
  // hold it weakly.
  std::weak_ptr<RemoteApprovalModel*> weak = m_self;
  // Gives the client passed in, or makes one of the model's own at the first relay call. It gives
  // null once the model is gone, and the callers below then do nothing.
  const auto client = [weak]() -> HttpClient* {
    const auto self = weak.lock();
    if (!self) return nullptr;
    RemoteApprovalModel& model = **self;
    if (!model.m_http) {
      model.m_ownHttp = std::make_unique<HttpClient>();
      model.m_http = model.m_ownHttp.get();
    }
    return model.m_http;
  };
  uploadPairing = [client](const RemotePairing& pairing, const OneTimePairingLink& link,
                           std::function<void(std::optional<OneTimePairingClient::Failure>)> done) {
    HttpClient* http = client();
    if (!http) return;
    try {
      OneTimePairingClient::putPayload(*http, link, pairing, std::move(done));
    } catch (const std::exception&) {
      logWarning("remote", "zembrol.remote the pairing could not be sealed for upload");
      done(OneTimePairingClient::Failure{});
    }
  };
  cancelPairing = [client](const OneTimePairingLink& link) {
    if (HttpClient* http = client()) OneTimePairingClient::deletePayload(*http, link);
  };
  probeRelay = [client](const std::string& relay, std::function<void(bool)> done) {
    HttpClient* http = client();
    if (!http) return;
    // A slot no phone uses: any answer of the relay, even "not there", is an answer.
    const OneTimePairingLink link{RemoteCrypto::randomBytes(RemoteCrypto::kKeyBytes), relay};
    OneTimePairingClient::pairRequest(
        *http, link, "GET", std::nullopt, [done = std::move(done)](OneTimePairingClient::Answer a) {
          const auto* failure = std::get_if<OneTimePairingClient::Failure>(&a);
          // Only a failure of kind unavailable means that the relay did not answer. A refusal with
          // a status still proves that it can be reached.
          done(!failure || failure->kind != OneTimePairingClient::Failure::Kind::unavailable);
        });
  };
}

RemoteApprovalModel::~RemoteApprovalModel() {
  // Dropped first, so that callbacks arriving from here on find no model. Ending the rotation then
  // cancels its timer and marks the flow for an upload still under way.
  m_self.reset();
  endRotation();
}

// --- observed fields

void RemoteApprovalModel::setDevices(std::vector<RemoteDevice> devices) {
  // Also makes a later loadStoredDevices do nothing, so the stored list cannot replace the one
  // given here.
  m_listSet = true;
  // The list is given: a read under way lands on nothing.
  setListUnread(false);
  assignDevices(std::move(devices));
}

void RemoteApprovalModel::setListUnread(bool unread) {
  if (unread == m_listUnread) return;
  m_listUnread = unread;
  emit listUnreadChanged();
}

void RemoteApprovalModel::setKeyringProblem(std::optional<std::string> text) {
  if (text == m_keyringProblem) return;
  m_keyringProblem = std::move(text);
  emit keyringProblemChanged();
}

// Waits can overlap, so they are counted. The signal follows the flag rather than the count, and a
// change that leaves the flag as it was stays quiet.
void RemoteApprovalModel::addPairingWait(int change) {
  const bool before = isWaitingForKeyring();
  m_pairingWaits += change;
  if (isWaitingForKeyring() != before) emit waitingForKeyringChanged();
}

// Runs `work`, then `done` with whether it finished. Without a runner both happen before this
// returns, so callers must set their state before the call. With one, `done` is dropped if the
// model is gone, which lets continuations capture `this`. The work passed in this code captures
// copies and shared holders, not the model, so it does not depend on the model's thread or
// lifetime.
void RemoteApprovalModel::inStorage(std::function<void()> work,
                                    std::function<void(bool finished)> done) {
  if (!m_storage.run) {
    work();
    done(true);
    return;
  }
  m_storage.run(std::move(work), [weak = std::weak_ptr(m_self), done = std::move(done)](bool f) {
    if (weak.lock()) done(f);
  });
}

void RemoteApprovalModel::inPairingStorage(std::function<void()> work,
                                           std::function<void(bool finished)> done) {
  addPairingWait(1);
  inStorage(std::move(work), [this, done = std::move(done)](bool finished) {
    // Taken back before `done`, which may start the next wait or report the end of the pairing.
    addPairingWait(-1);
    done(finished);
  });
}

// Saves the present list. It is called after each change to a stored phone, and again by the retry
// timer until a save succeeds.
void RemoteApprovalModel::persist() {
  m_listSet = true;
  // A list built on one never read would write over the stored phones.
  if (m_listUnread) return;
  // This save carries the newest list, so a retry still waiting has nothing to add.
  m_saveRetry->cancel();
  // Saves may overlap; the number lets saved() tell the latest from those it has overtaken.
  const std::uint64_t generation = ++m_saveGeneration;
  auto outcome = std::make_shared<WriteOutcome>();
  inStorage([save = m_storage.save, devices = m_devices, outcome] { *outcome = save(devices); },
            [this, generation, outcome, devices = m_devices](bool finished) {
              if (!finished) logWarning("remote", "zembrol.remote the keyring did not answer");
              // The outcome is read only when the work finished. Otherwise the work may not have
              // written it, and the save counts as failed.
              saved(generation, finished && *outcome, devices);
            });
}

void RemoteApprovalModel::saved(std::uint64_t generation, bool stored,
                                const std::vector<RemoteDevice>& devices) {
  // Done even for an overtaken save: that list did reach the storage, so the record of forgotten
  // phones can be compared with it.
  if (stored && m_storage.forgotten) m_storage.forgotten->settle(devices);
  // If save 4 fails after save 5 was started, the failure raises no problem and no retry, because
  // save 5 holds the newer list.
  if (generation != m_saveGeneration) return;  // a later save decides
  if (stored) {
    m_saveOwed = false;
    m_saveRetryDelay = kSaveRetryFirst;
    setKeyringProblem(std::nullopt);
    return;
  }
  logWarning("remote", "zembrol.remote the paired phones were not stored; trying again");
  m_saveOwed = true;
  setKeyringProblem(std::string(kChangeNotStoredProblem));
  // The retry goes through persist, so it writes the list as it is then, not the one that failed.
  // The pauses double, d, 2d, 4d, up to kSaveRetryLast, and a success sets them back to the first.
  m_saveRetry->start(m_saveRetryDelay, [this] { persist(); });
  m_saveRetryDelay = std::min(m_saveRetryDelay * 2, kSaveRetryLast);
}

// Starts the first read of the stored phones and keeps `load`, so that a failed read can be
// repeated. Until a read succeeds the list counts as unread and persist writes nothing.
void RemoteApprovalModel::loadStoredDevices(
    std::function<std::optional<std::vector<RemoteDevice>>()> load) {
  if (m_listSet) return;
  m_load = std::move(load);
  setListUnread(true);
  readStoredList();
}

void RemoteApprovalModel::retryKeyring() {
  readStoredList();
  // Checked after the read was asked for: storage without a runner has answered by now, and an
  // owed save can go out at once. While the list is still unread the save stays owed.
  if (m_saveOwed && !m_listUnread) persist();
}

void RemoteApprovalModel::readStoredList() {
  // One read at a time. A caller that comes during a read has left its continuation in m_afterRead
  // and is served when that read ends.
  if (!m_load || !m_listUnread || m_reading) return;
  m_reading = true;
  auto loaded = std::make_shared<std::optional<std::vector<RemoteDevice>>>();
  inStorage([load = m_load, loaded] { *loaded = load(); },
            [this, loaded](bool finished) {
              m_reading = false;
              // Not while the list was set meanwhile: that list stands.
              if (finished && *loaded && m_listUnread) listRead(std::move(**loaded));
              if (m_listUnread) logWarning("remote", "zembrol.remote the paired phones are unread");
              // The queue is emptied before it is run, so a continuation that queues another one
              // leaves it for the next read. A list given through setDevices meanwhile counts as
              // read.
              for (auto& then : std::exchange(m_afterRead, {})) then(!m_listUnread, finished);
            });
}

// Takes over the stored list without the phones that were forgotten but are still stored.
void RemoteApprovalModel::listRead(std::vector<RemoteDevice> devices) {
  bool forgottenStored = false;
  if (m_storage.forgotten) {
    forgottenStored = std::erase_if(devices, [&](const RemoteDevice& d) {
                        return m_storage.forgotten->contains(d.pairing.id);
                      }) > 0;
    // With nothing to drop, the stored list already reflects the forgets and the record is settled
    // now. Otherwise that waits until the save below has succeeded.
    if (!forgottenStored) m_storage.forgotten->settle(devices);
  }
  // Must come before persist, which returns without saving while the list is unread.
  setListUnread(false);
  m_listSet = true;
  assignDevices(std::move(devices));
  // The keyring still holds a phone forgotten before: the forget is stored now.
  if (forgottenStored) persist();
  if (!m_devices.empty() && onChange) onChange();
}

// Runs `then` at once if the list is not waiting to be read, otherwise after the read under way or
// a new one. `read` tells whether the list may be built on, `finished` whether the storage
// answered at all.
void RemoteApprovalModel::afterListRead(std::function<void(bool read, bool finished)> then) {
  if (!m_listUnread) return then(true, true);
  addPairingWait(1);
  // Queued before the read is started, because storage without a runner finishes the read inside
  // that call and the continuation would miss it.
  m_afterRead.push_back([this, then = std::move(then)](bool read, bool finished) {
    addPairingWait(-1);
    then(read, finished);
  });
  readStoredList();
}

void RemoteApprovalModel::storeOnceRead(const RemoteDevice& added) {
  // Before the new phone is saved: a list not read yet would lose the stored phones.
  afterListRead([this, added](bool read, bool finished) {
    // Two problems are told apart: the storage answered but gave no list, or it did not answer.
    if (!read) {
      return newDeviceStored(added, {},
                             std::string(finished ? kListUnreadProblem : kKeyringSilentProblem));
    }
    storeNewDevice(added, m_devices);
  });
}

void RemoteApprovalModel::assignDevices(std::vector<RemoteDevice> devices) {
  if (devices == m_devices) return;
  m_devices = std::move(devices);
  emit devicesChanged();
  // An enrollment of a device no longer listed can never be finished, and while it waited
  // every other phone would be refused.
  if (m_pendingEnrollment && !device(m_pendingEnrollment->deviceID)) {
    setPendingEnrollment(std::nullopt);
  }
}

void RemoteApprovalModel::setQRImage(QImage image) {
  if (image == m_qrImage) return;
  m_qrImage = std::move(image);
  emit qrImageChanged();
}

void RemoteApprovalModel::setShownDeviceID(std::optional<std::string> id) {
  if (id == m_shownDeviceID) return;
  m_shownDeviceID = std::move(id);
  emit shownDeviceIDChanged();
}

void RemoteApprovalModel::setPairingProblem(std::optional<std::string> text) {
  if (text == m_pairingProblem) return;
  m_pairingProblem = std::move(text);
  emit pairingProblemChanged();
}

void RemoteApprovalModel::setPreparingCode(bool preparing) {
  if (preparing == m_isPreparingCode) return;
  m_isPreparingCode = preparing;
  emit isPreparingCodeChanged();
}

void RemoteApprovalModel::setPendingEnrollment(std::optional<PendingEnrollment> enrollment) {
  if (enrollment == m_pendingEnrollment) return;
  m_pendingEnrollment = std::move(enrollment);
  emit pendingEnrollmentChanged();
}

// Points into the list, so it holds only until the next assignDevices. Callers that run handlers
// or change the list copy the phone first.
const RemoteDevice* RemoteApprovalModel::device(const std::string& id) const {
  const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                               [&](const RemoteDevice& d) { return d.pairing.id == id; });
  return it == m_devices.end() ? nullptr : &*it;
}

// --- the list

std::optional<RemoteDevice> RemoteApprovalModel::addDevice(
    RemotePlatform platform, std::optional<RemoteTransportKind> transport) {
  const auto relay = relayURL ? relayURL() : std::nullopt;
  // A given transport is taken as it is. Otherwise a phone uses the relay, except an iOS phone
  // when no relay is set, which uses iCloud.
  const RemoteTransportKind kind =
      transport ? *transport
                : (!relay && platform == RemotePlatform::ios ? RemoteTransportKind::icloud
                                                             : RemoteTransportKind::relay);
  if (kind == RemoteTransportKind::relay && !relay) {
    const auto refused = relayProblem ? relayProblem() : std::nullopt;
    setPairingProblem(refused ? kRefusedRelayProblem + *refused : std::string(kNoRelayProblem));
    return std::nullopt;
  }
  // One phone at a time. newDeviceStored clears the flag on success and on each refusal, so every
  // path after this point must end there.
  if (m_addingDevice) return std::nullopt;

  const auto samePlatform =
      std::count_if(m_devices.begin(), m_devices.end(),
                    [&](const RemoteDevice& d) { return d.platform == platform; });
  std::string name = platform == RemotePlatform::ios ? "iPhone" : "Android";
  // With two iPhones already listed the next one is named "iPhone 3"; the first has no number.
  if (samePlatform > 0) name += " " + std::to_string(samePlatform + 1);

  const RemoteDate now(m_clock.now());
  // It starts without device keys. Both dates are now: one opens the enrollment window, the other
  // starts the count towards the inactivity limit.
  RemoteDevice added{createPairing(), platform, kind, std::move(name), now, std::nullopt, now};

  m_addingDevice = true;
  setPairingProblem(std::nullopt);
  // Until the relay and the keyring answered, the code is being prepared.
  if (kind == RemoteTransportKind::relay) setPreparingCode(true);
  // Whether a keyring runs at all is asked first (no prompt); then the relay, before the
  // keyring is asked to keep the keys: a password given for a relay that cannot be reached
  // would be given for nothing.
  auto available = std::make_shared<bool>(true);
  inPairingStorage(
      [isAvailable = m_storage.isAvailable, available] {
        *available = !isAvailable || isAvailable();
      },
      [this, added, available, relay](bool finished) {
        if (!finished) return newDeviceStored(added, {}, std::string(kKeyringSilentProblem));
        // A phone whose keys cannot be kept would be lost at the next start: refused.
        if (!*available) return newDeviceStored(added, {}, std::string(kNoKeyringProblem));
        // The probe is left out for an iCloud phone, which needs no relay, and when no probe is
        // set.
        if (added.transport != RemoteTransportKind::relay || !probeRelay || !relay) {
          return storeOnceRead(added);
        }
        probeRelay(*relay, [weak = std::weak_ptr(m_self), added](bool answers) {
          const auto self = weak.lock();
          if (!self) return;
          RemoteApprovalModel& model = **self;
          if (!answers) {
            logInfo("remote", "zembrol.remote pairing stopped: the relay did not answer");
            model.newDeviceStored(added, {}, pairingProblemText(OneTimePairingClient::Failure{}));
            return;
          }
          model.storeOnceRead(added);
        });
      });
  if (m_addingDevice) return added;  // the relay or the keyring answers later
  // All steps ran inside the call, so the list tells the result. When the phone was returned above
  // instead, pairingFinished tells it later, and that may still be a refusal.
  return device(added.pairing.id) ? std::optional(added) : std::nullopt;
}

// Saves a list with the new phone in it while m_devices stays untouched, so a failed save leaves
// nothing to undo on screen.
void RemoteApprovalModel::storeNewDevice(RemoteDevice added, std::vector<RemoteDevice> before) {
  std::vector<RemoteDevice> devices = before;
  if (added.transport == RemoteTransportKind::icloud) {
    // One iCloud phone per platform: the new one replaces the old.
    std::erase_if(devices, [&](const RemoteDevice& d) {
      return d.platform == added.platform && d.transport == RemoteTransportKind::icloud;
    });
  }
  devices.push_back(added);
  auto saved = std::make_shared<WriteOutcome>();
  inPairingStorage([save = m_storage.save, devices, saved] { *saved = save(devices); },
                   [this, added, before, devices, saved](bool finished) {
                     if (finished && *saved && m_storage.forgotten)
                       m_storage.forgotten->settle(devices);
                     std::optional<std::string> problem;
                     // Asked first, because the outcome means something only when the work
                     // finished. A dismissed prompt comes next, so that it gets its own text
                     // rather than the general one.
                     if (!finished) {
                       problem = kKeyringSilentProblem;
                     } else if (saved->dismissed) {
                       problem = kPromptCancelledProblem;
                     } else if (!*saved) {
                       // Not stored, not paired: it would be gone at the next start.
                       problem = kNotStoredProblem;
                     }
                     newDeviceStored(added, before, std::move(problem));
                   });
}

// The common end of adding a phone. With a problem nothing is listed; without one the phone joins
// the list, its code is shown and the listeners are told.
void RemoteApprovalModel::newDeviceStored(const RemoteDevice& added,
                                          const std::vector<RemoteDevice>& before,
                                          std::optional<std::string> problem) {
  m_addingDevice = false;
  if (problem) {
    // A running rotation belongs to another phone's code and looks after this flag itself.
    if (!m_rotation) setPreparingCode(false);
    setPairingProblem(std::move(problem));
    emit pairingFinished(added.pairing.id, false);
    return;
  }
  // The list may have changed while the keyring was asked: the new phone joins it as it is now.
  std::vector<RemoteDevice> devices = m_devices;
  // The same replacement as in storeNewDevice, made again on the present list, which may differ
  // from the one saved.
  if (added.transport == RemoteTransportKind::icloud) {
    std::erase_if(devices, [&](const RemoteDevice& d) {
      return d.platform == added.platform && d.transport == RemoteTransportKind::icloud;
    });
  }
  devices.push_back(added);
  const bool changedMeanwhile = m_devices != before;
  m_listSet = true;
  assignDevices(devices);
  // The list just stored was built on `before`. If A and B were listed and A was forgotten while C
  // was being stored, the storage got A, B and C, but the list is now B and C and must be written
  // again. An earlier save still owed is made up for here too.
  if (changedMeanwhile || m_saveOwed) persist();
  showCode(added);
  if (onChange) onChange();
  emit pairingFinished(added.pairing.id, true);
}

// Drops a phone for good. Its waiting enrollment goes with it through assignDevices, and a code on
// screen for it is taken down.
void RemoteApprovalModel::forget(const RemoteDevice& device, bool notifyPhone) {
  const RemoteDevice gone = device;  // `device` may be an element of the list
  // Called while the phone is still listed, so the handler can reach it before it is gone.
  if (notifyPhone && onWillForget) onWillForget(gone);
  // Before the keyring is asked: if it never takes the forget, the next start still drops it.
  if (m_storage.forgotten) m_storage.forgotten->add(gone.pairing.id);
  std::vector<RemoteDevice> devices = m_devices;
  std::erase_if(devices, [&](const RemoteDevice& d) { return d.pairing.id == gone.pairing.id; });
  assignDevices(std::move(devices));
  persist();
  if (m_shownDeviceID == gone.pairing.id) stopShowingCode();
  if (onChange) onChange();
}

void RemoteApprovalModel::forgetInactiveDevices(RemoteDate now) {
  // A copy, because forget replaces m_devices during the loop.
  const std::vector<RemoteDevice> devices = m_devices;
  for (const RemoteDevice& d : devices) {
    if (olderThan(d.lastContactAt, now, kInactivityLimit)) forget(d, /*notifyPhone=*/true);
  }
}

// True means that this phone's keys now wait for an answer, false that the request was refused:
// unknown phone, already enrolled, window over, or another phone waiting.
bool RemoteApprovalModel::requestEnrollment(const std::string& deviceID, const DeviceKeys& keys,
                                            const std::string& name, RemoteDate now) {
  const RemoteDevice* d = device(deviceID);
  if (!d || d->keys || olderThan(d->createdAt, now, kEnrollmentWindow)) return false;
  PendingEnrollment enrollment{deviceID, keys, name};
  // The same message again is accepted without a second alert.
  if (m_pendingEnrollment == enrollment) return true;
  if (m_pendingEnrollment && m_pendingEnrollment->deviceID == deviceID) {
    // The same phone again: its newer keys wait in place of the old, under the alert already open.
    setPendingEnrollment(std::move(enrollment));
    return true;
  }
  if (m_pendingEnrollment) return false;
  // Stored before the handler runs, so a handler that calls finishEnrollment at once finds it.
  setPendingEnrollment(enrollment);
  if (onEnrollmentRequest) onEnrollmentRequest(enrollment);
  return true;
}

void RemoteApprovalModel::finishEnrollment(bool accepted, RemoteDate now) {
  if (!m_pendingEnrollment) return;
  const PendingEnrollment enrollment = *m_pendingEnrollment;
  // Cleared first, working on a copy, so a second answer finds nothing and another phone can ask
  // again.
  setPendingEnrollment(std::nullopt);
  if (accepted) {
    // The window is checked again here. If it ran out while the alert was open, the keys are not
    // taken and the phone stays listed without them.
    if (!applyEnrollmentKeys(enrollment.deviceID, enrollment.keys, now)) return;
    if (const RemoteDevice* d = device(enrollment.deviceID); d && onEnrolled) {
      // Copied, since the handler may change the list that `d` points into.
      const RemoteDevice enrolled = *d;
      onEnrolled(enrolled);
    }
    return;
  }
  // Refusing the keys forgets the whole phone, not just this request, so it has to be paired
  // again.
  if (const RemoteDevice* d = device(enrollment.deviceID)) forget(*d, /*notifyPhone=*/true);
}

bool RemoteApprovalModel::applyEnrollmentKeys(const std::string& deviceID, const DeviceKeys& keys,
                                              RemoteDate now) {
  // Changed in a copy, so that assignDevices sees a difference and emits its signal; recordContact
  // does the same.
  std::vector<RemoteDevice> devices = m_devices;
  const auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const RemoteDevice& d) { return d.pairing.id == deviceID; });
  // Keys are set once. A phone that already has some keeps them, and new keys need a new pairing.
  if (it == devices.end() || it->keys || olderThan(it->createdAt, now, kEnrollmentWindow)) {
    return false;
  }
  it->keys = keys;  // the name stays the one this computer gave the device
  assignDevices(std::move(devices));
  persist();
  if (onChange) onChange();
  return true;
}

void RemoteApprovalModel::recordContact(const std::string& deviceID, RemoteDate at) {
  std::vector<RemoteDevice> devices = m_devices;
  const auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const RemoteDevice& d) { return d.pairing.id == deviceID; });
  // A contact with the time already noted changes nothing and costs no save.
  if (it == devices.end() || it->lastContactAt == at) return;
  it->lastContactAt = at;
  assignDevices(std::move(devices));
  persist();
}

std::optional<RemotePairing> RemoteApprovalModel::loadLegacyPairing(SecretStore& secrets) {
  return zembrol::loadLegacyPairing(secrets);
}

// --- the code on screen

void RemoteApprovalModel::showCode(const RemoteDevice& device) {
  // Copied, as the argument may be a list element and handlers of the signals below could change
  // the list.
  const RemoteDevice shown = device;
  setPairingProblem(std::nullopt);
  if (shown.transport == RemoteTransportKind::icloud) {
    // A relay flow still running would otherwise keep its links registered and its
    // "Preparing code…" beside this code.
    stopShowingCode();
    showLink(pairingURL(shown.pairing), shown.pairing.id);
    return;
  }
  const auto relay = relayURL ? relayURL() : std::nullopt;
  if (!relay) return;
  // The old code's links are deleted and its rotation ended before the new phone is named as
  // shown, so that nothing of the old flow passes isCurrent.
  cancelOneTimeLinks();
  endRotation();
  setShownDeviceID(shown.pairing.id);
  m_shownLink.reset();
  setQRImage({});
  setPreparingCode(true);
  // The lifetime counts from here, preparation included. Rotating does not start it again, so the
  // whole series of codes ends together.
  startCodeTimer();

  auto flow = std::make_shared<Flow>();
  flow->pairing = shown.pairing;
  flow->deviceID = shown.pairing.id;
  flow->relay = *relay;
  flow->sleep = std::make_unique<ContinuousTimer>(m_scheduler, m_clock);
  // The model holds the flow between uploads; the posted call and the timer hold it weakly, so
  // replacing it here or in endRotation lets them lapse.
  m_rotation = flow;
  m_scheduler.post([weak = std::weak_ptr(m_self), flow = std::weak_ptr(flow)] {
    const auto self = weak.lock();
    const auto current = flow.lock();
    if (self && current) (*self)->rotateCodes(current);
  });
}

void RemoteApprovalModel::stopShowingCode() {
  cancelOneTimeLinks();
  endRotation();
  m_qrTimer->cancel();
  setQRImage({});
  setShownDeviceID(std::nullopt);
  m_shownLink.reset();
  setPreparingCode(false);
}

void RemoteApprovalModel::endRotation() {
  if (!m_rotation) return;
  // Set before the flow is let go, because an upload's callback may keep it alive and would
  // otherwise carry on.
  m_rotation->cancelled = true;
  m_rotation->sleep->cancel();
  m_rotation.reset();
}

// Shows one fixed link, as used for iCloud, with no halves and no rotation, for the same lifetime.
void RemoteApprovalModel::showLink(const std::string& link, const std::string& deviceID) {
  m_shownLink = link;
  setQRImage(makeQRImage(link));
  setShownDeviceID(deviceID);
  startCodeTimer();
}

void RemoteApprovalModel::startCodeTimer() {
  // Owned by the model: gone with it.
  m_qrTimer->start(kCodeLifetime, [this] { stopShowingCode(); });
}

void RemoteApprovalModel::cancelOneTimeLinks() {
  for (auto* slot : {&m_shownOneTime, &m_previousOneTime}) {
    if (!*slot) continue;
    // Copied and the slot emptied before the call, so that anything run from cancelPairing no
    // longer finds the link.
    const OneTimePairingLink link = **slot;
    slot->reset();
    if (cancelPairing) cancelPairing(link);
  }
}

// Both tests count: the flow must not have been ended, and its phone must still be the one on
// screen.
bool RemoteApprovalModel::isCurrent(const Flow& flow) const {
  return !flow.cancelled && m_shownDeviceID == flow.deviceID;
}

void RemoteApprovalModel::rotateCodes(const std::shared_ptr<Flow>& flow) {
  if (!isCurrent(*flow)) return;
  // Each round has a new secret, while the pairing it delivers stays the same. The previous half
  // stays on screen until the upload is answered.
  const OneTimePairingLink link{RemoteCrypto::randomBytes(RemoteCrypto::kKeyBytes), flow->relay};
  uploadPairing(flow->pairing, link,
                [weak = std::weak_ptr(m_self), flow,
                 link](std::optional<OneTimePairingClient::Failure> failure) {
                  if (const auto self = weak.lock()) (*self)->uploaded(flow, link, failure);
                });
}

void RemoteApprovalModel::uploaded(const std::shared_ptr<Flow>& flow,
                                   const OneTimePairingLink& link,
                                   const std::optional<OneTimePairingClient::Failure>& failure) {
  if (failure) {
    // A flow that was hidden or replaced meanwhile fails silently: its problem is no one's.
    if (!isCurrent(*flow)) return;
    logInfo("remote", "zembrol.remote pairing upload failed reason=" + failure->description());
    setPreparingCode(false);
    stopShowingCode();
    setPairingProblem(pairingProblemText(*failure));
    return;
  }
  // The upload succeeded after its code was hidden or replaced. No slot holds this link, so it has
  // to be deleted here or it would stay on the relay.
  if (!isCurrent(*flow)) {
    if (cancelPairing) cancelPairing(link);
    return;
  }
  // One earlier link is kept, so a phone that has just read both its halves can still use it after
  // the change. When the third link arrives, the first is deleted, the second becomes the previous
  // one and the third is shown.
  if (m_previousOneTime && cancelPairing) cancelPairing(*m_previousOneTime);
  m_previousOneTime = m_shownOneTime;
  m_shownOneTime = link;
  setPreparingCode(false);
  flow->mask = RemoteCrypto::randomBytes(RemoteCrypto::kKeyBytes);
  flow->otherShare = xorBytes(link.secret, flow->mask);
  showHalf(flow, /*second=*/false);
}

// Shows one half and starts the timer for what follows: the first half leads to the second, and
// the second to a new upload.
void RemoteApprovalModel::showHalf(const std::shared_ptr<Flow>& flow, bool second) {
  const RotatingPairHalf half{second ? RotatingPairHalf::Role::b : RotatingPairHalf::Role::a,
                              flow->seq, second ? flow->otherShare : flow->mask, flow->relay};
  m_shownLink = halfURL(half);
  setQRImage(makeQRImage(*m_shownLink));
  // The timer belongs to the flow, so it holds the flow weakly.
  flow->sleep->start(halfInterval,
                     [weak = std::weak_ptr(m_self), flowRef = std::weak_ptr(flow), second] {
                       const auto self = weak.lock();
                       const auto current = flowRef.lock();
                       // Checked again when the timer fires, since the code may have been hidden
                       // or replaced during the interval.
                       if (!self || !current || !(*self)->isCurrent(*current)) return;
                       if (!second) {
                         (*self)->showHalf(current, /*second=*/true);
                         return;
                       }
                       // Raised before the next upload, so the new link's halves cannot be taken
                       // for the other half of the old one.
                       ++current->seq;
                       (*self)->rotateCodes(current);
                     });
}

}  // namespace zembrol
