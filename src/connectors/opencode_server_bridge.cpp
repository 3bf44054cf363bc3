// OpenCodeServerBridge's polling: the finding thread, a poller and a replier thread per server,
// the HTTP calls each makes (lists, statuses, replies) and what it publishes. Which listeners are
// servers and how they are addressed is in opencode_server_discovery.cpp.

#include "connectors/opencode_server_bridge.h"

#include <cassert>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "connectors/polling_thread.h"
#include "connectors/tcp_listeners.h"
#include "model/app_paths.h"
#include "model/base64.h"
#include "model/log.h"
#include "model/process_info.h"
#include "model/text.h"
#include "platform/http_session.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

std::int64_t millisecondsSinceEpoch(Date now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// a - b < limit; a difference that overflows counts as outside.
bool withinMs(std::int64_t a, std::int64_t b, std::int64_t limit) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return false;
  return difference < limit;
}

// A JSON number as whole milliseconds; nothing when it is not a finite number in range.
std::optional<std::int64_t> wholeMilliseconds(const JSONValue* value) {
  const double* number = value ? value->asNumber() : nullptr;
  if (!number || !(*number >= -9.2e18 && *number <= 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

const std::string* requestIdentifier(const JSONValue& request) {
  if (const std::string* id = request.findString("id")) return id;
  return request.findString("requestID");
}

std::string userHome() { return homeDirectory().value_or("/"); }

bool isDotSegment(const std::string& id) { return id.empty() || id == "." || id == ".."; }

// The folder a listed session works in: "location.directory", or the older "directory".
std::string sessionDirectory(const JSONValue& element) {
  const JSONValue* location = element.find("location");
  if (const std::string* directory = location ? location->findString("directory") : nullptr) {
    return *directory;
  }
  const std::string* directory = element.findString("directory");
  return directory ? *directory : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure parts (finding and addressing the servers: opencode_server_discovery.cpp)

std::vector<OpenCodeActivityMonitor::Session> OpenCodeServerBridge::parseSessions(
    const JSONValue& data, Date now) {
  std::vector<OpenCodeActivityMonitor::Session> sessions;
  const JSONValue::Array* elements = data.asArray();
  if (!elements) return sessions;
  const std::int64_t nowMs = millisecondsSinceEpoch(now);
  const std::size_t count = std::min(elements->size(), kSessionElementsRead);
  for (std::size_t i = 0; i < count; ++i) {
    const JSONValue& element = (*elements)[i];
    const std::string* id = element.findString("id");
    const JSONValue* time = element.find("time");
    const auto busy = time ? wholeMilliseconds(time->find("busy")) : std::nullopt;
    if (!id || !busy) continue;
    const auto idle = wholeMilliseconds(time->find("idle"));
    const bool working = withinMs(nowMs, *busy, kWorkingWindowMs) && (!idle || *idle < *busy);
    sessions.push_back({*id, working, *busy, sessionDirectory(element)});
  }
  return sessions;
}

// ---------------------------------------------------------------------------------------------
// The bridge's threads: one finds the servers (the scan every sixth tick) and keeps a poller
// and a replier thread for each; each poller polls its own server at its own pace and each
// replier posts the replies that go to its server as they come, so that neither a slow server
// nor a poll under way holds up a reply.

struct OpenCodeServerBridge::State {
  struct Route {
    bool permissionList = false;  // listed at "/permission?directory=" rather than "/api"
    std::string directory;
    int port = 0;  // the server that listed it
  };
  struct Job {
    std::string sessionID;
    std::string requestID;
    std::string decision;
    ReplyCompletion done;
  };
  // One server's poller and replier.
  struct Server {
    int port = 0;
    std::string host;  // "127.0.0.1" or "[::1]": where our own listener holds the port
    std::shared_ptr<CancellationSource> cancellation;
    std::unique_ptr<PollingThread> poller;
    std::thread replier;
    // Guarded by the state's mutex.
    HttpSession* http = nullptr;       // the poll's under way
    HttpSession* replyHttp = nullptr;  // the replier's
    std::deque<Job> jobs;
    // The replier's own.
    std::set<std::string> replyReported;
    // The poller's own.
    int pass = 0;
    int failures = 0;
    int lastRefresh = 0;
    std::optional<std::vector<std::string>> directories;
    std::map<std::string, std::int64_t> busySeen;  // session id -> when this busy run was seen
    std::set<std::string> holdingRequests;         // directories whose last list was not empty
    std::set<std::string> cutDirectories;          // whose last list held more than is taken
    std::set<std::string> tooLongLists;            // whose last list was too long to read
    std::set<std::string> reported;                // paths whose answer was too long, logged once
    bool troubled = false;                         // a call of this pass failed on its bounds
  };

  EventHandler onEvent;
  Options options;

  std::mutex eventMutex;  // one event at a time, in order, whichever thread sends it

  mutable std::mutex mutex;      // guards everything up to the coordinator-only part
  std::condition_variable wake;  // a replier's: a job, or stopped
  std::optional<ProcessID> listener;
  std::map<int, std::vector<OpenCodeActivityMonitor::Session>> sessionsByPort;  // answering
  bool connected = false;
  std::map<std::string, std::string> lastSignatures;  // by "port|directory", of the last list sent
  std::map<std::string, Route> routes;                // by request id
  std::map<int, std::unique_ptr<Server>> servers;     // by port
  std::vector<int> order;                             // their ports in the order found
  std::set<int> tooLongPorts;  // servers with a request list too long to read
  bool running = false;
  std::shared_ptr<CancellationSource> cancellation;

  // Made once, with the options; the coordinator's pass runs discoverServers.
  std::unique_ptr<PollingThread> coordinator;

  bool tooLongTold = false;  // under eventMutex: what the last RequestListTooLong said

  // Touched only by the coordinator's thread.
  bool tooManyReported = false;
  int tick = 0;
  std::optional<std::vector<std::uint64_t>> lastListening;

  static thread_local const State* tl_current;  // the state whose thread this is, if any

  static std::string base(const Server& server) {
    return "http://" + server.host + ":" + std::to_string(server.port);
  }

  HttpCall call(std::string method, std::string url, std::size_t maximumBytes) const {
    HttpCall call;
    call.method = std::move(method);
    call.url = std::move(url);
    call.maximumBodyBytes = maximumBytes;
    if (const auto password = serverPassword(options.homeDirectory)) {
      const std::string credential = "opencode:" + *password;
      call.headers.emplace_back(
          "Authorization",
          "Basic " + base64::encode(reinterpret_cast<const std::uint8_t*>(credential.data()),
                                    credential.size()));
    }
    return call;
  }

  // Sends `request` for the poller; an answer cut off by its size or its time marks the pass
  // as troubled, and a size is logged once per path and server.
  HttpAnswer send(Server& server, HttpSession& http, const HttpCall& request) const {
    HttpAnswer answer = sendNoting(server, http, request, server.reported);
    if (answer.failure == HttpAnswer::Failure::tooLarge ||
        answer.failure == HttpAnswer::Failure::timedOut) {
      server.troubled = true;
    }
    return answer;
  }

  // Sends `request`, logging a size once per path in `reported`.
  HttpAnswer sendNoting(const Server& server, HttpSession& http, const HttpCall& request,
                        std::set<std::string>& reported) const {
    HttpAnswer answer = http.send(request);
    if (answer.failure == HttpAnswer::Failure::tooLarge) {
      const std::string path = request.url.substr(0, request.url.find('?'));
      if (reported.size() < 16 && reported.insert(path).second) {
        logInfo("opencode", "zembrol.opencode answer-too-long limit=" +
                                std::to_string(request.maximumBodyBytes) +
                                " path=" + path.substr(base(server).size()));
      }
    }
    return answer;
  }

  // GET `url`: the decoded body of a 200 answer; `missing` (when set) for a 404. `tooLarge`,
  // when given, is set when the answer was longer than `maximumBytes`.
  std::optional<JSONValue> getJson(Server& server, HttpSession& http, const std::string& url,
                                   std::size_t maximumBytes,
                                   std::optional<JSONValue> missing = std::nullopt,
                                   bool* tooLarge = nullptr) const {
    const HttpAnswer answer = send(server, http, call("GET", url, maximumBytes));
    if (tooLarge) *tooLarge = answer.failure == HttpAnswer::Failure::tooLarge;
    if (answer.status == 404) return missing;
    if (answer.status != 200) return std::nullopt;
    return JSONValue::parse(answer.body);
  }

  void publish(const Event& event) {
    std::lock_guard lock(eventMutex);
    onEvent(event);
  }

  // Records whether `server` answered, with its sessions; then sends the sessions of every
  // answering server, and the connection when it changed.
  void settle(const Server& server,
              std::optional<std::vector<OpenCodeActivityMonitor::Session>> sessions) {
    std::lock_guard events(eventMutex);
    std::vector<OpenCodeActivityMonitor::Session> all;
    bool answering;
    bool changed;
    {
      std::lock_guard lock(mutex);
      if (sessions) {
        sessionsByPort[server.port] = std::move(*sessions);
      } else {
        sessionsByPort.erase(server.port);
      }
      for (const int port : order) {
        if (const auto it = sessionsByPort.find(port); it != sessionsByPort.end()) {
          all.insert(all.end(), it->second.begin(), it->second.end());
        }
      }
      answering = !sessionsByPort.empty();
      changed = connected != answering;
      connected = answering;
    }
    if (answering) onEvent(Event{Event::Sessions{std::move(all)}});
    if (changed) onEvent(Event{Event::Connection{answering}});
  }

  // Records whether the server on `port` has a request list too long to read; tells when that
  // changes for the servers taken together.
  void noteTooLong(int port, bool tooLong) {
    std::lock_guard events(eventMutex);
    bool any;
    {
      std::lock_guard lock(mutex);
      if (tooLong) {
        tooLongPorts.insert(port);
      } else {
        tooLongPorts.erase(port);
      }
      // A server not polled any more has nothing left to drop.
      std::erase_if(tooLongPorts, [&](int p) { return !servers.contains(p); });
      any = !tooLongPorts.empty();
    }
    if (any == tooLongTold) return;
    tooLongTold = any;
    onEvent(Event{Event::RequestListTooLong{any}});
  }

  // --- The coordinator ---

  // One tick of the coordinator's poller.
  void coordinate() {
    tl_current = this;
    std::shared_ptr<CancellationSource> source;
    {
      std::lock_guard lock(mutex);
      source = cancellation;
    }
    if (!source || source->isCancelled()) return;
    const int now = tick++;
    if (options.onTick) options.onTick(now);
    // The full scan reads every process; the sockets' table alone tells that one may be new.
    auto listening = options.listeningSockets();
    const bool moved = now > 0 && listening != lastListening;
    lastListening = std::move(listening);
    if (now % kDiscoveryEveryTicks == 0 || moved) discoverServers(source->token());
  }

  // Ends the servers' threads and forgets the servers; owner thread only, with the
  // coordinator ended.
  void endServers() {
    std::vector<std::unique_ptr<Server>> ending;
    {
      std::lock_guard lock(mutex);
      for (auto& [port, server] : servers) {
        cancelServer(*server);
        ending.push_back(std::move(server));
      }
      servers.clear();
      order.clear();
    }
    wake.notify_all();
    for (auto& server : ending) joinServer(*server);
  }

  // Under the mutex: the server's calls end at once and its threads are asked to.
  static void cancelServer(Server& server) {
    server.cancellation->cancel();
    if (server.http) server.http->cancel();
    if (server.replyHttp) server.replyHttp->cancel();
    server.poller->stop();
  }

  static void joinServer(Server& server) {
    server.poller->stopAndJoin();
    if (server.replier.joinable()) server.replier.join();
  }

  void discoverServers(const CancellationToken& token) {
    const auto listeners = options.scanPorts(token);
    if (!listeners || token.isCancelled()) return;
    std::vector<int> found = parseListeningPorts(*listeners, *options.userID);
    const auto pid = parseListenerPID(*listeners, *options.userID);
    const bool tooMany = found.size() > kMaxServers;
    if (tooMany && !tooManyReported) {
      logInfo("opencode", "zembrol.opencode servers=" + std::to_string(found.size()) +
                              " polled=" + std::to_string(kMaxServers));
    }
    tooManyReported = tooMany;
    if (tooMany) found.resize(kMaxServers);
    std::map<int, std::string> hosts;
    for (const int port : found) hosts[port] = serverHost(*listeners, *options.userID, port);

    std::vector<std::unique_ptr<Server>> gone;
    {
      std::lock_guard lock(mutex);
      listener = pid;
      for (auto it = servers.begin(); it != servers.end();) {
        // A port now reached at another address is another server.
        if (const auto host = hosts.find(it->first);
            host != hosts.end() && host->second == it->second->host) {
          ++it;
          continue;
        }
        cancelServer(*it->second);
        const std::string prefix = std::to_string(it->first) + "|";
        for (auto s = lastSignatures.lower_bound(prefix);
             s != lastSignatures.end() && s->first.starts_with(prefix);) {
          s = lastSignatures.erase(s);
        }
        gone.push_back(std::move(it->second));
        it = servers.erase(it);
      }
      order = found;
      for (const int port : found) {
        if (servers.contains(port)) continue;
        auto server = std::make_unique<Server>();
        server->port = port;
        server->host = hosts[port];
        server->cancellation = std::make_shared<CancellationSource>();
        Server& made = *server;
        server->poller = std::make_unique<PollingThread>(systemClock(),
                                                         [this, &made] { return pollPass(made); });
        // Stopped meanwhile: the server is never started.
        if (running) {
          server->poller->start();
          server->replier = std::thread([this, &made] { replyLoop(made); });
        } else {
          server->cancellation->cancel();
        }
        servers.emplace(port, std::move(server));
      }
    }
    wake.notify_all();
    for (auto& server : gone) {
      joinServer(*server);
      if (!token.isCancelled()) {
        settle(*server, std::nullopt);
        noteTooLong(server->port, false);
      }
    }
  }

  // --- One server's poller ---

  // One pass of the server's poller; the pause before the next. A server that failed, or
  // answered slowly, waits longer and longer.
  std::chrono::nanoseconds pollPass(Server& server) {
    tl_current = this;
    const CancellationToken token = server.cancellation->token();
    if (token.isCancelled()) return options.period;
    HttpSession http(options.transferTimeout);
    {
      std::lock_guard lock(mutex);
      server.http = &http;
      if (token.isCancelled()) http.cancel();
    }
    const int pass = server.pass++;
    if (options.onPass) options.onPass(server.port, pass);
    // A server that failed is read afresh, directories first.
    const bool refresh = !server.directories || server.failures > 0 ||
                         pass - server.lastRefresh >= kDiscoveryEveryTicks;
    if (refresh) server.lastRefresh = pass;
    const MonotonicTime began = options.clock->monotonicNow();
    server.troubled = false;
    const bool answered = pollOnce(server, http, token, refresh);
    {
      std::lock_guard lock(mutex);
      server.http = nullptr;
    }
    if (token.isCancelled()) return options.period;
    const bool slow = options.clock->monotonicNow() - began > kSlowPass;
    server.failures = answered && !slow && !server.troubled ? 0 : std::min(server.failures + 1, 8);
    const auto pause = options.period * std::min(1 << server.failures, kLongestPauseInPeriods);
    if (options.onPause) options.onPause(server.port, pause);
    return pause;
  }

  // --- One server's replier ---

  // Posts the replies to the server as they come, whatever its poller is doing; on stop, the
  // replies not sent are told false.
  void replyLoop(Server& server) {
    tl_current = this;
    const CancellationToken token = server.cancellation->token();
    HttpSession http(options.transferTimeout);
    {
      std::lock_guard lock(mutex);
      server.replyHttp = &http;
      if (token.isCancelled()) http.cancel();
    }
    for (;;) {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return token.isCancelled() || !server.jobs.empty(); });
      if (token.isCancelled()) break;
      Job job = std::move(server.jobs.front());
      server.jobs.pop_front();
      lock.unlock();
      sendReply(server, http, token, job);
    }
    std::deque<Job> abandoned;
    {
      std::lock_guard lock(mutex);
      server.replyHttp = nullptr;
      abandoned.swap(server.jobs);
    }
    for (Job& job : abandoned) job.done(false);
  }

  // One pass; false when the server did not answer its session list.
  bool pollOnce(Server& server, HttpSession& http, const CancellationToken& token, bool refresh) {
    const auto body = getJson(server, http, base(server) + "/api/session", kMaximumListBytes);
    const JSONValue* data = body ? body->find("data") : nullptr;
    if (!data || !data->isArray()) {
      if (refresh && server.directories) {
        server.directories.reset();
        if (!token.isCancelled()) settle(server, std::nullopt);
      }
      return false;
    }
    std::vector<std::string> listed = directoriesOf(*data);
    // A session in a directory not asked yet (a project's first) is asked in this pass: its
    // first request must not wait for the next refresh.
    const bool unknown =
        !refresh && std::any_of(listed.begin(), listed.end(), [&](const std::string& d) {
          return std::find(server.directories->begin(), server.directories->end(), d) ==
                 server.directories->end();
        });
    if (refresh || unknown) {
      server.directories = std::move(listed);
      forgetOtherDirectories(server);
    }
    std::set<std::string> recent;
    auto sessions = sessionsOf(server, http, *data, options.clock->now(), recent);
    for (const std::string& directory : *server.directories) {
      // A server that failed a call on its bounds is given a rest before more is asked.
      if (token.isCancelled() || server.troubled) break;
      fetchRequests(server, http, token, directory, recent);
    }
    // A pass cut short by stop() reports nothing.
    if (token.isCancelled()) return false;
    settle(server, std::move(sessions));
    return true;
  }

  // What is kept of the directories the server no longer lists goes.
  void forgetOtherDirectories(Server& server) {
    const auto listed = [&](const std::string& directory) {
      return std::find(server.directories->begin(), server.directories->end(), directory) !=
             server.directories->end();
    };
    std::erase_if(server.holdingRequests, [&](const std::string& d) { return !listed(d); });
    std::erase_if(server.cutDirectories, [&](const std::string& d) { return !listed(d); });
    if (std::erase_if(server.tooLongLists, [&](const std::string& d) { return !listed(d); }) > 0) {
      noteTooLong(server.port, !server.tooLongLists.empty());
    }
    const std::string prefix = std::to_string(server.port) + "|";
    std::lock_guard lock(mutex);
    for (auto it = lastSignatures.lower_bound(prefix);
         it != lastSignatures.end() && it->first.starts_with(prefix);) {
      it = listed(it->first.substr(prefix.size())) ? std::next(it) : lastSignatures.erase(it);
    }
  }

  std::vector<std::string> directoriesOf(const JSONValue& data) const {
    std::vector<std::string> result = {options.homeDirectory};
    const auto& elements = *data.asArray();
    for (std::size_t i = 0; i < std::min(elements.size(), kSessionElementsRead); ++i) {
      const JSONValue* location = elements[i].find("location");
      const std::string* directory = location ? location->findString("directory") : nullptr;
      if (directory && std::find(result.begin(), result.end(), *directory) == result.end()) {
        result.push_back(*directory);
      }
    }
    return result;
  }

  // The server's sessions, and the directories whose sessions changed within the working window.
  std::vector<OpenCodeActivityMonitor::Session> sessionsOf(Server& server, HttpSession& http,
                                                           const JSONValue& data, Date now,
                                                           std::set<std::string>& recent) {
    const auto& elements = *data.asArray();
    const std::size_t count = std::min(elements.size(), kSessionElementsRead);
    const std::int64_t nowMs = millisecondsSinceEpoch(now);

    // OpenCode gives no busy time in this list: its busy sessions are listed apart.
    std::set<std::string> statusDirectories;
    bool needStatus = false;
    for (std::size_t i = 0; i < count; ++i) {
      const JSONValue& element = elements[i];
      const JSONValue* time = element.find("time");
      const JSONValue* location = element.find("location");
      const std::string* directory = location ? location->findString("directory") : nullptr;
      const auto updated = time ? wholeMilliseconds(time->find("updated")) : std::nullopt;
      if (directory && updated && withinMs(nowMs, *updated, kWorkingWindowMs)) {
        recent.insert(*directory);
      }
      // A session quiet for the working window is not working: its status is not asked.
      if (element.findString("id") && !(time && wholeMilliseconds(time->find("busy"))) &&
          directory && recent.contains(*directory)) {
        needStatus = true;
        statusDirectories.insert(*directory);
      }
    }
    std::set<std::string> busyNow;
    if (needStatus) {
      const std::string root = base(server);
      if (const auto active =
              getJson(server, http, root + "/api/session/active", kMaximumItemBytes)) {
        collectBusy(active->find("data"), "running", busyNow);
      }
      for (const std::string& directory : statusDirectories) {
        if (server.troubled) break;
        const auto status =
            getJson(server, http, root + "/session/status?directory=" + encodeQueryValue(directory),
                    kMaximumItemBytes);
        if (status) collectBusy(&*status, "busy", busyNow);
      }
    }

    std::vector<OpenCodeActivityMonitor::Session> sessions;
    for (std::size_t i = 0; i < count; ++i) {
      const JSONValue& element = elements[i];
      const std::string* id = element.findString("id");
      if (!id) continue;
      const JSONValue* time = element.find("time");
      if (time && wholeMilliseconds(time->find("busy"))) {
        auto timed = parseSessions(JSONValue(JSONValue::Array{element}), now);
        sessions.insert(sessions.end(), timed.begin(), timed.end());
        continue;
      }
      if (!busyNow.contains(*id)) {
        server.busySeen.erase(*id);
        sessions.push_back({*id, false, 0, sessionDirectory(element)});
        continue;
      }
      const std::int64_t since = server.busySeen.try_emplace(*id, nowMs).first->second;
      sessions.push_back({*id, true, since, sessionDirectory(element)});
    }
    return sessions;
  }

  // Ids of the members of `statuses` whose "type" is `type`.
  static void collectBusy(const JSONValue* statuses, const char* type, std::set<std::string>& ids) {
    const JSONValue::Object* members = statuses ? statuses->asObject() : nullptr;
    if (!members) return;
    for (const auto& [id, status] : *members) {
      const std::string* kind = status.findString("type");
      if (kind && *kind == type) ids.insert(id);
    }
  }

  void fetchRequests(Server& server, HttpSession& http, const CancellationToken& token,
                     const std::string& directory, const std::set<std::string>& recent) {
    const std::string key = std::to_string(server.port) + "|" + directory;
    // Every list asked costs OpenCode time, and the older route makes it load the directory:
    // only directories whose sessions are lively, or that still hold requests, are asked.
    if (!recent.contains(directory) && !server.holdingRequests.contains(directory)) return;
    const std::string root = base(server);
    const std::string query = encodeQueryValue(directory);
    bool tooLong = false;
    const auto apiList = getJson(
        server, http, root + "/api/permission/request?location%5Bdirectory%5D=" + query,
        kMaximumListBytes, JSONValue(JSONValue::Object{{"data", JSONValue::Array{}}}), &tooLong);
    if (tooLong) return dropTooLong(server, directory);
    const JSONValue* apiData = apiList ? apiList->find("data") : nullptr;
    if (!apiData || !apiData->isArray() || server.troubled) return;

    const auto answer = getJson(server, http, root + "/permission?directory=" + query,
                                kMaximumListBytes, JSONValue(JSONValue::Array{}), &tooLong);
    if (tooLong) return dropTooLong(server, directory);
    if (!answer || !answer->isArray() || token.isCancelled()) return;
    if (server.tooLongLists.erase(directory) > 0) {
      noteTooLong(server.port, !server.tooLongLists.empty());
    }
    JSONValue::Array listed = *answer->asArray();

    JSONValue::Array requests = *apiData->asArray();
    std::set<std::string> apiIDs;
    for (const JSONValue& request : requests) {
      if (const std::string* id = requestIdentifier(request)) apiIDs.insert(*id);
    }
    for (JSONValue& request : listed) {
      const std::string* id = requestIdentifier(request);
      if (id && apiIDs.contains(*id)) continue;  // one request, listed twice
      requests.push_back(std::move(request));
    }
    const std::string signature = keepNewest(server, directory, requests);
    if (requests.empty()) {
      server.holdingRequests.erase(directory);
    } else {
      server.holdingRequests.insert(directory);
    }

    std::map<std::string, State::Route> newRoutes;
    for (const JSONValue& request : requests) {
      if (const std::string* id = requestIdentifier(request)) {
        newRoutes[*id] = {!apiIDs.contains(*id), directory, server.port};
      }
    }
    {
      std::lock_guard lock(mutex);
      for (auto it = routes.begin(); it != routes.end();) {
        const bool ours = it->second.directory == directory && it->second.port == server.port;
        it = ours && !newRoutes.contains(it->first) ? routes.erase(it) : std::next(it);
      }
      for (auto& [id, route] : newRoutes) routes[id] = std::move(route);
      const auto previous = lastSignatures.find(key);
      if (previous != lastSignatures.end() && previous->second == signature) return;
      lastSignatures[key] = signature;
    }
    if (!requests.empty() && requests.front().isObject()) {
      std::string keys;
      for (const auto& [name, value] : *requests.front().asObject()) {
        keys += (keys.empty() ? "" : ",") + name;
      }
      logInfo("opencode",
              "zembrol.opencode pending=" + std::to_string(requests.size()) + " keys=" + keys);
    }
    publish(Event{Event::Requests{directory, std::move(requests)}});
  }

  // A list too long to read is dropped, and told. It holds requests all the same: the directory
  // is asked again, whatever its sessions do, until its list fits.
  void dropTooLong(Server& server, const std::string& directory) {
    server.holdingRequests.insert(directory);
    if (server.tooLongLists.insert(directory).second) noteTooLong(server.port, true);
  }

  // Drops the requests longer than one item may be, then all but the newest (the last listed)
  // that one directory gives, with a line in the log when the cut begins. Returns the kept
  // list's signature: a digest, so that what is kept per directory stays small.
  static std::string keepNewest(Server& server, const std::string& directory,
                                JSONValue::Array& requests) {
    std::vector<std::string> texts;
    JSONValue::Array kept;
    for (JSONValue& request : requests) {
      std::string text = request.dump();
      if (text.size() > kMaximumItemBytes) continue;
      texts.push_back(std::move(text));
      kept.push_back(std::move(request));
    }
    const std::size_t listed = requests.size();
    const std::size_t from = kept.size() - std::min(kept.size(), kMaximumRequestsPerDirectory);
    const bool cut = from > 0 || kept.size() < listed;
    if (cut && server.cutDirectories.insert(directory).second) {
      logInfo("opencode", "zembrol.opencode listed=" + std::to_string(listed) +
                              " taken=" + std::to_string(kept.size() - from) +
                              " too-long=" + std::to_string(listed - kept.size()));
    } else if (!cut) {
      server.cutDirectories.erase(directory);
    }
    requests.assign(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(from)),
                    std::make_move_iterator(kept.end()));
    std::string text;
    for (std::size_t i = from; i < texts.size(); ++i) text += texts[i] + "\n";
    return std::to_string(std::hash<std::string>{}(text)) + ":" + std::to_string(text.size());
  }

  void sendReply(Server& server, HttpSession& http, const CancellationToken& token, Job& job) {
    std::vector<std::string> roots;
    std::optional<Route> route;
    {
      std::lock_guard lock(mutex);
      if (const auto it = routes.find(job.requestID); it != routes.end()) route = it->second;
      // The server that listed the request first, then every other answering one.
      std::vector<int> ports;
      if (route && sessionsByPort.contains(route->port)) ports.push_back(route->port);
      for (const int port : order) {
        if (sessionsByPort.contains(port) && (!route || port != route->port)) ports.push_back(port);
      }
      for (const int port : ports) {
        if (const auto it = servers.find(port); it != servers.end())
          roots.push_back(base(*it->second));
      }
    }
    if (roots.empty()) return job.done(false);
    std::string path;
    if (route && route->permissionList) {
      path = "/permission/" + encodePathSegment(job.requestID) +
             "/reply?directory=" + encodeQueryValue(route->directory);
    } else {
      path = "/api/session/" + encodePathSegment(job.sessionID) + "/permission/" +
             encodePathSegment(job.requestID) + "/reply";
    }
    for (const std::string& root : roots) {
      if (token.isCancelled()) break;
      HttpCall post = call("POST", root + path, kMaximumReplyBytes);
      post.headers.emplace_back("Content-Type", "application/json");
      post.body = JSONValue(JSONValue::Object{{"reply", job.decision}}).dump();
      const int status = sendNoting(server, http, post, server.replyReported).status;
      logInfo("opencode", "zembrol.opencode reply decision=" + job.decision +
                              " status=" + std::to_string(status));
      if (status >= 200 && status <= 299) return job.done(true);
    }
    job.done(false);
  }
};

thread_local const OpenCodeServerBridge::State* OpenCodeServerBridge::State::tl_current = nullptr;

// ---------------------------------------------------------------------------------------------

OpenCodeServerBridge::OpenCodeServerBridge(EventHandler onEvent)
    : OpenCodeServerBridge(std::move(onEvent), Options()) {}

OpenCodeServerBridge::OpenCodeServerBridge(EventHandler onEvent, Options options)
    : m_state(std::make_shared<State>()) {
  if (options.homeDirectory.empty()) options.homeDirectory = userHome();
  if (!options.userID) options.userID = ::getuid();
  if (!options.scanPorts) {
    options.scanPorts = [](const CancellationToken& token) { return scanListeners(token); };
  }
  if (!options.clock) options.clock = &systemClock();
  if (!options.listeningSockets) {
    options.listeningSockets = [] { return tcplisteners::listeningInodes(); };
  }
  m_state->onEvent = std::move(onEvent);
  m_state->options = std::move(options);
  m_state->coordinator = std::make_unique<PollingThread>(
      systemClock(), m_state->options.period, [state = m_state.get()] { state->coordinate(); });
}

OpenCodeServerBridge::~OpenCodeServerBridge() {
  stop();
  assert(State::tl_current != m_state.get() && "destroyed from one of its own callbacks");
  m_state->coordinator->stopAndJoin();
  m_state->endServers();
}

void OpenCodeServerBridge::start() {
  // From one of our own callbacks: the old threads are still ending.
  if (State::tl_current == m_state.get()) return;
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->running) return;
  }
  // The threads of a run stopped a moment ago end first.
  m_state->coordinator->stopAndJoin();
  m_state->endServers();
  {
    std::lock_guard lock(m_state->mutex);
    m_state->running = true;
    m_state->cancellation = std::make_shared<CancellationSource>();
    m_state->tick = 0;
  }
  m_state->coordinator->start();
}

