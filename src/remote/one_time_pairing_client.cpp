/*
 * Stores a sealed pairing in a relay slot, or removes it, using only what a one-time link carries.
 * The slot's path, its bearer token and the sealing key are all derived from the link's secret.
 * One helper builds the HTTP request for every call; pairRequest then sorts the outcome into a
 * body or a failure, and putPayload builds on it.
 */
#include "remote/one_time_pairing_client.h"

#include <nlohmann/json.hpp>

#include "model/base64.h"
#include "platform/http_client.h"
#include "remote/crypto.h"
#include "remote/relay_http.h"

namespace zembrol::OneTimePairingClient {

namespace {

HttpRequest pairHttpRequest(const OneTimePairingLink& link, const QByteArray& method,
                            const std::optional<QByteArray>& body,
                            std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = method;
  // The server's own query is kept here, unlike in channel calls.
  request.url = relayhttp::endpointURL(QUrl(QString::fromStdString(link.relay)),
                                       "/v1/pair/" + RemoteCrypto::pairChannel(link.secret),
                                       relayhttp::Query::keepServers);
  request.headers = {{"Authorization", relayhttp::bearer(RemoteCrypto::pairToken(link.secret))}};
  request.body = body;
  request.timeout = timeout;
  request.maximumBodyBytes = kMaximumAnswerBytes;
  return request;
}

}  // namespace

std::string Failure::description() const {
  switch (kind) {
    case Kind::server:
      return "server(" + std::to_string(status) + ")";
    case Kind::unavailable:
      return "unavailable";
    case Kind::gone:
      return "gone";
  }
  return "unavailable";
}

void pairRequest(HttpClient& http, const OneTimePairingLink& link, const QByteArray& method,
                 const std::optional<QByteArray>& body, std::function<void(Answer)> done,
                 std::chrono::milliseconds timeout) {
  // Each branch calls `done` exactly once. An outcome without an HTTP status is reported as
  // unavailable with status 0.
  http.send(pairHttpRequest(link, method, body, timeout),
            [done = std::move(done)](HttpOutcome outcome) {
              if (outcome.kind != HttpOutcome::Kind::status) {
                done(Failure{Failure::Kind::unavailable, 0});
              } else if (outcome.isSuccess()) {
                // Any success status hands on the body, even an empty one.
                done(std::move(outcome.body));
              } else if (outcome.status == 401 || outcome.status == 404) {
                // The status is kept beside the kind, so failures for 401 and 404 do not compare
                // equal although both describe themselves as "gone".
                done(Failure{Failure::Kind::gone, outcome.status});
              } else {
                done(Failure{Failure::Kind::server, outcome.status});
              }
            });
}

void putPayload(HttpClient& http, const OneTimePairingLink& link, const RemotePairing& pairing,
                std::function<void(std::optional<Failure>)> done,
                std::chrono::milliseconds timeout) {
  // The additional data ties the box to its pair channel: opening it needs the same "pair:" text
  // as well as the key. Sealing comes before the request, so an exception from it leaves nothing
  // sent and `done` uncalled.
  const RemoteCrypto::Bytes sealed =
      RemoteCrypto::seal(pairing, RemoteCrypto::pairSealKey(link.secret),
                         "pair:" + RemoteCrypto::pairChannel(link.secret));
  // JSON text cannot carry raw bytes, hence Base64.
  const nlohmann::json body = {{"payload", base64::encode(sealed)}};
  pairRequest(
      http, link, "PUT", QByteArray::fromStdString(body.dump()),
      [done = std::move(done)](Answer answer) {
        if (const auto* failure = std::get_if<Failure>(&answer)) {
          done(*failure);
        } else {
          done(std::nullopt);
        }
      },
      timeout);
}

void deletePayload(HttpClient& http, const OneTimePairingLink& link, std::function<void()> done,
                   std::chrono::milliseconds timeout) {
  // Goes to the client directly, since the outcome needs no sorting.
  http.send(pairHttpRequest(link, "DELETE", std::nullopt, timeout),
            [done = std::move(done)](HttpOutcome) {
              // `done` defaults to an empty function, and calling an empty std::function throws.
              if (done) done();
            });
}

}  // namespace zembrol::OneTimePairingClient
