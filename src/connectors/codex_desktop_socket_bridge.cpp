/*
 * Holds one hub connection at a time and turns its frames into events and replies. The loop thread
 * connects, reads frames, mirrors each conversation in a CodexConversationStream and reports its
 * requests; after a session ends it pauses for retryDelay and tries again. Outgoing requests wait
 * in `pending` under a fresh id until a response, a time-out or the session's end takes them out,
 * and their continuations run through the scheduler. Shared state sits in Core behind one
 * non-recursive mutex, so events and nested calls are made only after it is released.
 */
#include "connectors/codex_desktop_socket_bridge.h"

#include <cassert>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "connectors/codex_conversation_stream.h"
#include "connectors/codex_ipc_framing.h"
#include "model/log.h"
#include "model/peer_credentials.h"
#include "model/random_id.h"
#include "model/scheduler.h"

namespace zembrol {

using json = nlohmann::json;

namespace {

// The sender id used until the response to "initialize" supplies another; each new session falls
// back to it.
constexpr const char* kInitialClientID = "initializing-client";
// The hub's socket path must fit a 104-byte path field with its terminating zero, as on the
// desktop app's own system.
constexpr std::size_t kMaxSocketPathBytes = 103;
constexpr std::size_t kReadBlockBytes = 65'536;
// A frame is written whole under the lock; a hub that stops reading must not hold it forever.
constexpr int kSendTimeoutSeconds = 5;

// A reply handler: called once with the response frame, or an empty object for no answer.
using Continuation = std::function<void(json)>;

// Text for log lines only: a missing key reads "none", and a value that is not a string is dumped
// as JSON with broken UTF-8 replaced.
std::string describe(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return "none";
  if (found->is_string()) return found->get<std::string>();
  return found->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Broadcasts that reveal a conversation worth following. The first is also what follow() sends, so
// the `followed` set is what keeps an echo of it from being answered again.
bool isFollowingMethod(const std::string& method) {
  return method == "thread-stream-following-changed" || method == "thread-read-state-changed" ||
         method == "thread-queued-followups-changed";
}

}  // namespace

// State shared by the bridge and its loop thread, both of which hold it by shared_ptr. Callbacks
// left with the scheduler hold it weakly, so a late timer finds it gone instead of keeping it
// alive.
struct CodexDesktopSocketBridge::Core {
  Core(std::string path, EventHandler handler, Scheduler& owner, Options opts)
      : socketPath(std::move(path)), onEvent(std::move(handler)), scheduler(owner), options(opts) {}

  const std::string socketPath;
  const EventHandler onEvent;
  // Held by reference, so the scheduler must outlive this object and its loop thread.
  Scheduler& scheduler;
  const Options options;

  std::mutex mutex;  // guards everything below; also held while a frame is written
  std::condition_variable wake;
  bool stopping = false;
  // -1 outside a session. The loop thread alone sets and closes it; other threads use it only
  // under the mutex.
  int fd = -1;
  std::string clientID = kInitialClientID;
  std::map<std::string, CodexConversationStream> streams;
  std::set<std::string> followed;
  std::map<std::string, Continuation> pending;

  // Call without the mutex: the handler may call stop() or sendToOwner(), which lock it again.
  void report(const Event& event) {
    if (onEvent) onEvent(event);
  }

  // Runs a continuation on the owner thread, where requests and their time-outs live.
  void resume(Continuation continuation, json frame) {
    scheduler.post([continuation = std::move(continuation), frame = std::move(frame)]() mutable {
      continuation(std::move(frame));
    });
  }

  // Whoever takes a request out of `pending` first answers it; the others find it gone.
  void resolve(const std::string& requestID, json frame) {
    Continuation continuation;
    {
      std::lock_guard lock(mutex);
      const auto found = pending.find(requestID);
      if (found == pending.end()) return;
      continuation = std::move(found->second);
      pending.erase(found);
    }
    resume(std::move(continuation), std::move(frame));
  }

