#pragma once
// RemoteApprovalModel: the paired phones and everything the pairing screens show (the code on
// screen, its QR image, whether a relay code is being prepared, the last pairing problem, a
// phone's enrollment waiting for the user), with the actions on that list. One per process,
// made by the shell; main thread only. Every change of a shown field is announced by its own
// signal, and only when the value really changes.
//
// A relay phone never sees its pairing key on screen: each code is a fresh one-time secret,
// uploaded with the sealed pairing and shown as two QR halves whose shares XOR to the secret.

#include <QImage>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/clock.h"
#include "model/continuous_timer.h"
#include "remote/one_time_pairing_client.h"
#include "remote/remote_devices.h"
#include "remote/remote_pairing.h"

namespace zembrol {

class HttpClient;
class Scheduler;

class RemoteApprovalModel : public QObject {
  Q_OBJECT
 public:
  // A phone's offered keys, waiting for the user's confirmation.
  struct PendingEnrollment {
    std::string deviceID;  // pairing id of the device the phone enrolls for
    DeviceKeys keys;
    std::string name;  // as the phone gave it
    friend bool operator==(const PendingEnrollment&, const PendingEnrollment&) = default;
  };

  // Whether the relay answers at all (any HTTP answer counts).
  using ProbeRelay =
      std::function<void(const std::string& relay, std::function<void(bool answers)> done)>;
  // Uploads the sealed pairing for a one-time link; `done` gets nothing on success.
  using UploadPairing =
      std::function<void(const RemotePairing&, const OneTimePairingLink&,
                         std::function<void(std::optional<OneTimePairingClient::Failure>)> done)>;
  // Withdraws a one-time link from the relay; its outcome is ignored.
  using CancelPairing = std::function<void(const OneTimePairingLink&)>;

