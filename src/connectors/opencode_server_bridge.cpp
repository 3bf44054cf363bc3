#include "connectors/opencode_server_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "connectors/tcp_listeners.h"
#include "model/base64.h"
#include "model/child_process.h"
#include "model/log.h"
#include "model/process_info.h"
#include "model/regex.h"
#include "model/text.h"
#include "platform/http_session.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kScannerTimeLimit{10};

std::vector<std::string> splitDropEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string piece;
  std::istringstream stream(text);
  while (std::getline(stream, piece, separator)) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

// The first three fields name one of our listeners: "opencode"/"opencode-cli" of `user`.
bool isOurListener(const std::vector<std::string>& fields, const std::string& user) {
  return fields.size() >= 3 && (fields[0] == "opencode" || fields[0] == "opencode-cli") &&
         fields[2] == user;
}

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

std::string percentEncode(const std::string& text, std::string_view alsoAllowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || alsoAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

const std::string* requestIdentifier(const JSONValue& request) {
  if (const std::string* id = request.findString("id")) return id;
  return request.findString("requestID");
}

std::string userHome() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::string userLogin() {
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_name) return entry->pw_name;
  return std::to_string(getuid());
}

bool isDotSegment(const std::string& id) { return id.empty() || id == "." || id == ".."; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure parts

std::vector<int> OpenCodeServerBridge::parseListeningPorts(const std::string& lsofOutput,
                                                           const std::string& user) {
  static const Regex address(R"((127\.0\.0\.1|\[::1\]|localhost|\*):(\d+))");
  std::vector<int> ports;
  for (const std::string& line : splitDropEmpty(lsofOutput, '\n')) {
    if (!isOurListener(splitDropEmpty(line, ' '), user)) continue;
    const auto match = address.find(line);
    if (!match) continue;
    const auto pieces = splitDropEmpty(line.substr(match->begin, match->end - match->begin), ':');
    if (pieces.empty()) continue;
    const auto port = text::wholeInteger<int>(pieces.back());
    if (!port) continue;
    if (std::find(ports.begin(), ports.end(), *port) == ports.end()) ports.push_back(*port);
  }
  return ports;
}

std::optional<ProcessID> OpenCodeServerBridge::parseListenerPID(const std::string& lsofOutput,
                                                                const std::string& user) {
  const auto lines = splitDropEmpty(lsofOutput, '\n');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = splitDropEmpty(lines[i], ' ');
    if (!isOurListener(fields, user)) continue;
    if (const auto pid = text::wholeInteger<ProcessID>(fields[1])) return pid;
  }
  return std::nullopt;
}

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
    sessions.push_back({*id, working, *busy});
  }
  return sessions;
}

std::optional<std::string> OpenCodeServerBridge::serverPassword(const std::string& homeDirectory) {
  std::ifstream file(homeDirectory + "/.config/opencode/service.json", std::ios::binary);
  if (file) {
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (const auto value = JSONValue::parse(bytes.str()); value && value->isObject()) {
      if (const std::string* password = value->findString("password")) return *password;
      return std::nullopt;
    }
  }
  if (const char* password = std::getenv("OPENCODE_SERVER_PASSWORD")) return std::string(password);
  return std::nullopt;
}

bool OpenCodeServerBridge::isOpenCodeProcessRunning() {
  for (const ProcessID pid : runningProcessIDs()) {
    std::optional<std::string> name = processCommandName(pid);
    if (!name) continue;
    std::transform(name->begin(), name->end(), name->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name->find("opencode") != std::string::npos) return true;
  }
  return false;
}

std::string OpenCodeServerBridge::scanListeners(const CancellationToken& token) {
  // What lsof's "-c opencode" selects: commands that start with it.
  return tcplisteners::lsofText(tcplisteners::find("opencode", token));
}