  bool sendFrame(const json& object) {
    if (!object.is_object()) return false;
    const std::string frame =
        codexipc::encodeFrame(object.dump(-1, ' ', false, json::error_handler_t::replace));
    // Held over the whole write, so frames from the loop thread and from request() cannot
    // interleave their bytes. It also keeps the descriptor from being closed midway.
    std::lock_guard lock(mutex);
    if (fd < 0) return false;
    std::string_view rest = frame;
    while (!rest.empty()) {
      // One call may take only part of the frame, so the rest is sent in further rounds.
      // MSG_NOSIGNAL turns a vanished hub into an error return instead of a SIGPIPE that would end
      // the process.
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 1) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Owner thread. `done` gets the response frame, or an empty object when the frame was not
  // sent, the time ran out or the session ended first.
  static void request(const std::shared_ptr<Core>& core, const std::string& method, json params,
                      const std::optional<std::string>& target, std::chrono::milliseconds timeout,
                      Continuation done) {
    const std::string requestID = uniqueUuid();
    json frame{{"type", "request"},
               {"requestId", requestID},
               {"version", 1},
               {"method", method},
               {"params", std::move(params)}};
    if (target) frame["targetClientId"] = *target;
    {
      std::lock_guard lock(core->mutex);
      frame["sourceClientId"] = core->clientID;
      // Registered before the frame goes out, because the loop thread may read the response before
      // sendFrame() returns and would otherwise find no one waiting. The lock ends here since
      // sendFrame() takes it itself.
      core->pending.emplace(requestID, std::move(done));
    }
    // If the session ended in between, its cleanup may already have taken the request; resolve()
    // then finds nothing, so `done` still runs only once.
    if (!core->sendFrame(frame)) return core->resolve(requestID, json::object());
    // The timer is not cancelled when a response arrives first; it fires later, finds the id gone
    // and does nothing.
    core->scheduler.scheduleAfter(timeout, [weak = std::weak_ptr<Core>(core), requestID] {
      if (const auto alive = weak.lock()) alive->resolve(requestID, json::object());
    });
  }

  void follow(const std::string& conversationID, bool forced) {
    std::string source;
    {
      std::lock_guard lock(mutex);
      // A conversation is announced once per session, unless `forced` repeats the announcement
      // after a resync to get a fresh snapshot.
      if (!followed.insert(conversationID).second && !forced) return;
      source = clientID;
    }
    sendFrame({{"type", "broadcast"},
               {"method", "thread-stream-following-changed"},
               {"sourceClientId", source},
               {"version", 1},
               {"params",
                {{"conversationId", conversationID}, {"hostId", "local"}, {"following", true}}}});
  }

  void applyChange(const std::string& conversationID, const json& change) {
    // The patching works on a copy outside the lock, so long lists do not hold up senders. No
    // update is lost, because only the loop thread writes `streams`.
    CodexConversationStream stream;
    {
      std::lock_guard lock(mutex);
      if (const auto found = streams.find(conversationID); found != streams.end())
        stream = found->second;
    }
    const CodexConversationStream::Outcome outcome = stream.apply(change);
    std::vector<JSONValue> requests;
    if (outcome == CodexConversationStream::Outcome::changed) {
      for (const json& request : stream.requests) {
        try {
          requests.push_back(request.get<JSONValue>());
        } catch (const std::exception&) {
          // a value JSONValue cannot hold is left out
        }
      }
    }
    {
      std::lock_guard lock(mutex);
      // Stored for every outcome, since an unchanged list may still come with a newer revision
      // that the next patches are checked against.
      streams[conversationID] = std::move(stream);
    }
    switch (outcome) {
      case CodexConversationStream::Outcome::changed:
        return report(Event{Event::Requests{conversationID, std::move(requests)}});
      case CodexConversationStream::Outcome::resync:
        return follow(conversationID, true);
      case CodexConversationStream::Outcome::unchanged:
        return;
    }
  }

  void handleFrame(const json& frame) {
    const auto type = frame.find("type");
    if (type == frame.end() || !type->is_string()) return;
    if (*type == "response") {
      const auto requestID = frame.find("requestId");
      if (requestID == frame.end() || !requestID->is_string()) return;
      const auto method = frame.find("method");
      const auto result = frame.find("result");
      // The session's own "initialize" is never put in `pending`, so its response is picked out
      // here by method; the resolve() below then finds no entry for it.
      if (method != frame.end() && *method == "initialize" && result != frame.end() &&
          result->is_object()) {
        const auto id = result->find("clientId");
        if (id != result->end() && id->is_string()) {
          std::lock_guard lock(mutex);
          clientID = id->get<std::string>();
        }
      }
      return resolve(requestID->get<std::string>(), frame);
    }
    if (*type == "broadcast") {
      const auto method = frame.find("method");
      const auto params = frame.find("params");
      if (method == frame.end() || !method->is_string() || params == frame.end() ||
          !params->is_object()) {
        return;
      }
      const auto conversation = params->find("conversationId");
      if (conversation == params->end() || !conversation->is_string()) return;
      const std::string& name = method->get_ref<const std::string&>();
      if (isFollowingMethod(name)) return follow(conversation->get<std::string>(), false);
      if (name == "thread-stream-state-changed") {
        const auto change = params->find("change");
        if (change != params->end() && change->is_object()) {
          applyChange(conversation->get<std::string>(), *change);
        }
      }
    }
    // Requests addressed to us and every other frame: nothing to answer.
  }

  // A connected socket to the hub, or -1.
  int connectToHub() const {
    if (::access(socketPath.c_str(), F_OK) != 0) return -1;
    // The hub carries approvals: one run by another user is no hub of ours.
    const int socket = unixpeer::connectToUser(
        socketPath, kMaxSocketPathBytes, options.expectedPeerUid.value_or(unixpeer::currentUser()));
    if (socket < 0) return -1;
    const timeval sendTimeout{kSendTimeoutSeconds, 0};
    // Without the time-out a stalled hub could block a sender that holds the mutex, and stop()
    // with it, so a socket that refuses the setting is given up.
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) != 0) {
      ::close(socket);
      return -1;
    }
    return socket;
  }