void OpenCodeServerBridge::stop() noexcept {
  std::shared_ptr<CancellationSource> source;
  {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->running) return;
    m_state->running = false;
    source = std::move(m_state->cancellation);
    for (const auto& [port, server] : m_state->servers) State::cancelServer(*server);
  }
  source->cancel();
  m_state->coordinator->stop();
  m_state->wake.notify_all();
}

void OpenCodeServerBridge::reply(const std::string& sessionID, const std::string& requestID,
                                 const std::string& decision, ReplyCompletion done) {
  // "." or ".." stays a dot segment however it is escaped, and would retarget the POST.
  if (isDotSegment(sessionID) || isDotSegment(requestID)) return done(false);
  {
    std::lock_guard lock(m_state->mutex);
    // The poller of the server that listed the request, else of the first answering one.
    State::Server* server = nullptr;
    if (const auto route = m_state->routes.find(requestID); route != m_state->routes.end()) {
      const auto it = m_state->servers.find(route->second.port);
      if (it != m_state->servers.end() && m_state->sessionsByPort.contains(it->first)) {
        server = it->second.get();
      }
    }
    for (const int port : m_state->order) {
      if (server) break;
      const auto it = m_state->servers.find(port);
      if (it != m_state->servers.end() && m_state->sessionsByPort.contains(port)) {
        server = it->second.get();
      }
    }
    if (m_state->running && server && !server->cancellation->isCancelled()) {
      server->jobs.push_back({sessionID, requestID, decision, std::move(done)});
      m_state->wake.notify_all();
      return;
    }
  }
  done(false);
}

bool OpenCodeServerBridge::isOpenCodeRunning() const { return isOpenCodeProcessRunning(); }

std::optional<ProcessID> OpenCodeServerBridge::listenerPID() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->listener;
}

OpenCodeBridge::Factory OpenCodeServerBridge::factory() { return factory(Options()); }

OpenCodeBridge::Factory OpenCodeServerBridge::factory(Options options) {
  return [options](EventHandler onEvent) -> std::shared_ptr<OpenCodeBridge> {
    return std::make_shared<OpenCodeServerBridge>(std::move(onEvent), options);
  };
}

}  // namespace zembrol