  // A phone may enroll its keys this long after its entry was made.
  static constexpr std::chrono::seconds kEnrollmentWindow{1800};
  // A phone silent for longer than this is forgotten.
  static constexpr std::chrono::seconds kInactivityLimit{432'000};
  // How long a code stays on screen at most.
  static constexpr std::chrono::seconds kCodeLifetime{120};

  static constexpr const char* kNoKeyringProblem =
      "No keyring is running, so Zembrol cannot keep a phone\u2019s keys. Start your "
      "desktop\u2019s "
      "keyring and pair again.";
  static constexpr const char* kNoRelayProblem =
      "No relay server is set, so no phone can pair. Enter your relay\u2019s address in Settings "
      "\u203a Phones \u203a Relay server, then pair again.";
  static constexpr const char* kRefusedRelayProblem =
      "The relay server address in Settings \u203a Phones \u203a Relay server cannot be used, so "
      "no phone can pair. ";
  static constexpr const char* kNotStoredProblem =
      "The keyring did not store the phone\u2019s keys (was its prompt cancelled?), so no phone "
      "was paired. Unlock the keyring and pair again.";
  static constexpr const char* kPromptCancelledProblem =
      "The keyring\u2019s prompt was cancelled, so no phone was paired. Pair again and let the "
      "keyring keep the phone\u2019s keys.";
  static constexpr const char* kKeyringSilentProblem =
      "The keyring did not answer, so no phone was paired. Unlock the keyring and pair again.";
  static constexpr const char* kListUnreadProblem =
      "The keyring has not been unlocked, so paired phones cannot be shown and no phone was "
      "paired. Unlock the keyring and pair again.";
  // In place of the list while it cannot be read.
  static constexpr const char* kListUnreadText =
      "The keyring has not been unlocked, so paired phones cannot be shown.";
  static constexpr const char* kChangeNotStoredProblem =
      "The keyring did not store the last change to your paired phones. Zembrol tries again "
      "while it runs; unlock the keyring to finish it.";
  // While a pairing waits on the keyring, whose prompt holds the pointer and the keyboard.
  static constexpr const char* kWaitingForKeyringText =
      "Waiting for the keyring: answer its prompt first";

  // A change the keyring did not take is tried again after this, doubling up to the last.
  static constexpr std::chrono::seconds kSaveRetryFirst{30};
  static constexpr std::chrono::seconds kSaveRetryLast{600};

  // `http`: where the default upload and withdrawal go; none: a client of the model's own.
  RemoteApprovalModel(RemoteDeviceStorage storage, Scheduler& scheduler,
                      const Clock& clock = systemClock(), HttpClient* http = nullptr,
                      QObject* parent = nullptr);
  ~RemoteApprovalModel() override;

  // --- observed state
  const std::vector<RemoteDevice>& devices() const { return m_devices; }
  // The listed device of that pairing id; none once it is forgotten.
  const RemoteDevice* device(const std::string& id) const;
  // Stores the list and announces it when it differs; neither saves it nor calls onChange. An
  // enrollment waiting for a device no longer listed stops waiting (as after every change of
  // the list).
  void setDevices(std::vector<RemoteDevice> devices);
  // Null when no code is on screen (or no image could be made).
  const QImage& qrImage() const { return m_qrImage; }
  const std::optional<std::string>& shownDeviceID() const { return m_shownDeviceID; }
  const std::optional<std::string>& pairingProblem() const { return m_pairingProblem; }
  bool isPreparingCode() const { return m_isPreparingCode; }
  const std::optional<PendingEnrollment>& pendingEnrollment() const { return m_pendingEnrollment; }
  // The stored list was asked for and has not been read yet (the keyring is locked, its prompt
  // was cancelled or is open): the list is not the stored one, and nothing is saved over it.
  bool isListUnread() const { return m_listUnread; }
  // A change of the list the keyring refused or left unanswered, tried again while this runs.
  const std::optional<std::string>& keyringProblem() const { return m_keyringProblem; }
  // A pairing waits on the keyring (its unlock prompt may be open).
  bool isWaitingForKeyring() const { return m_pairingWaits > 0; }

  // --- unobserved state
  const std::optional<std::string>& shownLink() const { return m_shownLink; }
  const std::optional<OneTimePairingLink>& shownOneTime() const { return m_shownOneTime; }
  const std::optional<OneTimePairingLink>& previousOneTime() const { return m_previousOneTime; }
  RemoteDeviceStorage& storage() { return m_storage; }

  // --- callbacks, all called on the main thread
  // After the model's own actions changed the list (not after a recorded contact).
  std::function<void()> onChange;
  // Where relay phones pair; read whenever needed. Default: none, so no relay pairing.
  std::function<std::optional<std::string>()> relayURL;
  // Why the relay address the user entered is not used, as a sentence; none when none was
  // entered. Pairing then says this rather than that no relay is set.
  std::function<std::optional<std::string>()> relayProblem;
  // Makes the pairing of a new device. Default: a random upper-case UUID and 32 random bytes.
  std::function<RemotePairing()> createPairing;
  // Default: the relay's one-time pairing upload and delete.
  UploadPairing uploadPairing;
  CancelPairing cancelPairing;
  // Asked before a relay phone's keys go to the keyring. Default: a request on a fresh one-time
  // link of the relay.
  ProbeRelay probeRelay;
  // After an accepted enrollment, with the device carrying its keys.
  std::function<void(const RemoteDevice&)> onEnrolled;
  // When a new enrollment starts waiting (not when the same phone replaces its own).
  std::function<void(const PendingEnrollment&)> onEnrollmentRequest;
  // Before a device whose phone is to be told is forgotten, while it is still listed.
  std::function<void(const RemoteDevice&)> onWillForget;

  // How long each relay half stays on screen.
  const std::chrono::milliseconds halfInterval{500};

  // --- actions
  // A new phone's entry, saved, its code shown. The relay of a relay phone is asked first, then
  // the keyring, where the storage runs its calls: the entry is returned at once, and when the
  // keyring answers later, the entry joins the list and its code shows then. Nothing, and
  // pairingProblem says why (now or when it ends), when it needs the relay and none is set or
  // none answers, when no keyring can keep it, when the keyring refused it or its prompt was
  // cancelled or left unanswered. One pairing at a time: nothing while one waits.
  std::optional<RemoteDevice> addDevice(RemotePlatform platform,
                                        std::optional<RemoteTransportKind> transport);
  // The stored list, read where the storage runs its calls with `load` (a blocking read of
  // the storage, e.g. with an earlier format moved in; nothing when it could not be read),
  // becomes the list unless the list was set meanwhile, without the phones forgotten before
  // the keyring took it; onChange follows when it holds phones. Until it is read the list is
  // unread: a pairing reads it again first.
  void loadStoredDevices(std::function<std::optional<std::vector<RemoteDevice>>()> load);
  // Asks the keyring again for what it has not given or taken yet: an unread list, a change
  // not stored. For a view of the list that opens.
  void retryKeyring();
  void forget(const RemoteDevice& device, bool notifyPhone);
  // Forgets, telling their phones, the devices silent for more than kInactivityLimit.
  void forgetInactiveDevices(RemoteDate now);
  // True when the enrollment waits for confirmation (newly, or already).
  bool requestEnrollment(const std::string& deviceID, const DeviceKeys& keys,
                         const std::string& name, RemoteDate now);
  // Ends the waiting enrollment: accepted stores its keys (the device keeps its own name),
  // refused forgets the device and tells its phone.
  void finishEnrollment(bool accepted, RemoteDate now);
  void recordContact(const std::string& deviceID, RemoteDate at);

  // Shows the device's code, replacing any code on screen.
  void showCode(const RemoteDevice& device);
  // Takes any code off the screen and ends its flow; a problem text stays.
  void stopShowingCode();
  // Says why no phone can pair (`text`), or takes the last such text away (none). The relay
  // field uses it: an address typed anew makes a problem with the old one stale.
  void setPairingProblem(std::optional<std::string> text);

  // The single pairing of the earlier format, read with the move into the data-protection
  // keychain; none when absent or unreadable.
  static std::optional<RemotePairing> loadLegacyPairing(SecretStore& secrets);

 signals:
  void devicesChanged();
  void qrImageChanged();
  void shownDeviceIDChanged();
  void pairingProblemChanged();
  void isPreparingCodeChanged();
  void pendingEnrollmentChanged();
  void listUnreadChanged();
  void keyringProblemChanged();
  void waitingForKeyringChanged();
  // A pairing ended: its phone stored and listed, or not paired (pairingProblem says why).
  void pairingFinished(const std::string& deviceID, bool paired);

 private:
  struct Flow;
  void assignDevices(std::vector<RemoteDevice> devices);
  // The calls of the storage, where it runs them; `done` is dropped once the model is gone.
  void inStorage(std::function<void()> work, std::function<void(bool finished)> done);
  // The calls of a pairing, counted while they wait.
  void inPairingStorage(std::function<void()> work, std::function<void(bool finished)> done);
  void addPairingWait(int change);
  // Saves the list as it is now; one the keyring did not take is tried again.
  void persist();
  void saved(std::uint64_t generation, bool stored, const std::vector<RemoteDevice>& devices);
  // Reads the stored list when it is unread and no read is under way.
  void readStoredList();
  void listRead(std::vector<RemoteDevice> devices);
  // `then(read, finished)` once the list is read or a read of it failed (finished: the keyring
  // answered).
  void afterListRead(std::function<void(bool read, bool finished)> then);
  void storeOnceRead(const RemoteDevice& added);
  void setListUnread(bool unread);
  void setKeyringProblem(std::optional<std::string> text);
  void storeNewDevice(RemoteDevice added, std::vector<RemoteDevice> devices);
  void newDeviceStored(const RemoteDevice& added, const std::vector<RemoteDevice>& before,
                       std::optional<std::string> problem);
  void setQRImage(QImage image);
  void setShownDeviceID(std::optional<std::string> id);
  void setPreparingCode(bool preparing);
  void setPendingEnrollment(std::optional<PendingEnrollment> enrollment);
  bool applyEnrollmentKeys(const std::string& deviceID, const DeviceKeys& keys, RemoteDate now);
  void showLink(const std::string& link, const std::string& deviceID);
  void startCodeTimer();
  void endRotation();
  void cancelOneTimeLinks();
  void rotateCodes(const std::shared_ptr<Flow>& flow);
  void uploaded(const std::shared_ptr<Flow>& flow, const OneTimePairingLink& link,
                const std::optional<OneTimePairingClient::Failure>& failure);
  void showHalf(const std::shared_ptr<Flow>& flow, bool second);
  bool isCurrent(const Flow& flow) const;

  Scheduler& m_scheduler;
  const Clock& m_clock;
  std::unique_ptr<HttpClient> m_ownHttp;
  HttpClient* m_http = nullptr;
  RemoteDeviceStorage m_storage;
  std::vector<RemoteDevice> m_devices;
  QImage m_qrImage;
  std::optional<std::string> m_shownDeviceID;
  std::optional<std::string> m_shownLink;
  std::optional<OneTimePairingLink> m_shownOneTime;
  std::optional<OneTimePairingLink> m_previousOneTime;
  std::shared_ptr<Flow> m_rotation;  // the relay flow on screen
  std::optional<std::string> m_pairingProblem;
  std::unique_ptr<ContinuousTimer> m_qrTimer;
  bool m_isPreparingCode = false;
  std::optional<PendingEnrollment> m_pendingEnrollment;
  bool m_addingDevice = false;
  bool m_listSet = false;  // by an action or setDevices: a later load is not asked for
  std::function<std::optional<std::vector<RemoteDevice>>()> m_load;
  bool m_listUnread = false;
  bool m_reading = false;
  std::vector<std::function<void(bool read, bool finished)>> m_afterRead;
  int m_pairingWaits = 0;
  std::optional<std::string> m_keyringProblem;
  std::uint64_t m_saveGeneration = 0;
  bool m_saveOwed = false;
  std::chrono::seconds m_saveRetryDelay = kSaveRetryFirst;
  std::unique_ptr<ContinuousTimer> m_saveRetry;
  std::shared_ptr<RemoteApprovalModel*> m_self;  // callbacks hold it weakly
};

// Byte-wise XOR over the shorter length.
RemoteBytes xorBytes(const RemoteBytes& a, const RemoteBytes& b);

// The text a failed relay upload leaves on screen.
std::string pairingProblemText(const OneTimePairingClient::Failure& failure);

}  // namespace zembrol