std::optional<std::string> OpenCodeServerBridge::runPortScanner(const std::string& path,
                                                                const CancellationToken& token) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> arguments = {path,      "-nP", "+c0", "-iTCP", "-sTCP:LISTEN",
                                        "-a",      "-c",  "opencode"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                  const_cast<char*>("LC_ALL=C"), nullptr};
  childprocess::SpawnRequest request;
  request.path = path.c_str();
  request.argv = argv.data();
  request.envp = envp;
  request.output = pipeFds[1];
  int pid = 0;
  const int error = childprocess::spawn(pid, request);
  ::close(pipeFds[1]);
  if (error != 0) {
    ::close(pipeFds[0]);
    return std::nullopt;
  }
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + kScannerTimeLimit;
  bool abandoned = false;
  for (;;) {
    if (token.isCancelled() || std::chrono::steady_clock::now() >= deadline) {
      abandoned = true;
      break;
    }
    pollfd fd{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  if (abandoned) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (abandoned) return std::nullopt;
  return text::isValidUtf8(output) ? output : std::string();
}

std::string OpenCodeServerBridge::encodePathSegment(const std::string& text) {
  return percentEncode(text, "-._~!$&'()*+,:=@");
}

std::string OpenCodeServerBridge::encodeQueryValue(const std::string& text) {
  return percentEncode(text, "-._~!$'()*,/:;?@");
}

// ---------------------------------------------------------------------------------------------
// The bridge's thread

struct OpenCodeServerBridge::State {
  struct Route {
    bool permissionList = false;  // listed at "/permission?directory=" rather than "/api"
    std::string directory;
  };
  struct Job {
    std::string sessionID;
    std::string requestID;
    std::string decision;
    ReplyCompletion done;
  };

  EventHandler onEvent;
  Options options;

  mutable std::mutex mutex;  // guards everything up to the thread-only part
  std::condition_variable wake;
  std::vector<int> ports;
  std::optional<ProcessID> listener;
  std::vector<int> goodPorts;
  bool connected = false;
  std::map<std::string, std::string> lastSignatures;
  std::map<std::string, Route> routes;  // by request id
  std::deque<Job> jobs;
  bool running = false;
  std::shared_ptr<CancellationSource> cancellation;
  HttpSession* http = nullptr;  // the running thread's session, for stop()
  std::thread thread;

  // Touched only by the bridge's thread.
  std::map<std::string, std::vector<std::string>> directories;  // by decimal port
  std::map<std::string, std::int64_t> busySeen;  // session id -> when this busy run was seen
  std::set<std::string> holdingRequests;  // "port|directory" whose last list was not empty

  std::string base(int port) const { return "http://127.0.0.1:" + std::to_string(port); }

  HttpCall call(std::string method, std::string url) const {
    HttpCall call;
    call.method = std::move(method);
    call.url = std::move(url);
    if (const auto password = serverPassword(options.homeDirectory)) {
      const std::string credential = "opencode:" + *password;
      call.headers.emplace_back(
          "Authorization",
          "Basic " + base64::encode(reinterpret_cast<const std::uint8_t*>(credential.data()),
                                    credential.size()));
    }
    return call;
  }

  // GET `url`: the decoded body of a 200 answer; `missing` (when set) for a 404.
  std::optional<JSONValue> getJson(HttpSession& http, const std::string& url,
                                   std::optional<JSONValue> missing = std::nullopt) const {
    const HttpAnswer answer = http.send(call("GET", url));
    if (answer.status == 404) return missing;
    if (answer.status != 200) return std::nullopt;
    return JSONValue::parse(answer.body);
  }

  // The "data" array of a 200 answer.
  std::optional<JSONValue> getData(HttpSession& http, const std::string& url) const {
    const auto body = getJson(http, url);
    const JSONValue* data = body ? body->find("data") : nullptr;
    if (!data || !data->isArray()) return std::nullopt;
    return *data;
  }

  bool cancelled(const CancellationToken& token) const { return token.isCancelled(); }

  void run(std::shared_ptr<CancellationSource> source) {
    const CancellationToken token = source->token();
    HttpSession http(options.transferTimeout);
    {
      std::lock_guard lock(mutex);
      this->http = &http;
      if (token.isCancelled()) http.cancel();
    }
    for (int tick = 0; !token.isCancelled(); ++tick) {
      if (options.onTick) options.onTick(tick);
      const bool refresh = tick % kDiscoveryEveryTicks == 0;
      if (refresh) discoverPorts(token);
      poll(http, token, refresh);
      if (!waitForNextTick(http, token)) break;
    }
    std::deque<Job> abandoned;
    {
      std::lock_guard lock(mutex);
      this->http = nullptr;
      abandoned.swap(jobs);
    }
    for (Job& job : abandoned) job.done(false);
  }

  // Runs the replies that come in meanwhile; false once stopped.
  bool waitForNextTick(HttpSession& http, const CancellationToken& token) {
    const auto deadline = std::chrono::steady_clock::now() + options.period;
    for (;;) {
      std::unique_lock lock(mutex);
      wake.wait_until(lock, deadline, [&] { return token.isCancelled() || !jobs.empty(); });
      if (token.isCancelled()) return false;
      if (jobs.empty()) return true;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      sendReply(http, token, job);
    }
  }

  void discoverPorts(const CancellationToken& token) {
    const auto output = options.scanPorts(token);
    if (!output) return;
    auto found = parseListeningPorts(*output, options.userName);
    const auto pid = parseListenerPID(*output, options.userName);
    std::lock_guard lock(mutex);
    ports = std::move(found);
    listener = pid;
  }

  std::optional<std::vector<std::string>> fetchDirectories(HttpSession& http, int port) const {
    const auto data = getData(http, base(port) + "/api/session");
    if (!data) return std::nullopt;
    std::vector<std::string> result = {options.homeDirectory};
    const auto& elements = *data->asArray();
    for (std::size_t i = 0; i < std::min(elements.size(), kSessionElementsRead); ++i) {
      const JSONValue* location = elements[i].find("location");
      const std::string* directory = location ? location->findString("directory") : nullptr;
      if (directory && std::find(result.begin(), result.end(), *directory) == result.end()) {
        result.push_back(*directory);
      }
    }
    return result;
  }

  // The port's sessions, and the directories whose sessions changed within the working window.
  std::vector<OpenCodeActivityMonitor::Session> fetchSessions(HttpSession& http, int port,
                                                              Date now,
                                                              std::set<std::string>& recent) {
    const auto data = getData(http, base(port) + "/api/session");
    if (!data) return {};
    const auto& elements = *data->asArray();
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
      if (const auto active = getJson(http, base(port) + "/api/session/active")) {
        collectBusy(active->find("data"), "running", busyNow);
      }
      for (const std::string& directory : statusDirectories) {
        const auto status =
            getJson(http, base(port) + "/session/status?directory=" + encodeQueryValue(directory));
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
        busySeen.erase(*id);
        sessions.push_back({*id, false, 0});
        continue;
      }
      const std::int64_t since = busySeen.try_emplace(*id, nowMs).first->second;
      sessions.push_back({*id, true, since});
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

  void fetchRequests(HttpSession& http, const CancellationToken& token, int port,
                     const std::string& directory, const std::set<std::string>& recent) {
    const std::string key = std::to_string(port) + "|" + directory;
    // Every list asked costs OpenCode time, and the older route makes it load the directory:
    // only directories whose sessions are lively, or that still hold requests, are asked.
    if (!recent.contains(directory) && !holdingRequests.contains(key)) return;
    const std::string query = encodeQueryValue(directory);
    const auto apiList = getJson(
        http, base(port) + "/api/permission/request?location%5Bdirectory%5D=" + query,
        JSONValue(JSONValue::Object{{"data", JSONValue::Array{}}}));
    const JSONValue* apiData = apiList ? apiList->find("data") : nullptr;
    if (!apiData || !apiData->isArray()) return;

    const auto answer =
        getJson(http, base(port) + "/permission?directory=" + query, JSONValue(JSONValue::Array{}));
    if (!answer || !answer->isArray() || token.isCancelled()) return;
    JSONValue::Array listed = *answer->asArray();

    JSONValue::Array requests = *apiData->asArray();
    std::set<std::string> apiIDs;
    for (const JSONValue& request : requests) {
      if (const std::string* id = requestIdentifier(request)) apiIDs.insert(*id);
    }
    std::map<std::string, State::Route> newRoutes;
    for (const std::string& id : apiIDs) newRoutes[id] = {false, directory};
    for (JSONValue& request : listed) {
      const std::string* id = requestIdentifier(request);
      if (id && apiIDs.contains(*id)) continue;  // one request, listed twice
      if (id) newRoutes[*id] = {true, directory};
      requests.push_back(std::move(request));
    }
    if (requests.empty()) {
      holdingRequests.erase(key);
    } else {
      holdingRequests.insert(key);
    }

    const JSONValue list(requests);
    const std::string signature = list.dump();
    {
      std::lock_guard lock(mutex);
      for (auto it = routes.begin(); it != routes.end();) {
        it = it->second.directory == directory && !newRoutes.contains(it->first) ? routes.erase(it)
                                                                                  : std::next(it);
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
      logInfo("opencode", "zembrol.opencode pending=" + std::to_string(requests.size()) +
                              " keys=" + keys);
    }
    onEvent(Event{Event::Requests{directory, std::move(requests)}});
  }

  void poll(HttpSession& http, const CancellationToken& token, bool refresh) {
    std::vector<int> portsNow;
    {
      std::lock_guard lock(mutex);
      portsNow = ports;
    }
    std::vector<OpenCodeActivityMonitor::Session> sessions;
    std::vector<int> good;
    for (const int port : portsNow) {
      const std::string key = std::to_string(port);
      if (refresh || !directories.contains(key)) {
        if (auto found = fetchDirectories(http, port)) {
          directories[key] = std::move(*found);
        } else {
          directories.erase(key);
        }
      }
      const auto entry = directories.find(key);
      if (entry == directories.end() || entry->second.empty()) continue;
      good.push_back(port);
      std::set<std::string> recent;
      auto found = fetchSessions(http, port, options.clock->now(), recent);
      sessions.insert(sessions.end(), found.begin(), found.end());
      for (const std::string& directory : entry->second) {
        if (token.isCancelled()) return;
        fetchRequests(http, token, port, directory, recent);
      }
    }
    // A poll cut short by stop() reports nothing.
    if (token.isCancelled()) return;
    if (!good.empty()) onEvent(Event{Event::Sessions{std::move(sessions)}});
    bool changed = false;
    {
      std::lock_guard lock(mutex);
      goodPorts = good;
      if (connected != !good.empty()) {
        connected = !good.empty();
        changed = true;
      }
    }
    if (changed) onEvent(Event{Event::Connection{!good.empty()}});
  }

  void sendReply(HttpSession& http, const CancellationToken& token, Job& job) {
    std::vector<int> portsNow;
    std::optional<Route> route;
    {
      std::lock_guard lock(mutex);
      portsNow = goodPorts;
      if (const auto it = routes.find(job.requestID); it != routes.end()) route = it->second;
    }
    if (portsNow.empty()) return job.done(false);
    std::string path;
    if (route && route->permissionList) {
      path = "/permission/" + encodePathSegment(job.requestID) +
             "/reply?directory=" + encodeQueryValue(route->directory);
    } else {
      path = "/api/session/" + encodePathSegment(job.sessionID) + "/permission/" +
             encodePathSegment(job.requestID) + "/reply";
    }
    for (const int port : portsNow) {
      if (token.isCancelled()) break;
      HttpCall post = call("POST", base(port) + path);
      post.headers.emplace_back("Content-Type", "application/json");
      post.body = JSONValue(JSONValue::Object{{"reply", job.decision}}).dump();
      const int status = http.send(post).status;
      logInfo("opencode",
              "zembrol.opencode reply decision=" + job.decision + " status=" + std::to_string(status));
      if (status >= 200 && status <= 299) return job.done(true);
    }
    job.done(false);
  }
};

// ---------------------------------------------------------------------------------------------

OpenCodeServerBridge::OpenCodeServerBridge(EventHandler onEvent)
    : OpenCodeServerBridge(std::move(onEvent), Options()) {}

OpenCodeServerBridge::OpenCodeServerBridge(EventHandler onEvent, Options options)
    : m_state(std::make_shared<State>()) {
  if (options.homeDirectory.empty()) options.homeDirectory = userHome();
  if (options.userName.empty()) options.userName = userLogin();
  if (!options.scanPorts) {
    options.scanPorts = [](const CancellationToken& token) { return scanListeners(token); };
  }
  if (!options.clock) options.clock = &systemClock();
  m_state->onEvent = std::move(onEvent);
  m_state->options = std::move(options);
}

OpenCodeServerBridge::~OpenCodeServerBridge() {
  stop();
  std::thread thread;
  {
    std::lock_guard lock(m_state->mutex);
    thread = std::move(m_state->thread);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // dropped from one of our own callbacks: the loop holds the state
  } else {
    thread.join();
  }
}

void OpenCodeServerBridge::start() {
  std::thread previous;
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->running) return;
    previous = std::move(m_state->thread);
  }
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) return;
    previous.join();
  }
  std::lock_guard lock(m_state->mutex);
  m_state->running = true;
  m_state->cancellation = std::make_shared<CancellationSource>();
  m_state->thread = std::thread([state = m_state, source = m_state->cancellation] {
    state->run(source);
  });
}

void OpenCodeServerBridge::stop() noexcept {
  std::shared_ptr<CancellationSource> source;
  {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->running) return;
    m_state->running = false;
    source = std::move(m_state->cancellation);
    if (m_state->http) m_state->http->cancel();
  }
  source->cancel();
  m_state->wake.notify_all();
}

void OpenCodeServerBridge::reply(const std::string& sessionID, const std::string& requestID,
                                 const std::string& decision, ReplyCompletion done) {
  // "." or ".." stays a dot segment however it is escaped, and would retarget the POST.
  if (isDotSegment(sessionID) || isDotSegment(requestID)) return done(false);
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->running && !m_state->goodPorts.empty()) {
      m_state->jobs.push_back({sessionID, requestID, decision, std::move(done)});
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
