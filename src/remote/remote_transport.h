#pragma once
// The one interface behind which this computer talks to one paired phone. Everything that
// crosses it is already sealed: a transport moves opaque bytes, identifiers, times and the
// provider's name, and never opens a payload. Implementations: the iCloud transport, the
// relay transport, and LoopbackRemoteTransport (in memory, for tests; the application never
// makes one).
//
// Threading: called on the main thread. Asynchronous operations report through a completion
// that runs on the main thread (possibly before the call returns); `publish` reports a
// Result, the others report nothing. Transports guard their fields with one mutex, never held
// across a call out. No Qt.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/remote_date.h"
#include "remote/remote_pairing.h"

namespace zembrol {

// One sealed message from the phone.
struct RemoteDecisionEnvelope {
  // An answer: the request's identifier. An enrollment: text beginning with "enroll:". An
  // unpair request: "unpair:" and the pairing identifier.
  std::string requestID;
  RemoteBytes ciphertext;  // AES-GCM combined form
  friend bool operator==(const RemoteDecisionEnvelope&, const RemoteDecisionEnvelope&) = default;
};

// A stream of envelopes handed out by RemoteTransport::decisions(): it emits envelopes (kept
// until a listener is set, without bound) and ends once. Destroying it cancels the loop that
// feeds it; no handler runs after that. Main thread.
class RemoteDecisionStream {
 public:
  using EnvelopeHandler = std::function<void(const RemoteDecisionEnvelope&)>;
  using EndHandler = std::function<void()>;

  // The feeding end, kept by the transport. Calls after the end, or once the stream is
  // gone, are dropped.
  class Sink {
   public:
    void yield(RemoteDecisionEnvelope envelope);
    void finish();
    // The stream ended or its consumer went away: nothing more will be taken.
    bool isTerminated() const;
    // Runs once when the consumer destroys the stream before it ended.
    void onCancel(std::function<void()> handler);

    struct State;  // shared by the stream and its sink; opaque

   private:
    friend class RemoteDecisionStream;
    explicit Sink(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
  };

  // A new stream and its sink.
  static std::pair<std::unique_ptr<RemoteDecisionStream>, std::shared_ptr<Sink>> make();

  ~RemoteDecisionStream();
  RemoteDecisionStream(const RemoteDecisionStream&) = delete;
  RemoteDecisionStream& operator=(const RemoteDecisionStream&) = delete;

  // Sets the consumer: envelopes held so far are delivered at once, then each as it comes;
  // `onEnd` runs once when the stream ends. Handlers may destroy the stream.
  void listen(EnvelopeHandler onEnvelope, EndHandler onEnd);
  bool ended() const;

 private:
  explicit RemoteDecisionStream(std::shared_ptr<Sink::State> state);
  std::shared_ptr<Sink::State> m_state;
};

class RemoteTransport {
 public:
  // What became of a publish: nothing delivered when `error` is set.
  struct Result {
    std::optional<std::string> error;
    // The publish was refused for good (an id the server cannot take, a request it turns
    // down): the same publish again would be refused again.
    bool refused = false;
    bool ok() const { return !error; }
    friend bool operator==(const Result&, const Result&) = default;
  };
  using PublishCompletion = std::function<void(Result)>;
  using Completion = std::function<void()>;

  virtual ~RemoteTransport() = default;

  // Stores a sealed request (or control message) for the phone. `expiresAt`: the request's
  // expiry, or kRemoteFarFuture. `provider`: the provider's raw value. `liveActivity`: the
  // sealed card. A failed Result means nothing was delivered.
  virtual void publish(const std::string& id, RemoteBytes sealed, RemoteDate expiresAt,
                       std::optional<std::string> provider, std::optional<RemoteBytes> liveActivity,
                       PublishCompletion done) = 0;
  // Takes a published message back; failures stay inside.
  virtual void withdraw(const std::string& id, Completion done) = 0;
  // A new stream of the phone's messages; each message reaches at most one stream of this
  // transport, once.
  virtual std::unique_ptr<RemoteDecisionStream> decisions() = 0;
  // Deletes every message of the phone held under `requestID`, on the server as well.
  virtual void acknowledge(const std::string& requestID, Completion done) = 0;
  // A finished request's sealed history entry; `decidedAt` as in the payload.
  virtual void publishHistory(const std::string& id, RemoteBytes sealed, RemoteDate decidedAt,
                              Completion done) = 0;
  // The newest usage limits replace the ones before.
  virtual void publishLimits(RemoteBytes sealed, RemoteDate updatedAt, Completion done) = 0;
  // After an accepted unpair request. By default nothing to do.
  virtual void closeChannel(Completion done);
};

// Records what it is given and nothing else. A test feeds answers through `yield`.
class LoopbackRemoteTransport final : public RemoteTransport {
 public:
  void publish(const std::string& id, RemoteBytes sealed, RemoteDate expiresAt,
               std::optional<std::string> provider, std::optional<RemoteBytes> liveActivity,
               PublishCompletion done) override;
  void withdraw(const std::string& id, Completion done) override;
  std::unique_ptr<RemoteDecisionStream> decisions() override;
  void acknowledge(const std::string& requestID, Completion done) override;
  void publishHistory(const std::string& id, RemoteBytes sealed, RemoteDate decidedAt,
                      Completion done) override;
  void publishLimits(RemoteBytes sealed, RemoteDate updatedAt, Completion done) override;

  // Sends an envelope down the last stream handed out; false when there is none.
  bool yield(RemoteDecisionEnvelope envelope);

  std::map<std::string, RemoteBytes> published() const;
  std::vector<std::string> historyIDs() const;
  std::vector<RemoteBytes> limitsPublished() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, RemoteBytes> m_published;
  std::shared_ptr<RemoteDecisionStream::Sink> m_continuation;
  std::vector<std::string> m_historyIDs;
  std::vector<RemoteBytes> m_limitsPublished;
};

}  // namespace zembrol
