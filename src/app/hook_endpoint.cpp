/*
 * Takes envelopes from the broker's callback, moves each one to the main thread, logs it there and
 * replies with a receipt carrying the same nonce. The reply travels with its envelope until
 * handleOnMainThread() uses it up. Starting and stopping go straight to the broker.
 */
#include "app/hook_endpoint.h"

#include <QLoggingCategory>

#include "integration/hook_protocol.h"
#include "platform/main_thread.h"

Q_LOGGING_CATEGORY(lcBroker, "dev.zembrol.Zembrol.broker")

namespace zembrol {

HookEndpoint::HookEndpoint(BrokerOptions options, QObject* parent) : QObject(parent) {
  m_broker = std::make_unique<LocalAgentBroker>(
      std::string(hookprotocol::kBrokerDirectoryName),
      [this](BrokerEnvelope envelope, BrokerReply reply, CancellationToken) {
        // BrokerReply is move-only; the queued call needs a copyable function.
        auto shared = std::make_shared<BrokerReply>(std::move(reply));
        // Both captures are owned by the queued call, since the callback's parameters are gone by
        // the time it runs. It is mutable so that the reply can be moved out, which works for one
        // run.
        runOnMainThread(this, [this, envelope = std::move(envelope), shared]() mutable {
          handleOnMainThread(envelope, std::move(*shared));
        });
      },
      std::move(options));
}

// Runs while m_broker still exists; members are destroyed after this body.
HookEndpoint::~HookEndpoint() { stop(); }

std::optional<std::string> HookEndpoint::start() {
  try {
    m_broker->start();
    qCInfo(lcBroker, "zembrol.broker started path=%s", m_broker->socketPath().c_str());
    return std::nullopt;
  } catch (const std::exception& error) {
    std::string status = std::string("Local broker failed: ") + error.what();
    qCWarning(lcBroker, "zembrol.broker start failed reason=%s", error.what());
    return status;
  }
}

void HookEndpoint::stop() { m_broker->stop(); }

void HookEndpoint::handleOnMainThread(const BrokerEnvelope& envelope, BrokerReply reply) {
  // A missing or non-string field is logged as "-".
  const JSONValue* event = envelope.payload.find("hook_event_name");
  const JSONValue* provider = envelope.payload.find("zembrol_provider");
  qCInfo(lcBroker, "zembrol.broker envelope kind=%s event=%s provider=%s nonce=%s",
         std::string(rawValue(envelope.kind)).c_str(),
         event && event->asString() ? event->asString()->c_str() : "-",
         provider && provider->asString() ? provider->asString()->c_str() : "-",
         envelope.nonce.c_str());
  if (envelope.kind == BrokerEnvelope::Kind::request) {
    reply(BrokerEnvelope::fallbackReceipt(envelope.nonce));
  } else {
    reply(BrokerEnvelope::acceptedReceipt(envelope.nonce));
  }
}

}  // namespace zembrol
