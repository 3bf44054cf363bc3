#pragma once
// The application's end of the hook socket: owns the broker and answers each envelope on the
// main thread. Until requests get their real handling, events and handshakes are acknowledged
// and permission requests are answered with the fallback receipt, so the agent asks in its own
// interface.

#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "integration/local_agent_broker.h"

namespace zembrol {

class HookEndpoint : public QObject {
  Q_OBJECT
 public:
  explicit HookEndpoint(BrokerOptions options = {}, QObject* parent = nullptr);
  ~HookEndpoint() override;

  // Starts the broker; on failure returns the status text "Local broker failed: <reason>".
  std::optional<std::string> start();
  void stop();

 private:
  void handleOnMainThread(const BrokerEnvelope& envelope, BrokerReply reply);

  std::unique_ptr<LocalAgentBroker> m_broker;
};

}  // namespace zembrol