  void runSession() {
    const int socket = connectToHub();
    if (socket < 0) return;
    {
      std::lock_guard lock(mutex);
      // stop() may have run while the connection was being made, when there was no descriptor to
      // shut down. Without this check the loop would go on to block in recv().
      if (stopping) {
        ::close(socket);
        return;
      }
      fd = socket;
      clientID = kInitialClientID;
      // Revisions and announcements belong to one connection. Emptying both makes the new session
      // follow each conversation again and accept its patches without comparing them to a stale
      // revision.
      streams.clear();
      followed.clear();
    }
    report(Event{Event::Connection{true}});
    sendFrame({{"type", "request"},
               {"requestId", uniqueUuid()},
               {"sourceClientId", kInitialClientID},
               {"version", 1},
               {"method", "initialize"},
               {"params", {{"clientType", "zembrol"}}}});

    codexipc::FrameReader reader;
    std::string block(kReadBlockBytes, '\0');
    bool open = true;
    while (open) {
      // The socket is read here only; stop() shuts it down, which ends this read.
      const ssize_t n = ::recv(socket, block.data(), block.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 1) break;
      reader.append(std::string_view(block.data(), static_cast<std::size_t>(n)));
      while (const auto event = reader.next()) {
        // An oversized frame ends the session rather than being skipped, so reading starts afresh
        // on a new connection.
        if (event->kind == codexipc::FrameReader::Event::Kind::oversized) {
          open = false;
          break;
        }
        // Parsing is told not to throw: a broken body gives a discarded value, which is not an
        // object, and only that frame is dropped.
        const json frame = json::parse(event->body, nullptr, false);
        if (frame.is_object()) handleFrame(frame);
      }
    }

    std::map<std::string, Continuation> waiting;
    {
      // Closing and setting -1 under one lock means stop() and sendFrame() cannot touch a
      // descriptor number the system has since reused. Requests added later see -1 and resolve
      // themselves.
      std::lock_guard lock(mutex);
      ::close(fd);
      fd = -1;
      waiting.swap(pending);
    }
    for (auto& [id, continuation] : waiting) resume(std::move(continuation), json::object());
    report(Event{Event::Connection{false}});
  }

  void loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      runSession();
      std::unique_lock lock(mutex);
      // True means stop() was called, false that the pause ran out. The condition is tested before
      // waiting, so a stop() given during the session is not missed.
      if (wake.wait_for(lock, options.retryDelay, [this] { return stopping; })) return;
    }
  }
};

CodexDesktopSocketBridge::CodexDesktopSocketBridge(std::string socketPath, EventHandler onEvent,
                                                   Scheduler& scheduler, Options options)
    : m_core(
          std::make_shared<Core>(std::move(socketPath), std::move(onEvent), scheduler, options)) {}

