#pragma once
// RemoteApprovalWiring: the paired phones. It owns the pairing model, the confirmation of a
// phone's enrollment, the bridge that routes requests to the phones and their answers back,
// and the limits each phone is sent (Codex's fetched on a worker, Claude Code's snapshot). Its
// verbs are what the rest of the application asks of the phones.
//
// Main thread. Every callback it installs holds it through a QPointer.

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "model/escalation_info.h"
#include "remote/codex_limits.h"
#include "remote/enrollment_prompt.h"
#include "remote/remote_approval_model.h"
#include "remote/remote_limits_publisher.h"

namespace zembrol {

class AgentRequestStore;
class BackgroundWork;
class Clock;
class PhoneEnrollment;
class RemoteBridge;
class Scheduler;
class ZembrolSettings;
struct AgentDecision;
struct NormalizedAgentRequest;

class RemoteApprovalWiring : public QObject {
  Q_OBJECT
 public:
  // The scheduler, the clock, the confirmation and the Codex search are required; a missing one
  // throws MissingMachinePart.
  struct Environment {
    Scheduler* scheduler = nullptr;
    const Clock* clock = nullptr;
    // Where paired phones and their secrets are kept; none: in memory only, empty.
    SecretStore* secrets = nullptr;
    std::function<RemoteDeviceStorage(SecretStore&)> makeDeviceStorage;
    // Asks the user to confirm a phone's enrollment.
    std::function<EnrollmentPrompt::Answer(const std::string&, double,
                                           const EnrollmentPrompt::ExpectedCodeSource&)>
        confirmPhone;
    // Adjusts the bridge right after it is made (tests: their own transports).
    std::function<void(RemoteBridge&)> adjustBridge;
    // Where the Codex tool is, if anywhere.
    std::function<std::optional<std::string>()> findCodexExecutable;
    std::chrono::milliseconds codexLimitsTimeout = kCodexLimitsTimeout;
  };

  // The agents the phones see and answer; the store outlives the wiring.
  struct Agents {
    AgentRequestStore& store;
    // A phone's answer to request `id`.
    std::function<void(const AgentDecision& decision, const std::string& id)> submit;
    // (Claude Code's latest limits snapshot, whether its status line is installed).
    std::function<std::pair<std::optional<ClaudeLimitsSnapshot>, bool>()> claudeLimits;
  };

  // `settings` outlives the wiring.
  RemoteApprovalWiring(Agents agents, ZembrolSettings& settings, Environment environment,
                       QObject* parent = nullptr);
  ~RemoteApprovalWiring() override;

  RemoteApprovalModel& model() { return *m_model; }
  PhoneEnrollment& enrollment() { return *m_enrollment; }

  // The bridge is made by the first configureBridge() and kept; every call reconciles its
  // routes with the paired phones and the settings.
  RemoteBridge* bridge() const { return m_bridge.get(); }
  void configureBridge();
  // The phones follow the store's requests (none before the first configureBridge()).
  void reconcileRequests();
  // The countdown to the paired phone of request `id`; none without a bridge.
  std::optional<EscalationInfo> escalation(const std::string& id) const;
  // Phones silent for too long are forgotten (and told through the bridge).
  void forgetInactiveDevices();
  // The pairing code on show goes away (the guide's phone step was left).
  void stopShowingCode();
  // A request the store has finished reaches every paired phone's history.
  void requestFinished(const NormalizedAgentRequest& request,
                       const std::optional<AgentDecision>& decision, const std::string& source);
  // From now on the phones' routes follow the pairing.
  void followPairing();
  // Stops the limits fetch; a running exchange is cancelled and joined.
  void stop();

  // The bridge's limits publisher of one phone.
  std::unique_ptr<RemoteLimitsPublisher> makeLimitsPublisher(
      std::shared_ptr<RemoteTransport> transport, const RemoteDevice& device);
  // Codex's limits item, fetched on a worker thread and answered on the main thread.
  RemoteLimitsPublisher::CodexFetch codexLimitsFetcher();
  // (Claude Code's latest limits snapshot, whether its status line is installed); (none,
  // false) once the wiring is gone.
  std::function<std::pair<std::optional<ClaudeLimitsSnapshot>, bool>()> claudeLimitsSource();

 private:
  Agents m_agents;
  ZembrolSettings& m_settings;
  Environment m_env;
  // The phones' Codex limits fetch, a blocking exchange: joined here, never left running.
  std::unique_ptr<BackgroundWork> m_limitsWork;
  std::unique_ptr<SecretStore> m_ownSecrets;
  std::unique_ptr<RemoteApprovalModel> m_model;
  std::unique_ptr<PhoneEnrollment> m_enrollment;  // confirms the model's enrollments
  std::unique_ptr<RemoteBridge> m_bridge;         // goes before the model and the store it uses
};

}  // namespace zembrol