CodexDesktopSocketBridge::CodexDesktopSocketBridge(std::string socketPath, EventHandler onEvent,
                                                   Scheduler& scheduler)
    : CodexDesktopSocketBridge(std::move(socketPath), std::move(onEvent), scheduler, Options{}) {}

CodexDesktopSocketBridge::~CodexDesktopSocketBridge() {
  // Must come before the join, which would otherwise wait on a loop that keeps reconnecting.
  stop();
  if (!m_thread.joinable()) return;
  // A thread cannot join itself, so the last reference must not be dropped inside an event
  // handler.
  assert(m_thread.get_id() != std::this_thread::get_id() && "destroyed from its own event");
  m_thread.join();
}

void CodexDesktopSocketBridge::start() {
  {
    std::lock_guard lock(m_core->mutex);
    if (m_thread.joinable() && !m_core->stopping) return;
  }
  // A loop told to stop ends quickly: its socket is shut down and its pause interrupted.
  if (m_thread.joinable()) m_thread.join();
  {
    // Cleared only after the old thread is joined; earlier, the old loop could miss its order to
    // stop and carry on.
    std::lock_guard lock(m_core->mutex);
    m_core->stopping = false;
  }
  m_thread = std::thread([core = m_core] { core->loop(); });
}

void CodexDesktopSocketBridge::stop() noexcept {
  {
    std::lock_guard lock(m_core->mutex);
    m_core->stopping = true;
    // Shutting down makes the blocked recv() return, and the loop thread then closes the socket
    // itself. Closing it here could leave that thread reading a reused number.
    if (m_core->fd >= 0) ::shutdown(m_core->fd, SHUT_RDWR);
  }
  m_core->wake.notify_all();
}

void CodexDesktopSocketBridge::sendToOwner(const std::string& conversationID,
                                           const std::string& method, const json& params,
                                           SendCompletion done) {
  const std::chrono::milliseconds ownerTimeout = m_core->options.ownerTimeout;
  // Two requests in a chain: the first asks which client owns the conversation, and its
  // continuation sends the real message to that client. Each has its own time-out, so the longest
  // wait is the sum of both.
  Core::request(
      m_core, "thread-owner-discovery", {{"hostId", "local"}, {"conversationId", conversationID}},
      std::nullopt, m_core->options.discoveryTimeout,
      [weak = std::weak_ptr<Core>(m_core), conversationID, method, params, ownerTimeout,
       done = std::move(done)](json discovery) mutable {
        const auto type = discovery.find("resultType");
        const auto owner = discovery.find("handledByClientId");
        const auto core = weak.lock();
        // An unsent frame, a time-out and a lost session arrive as an empty object, so they fail
        // here like a refusal does. A bridge already destroyed also ends in done(false).
        if (type == discovery.end() || *type != "success" || owner == discovery.end() ||
            !owner->is_string() || !core) {
          logWarning("codexipc", "zembrol.codexipc owner discovery failed type=" +
                                     describe(discovery, "resultType") +
                                     " error=" + describe(discovery, "error"));
          return done(false);
        }
        // Parameters that are not an object are replaced by an empty one, and a "conversationId"
        // the caller put in is overwritten.
        json message = params.is_object() ? params : json::object();
        message["conversationId"] = conversationID;
        Core::request(core, method, std::move(message), owner->get<std::string>(), ownerTimeout,
                      [method, done = std::move(done)](json response) {
                        const auto result = response.find("resultType");
                        const bool accepted = result != response.end() && *result == "success";
                        log(accepted ? LogLevel::info : LogLevel::warning, "codexipc",
                            "zembrol.codexipc " + method + " -> " +
                                (accepted ? "accepted" : "rejected") +
                                " error=" + describe(response, "error"));
                        done(accepted);
                      });
      });
}

CodexDesktopBridge::Factory CodexDesktopSocketBridge::factory(Scheduler& scheduler) {
  return factory(scheduler, Options{});
}

CodexDesktopBridge::Factory CodexDesktopSocketBridge::factory(Scheduler& scheduler,
                                                              Options options) {
  // The scheduler is captured by reference and must outlive the factory as well as the bridges it
  // makes; the options are copied.
  return [&scheduler, options](std::string socketPath, EventHandler onEvent) {
    return std::make_shared<CodexDesktopSocketBridge>(std::move(socketPath), std::move(onEvent),
                                                      scheduler, options);
  };
}

}  // namespace zembrol
