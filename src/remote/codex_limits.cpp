#include "remote/codex_limits.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "model/child_process.h"
#include "model/file_io.h"
#include "model/json_value.h"
#include "model/line_framer.h"
#include "model/log.h"

namespace zembrol {

namespace {

using SteadyClock = std::chrono::steady_clock;
using fileio::UniqueFd;
// How often a waiting exchange looks at its cancellation.
constexpr std::chrono::milliseconds kCancelCheck{200};

// How long a terminated child gets before its group is killed.
constexpr std::chrono::milliseconds kTerminateGrace{500};

std::string initializeLine() {
  nlohmann::json request = {
      {"id", 0},
      {"method", "initialize"},
      {"params",
       {{"clientInfo", {{"name", "zembrol"}, {"title", "Zembrol"}, {"version", "1"}}},
        {"capabilities", {{"experimentalApi", false}}}}}};
  return request.dump() + "\n";
}

std::string limitsRequestLines() {
  const nlohmann::json initialized = {{"method", "initialized"},
                                      {"params", nlohmann::json::object()}};
  const nlohmann::json read = {{"id", 1}, {"method", "account/rateLimits/read"}};
  return initialized.dump() + "\n" + read.dump() + "\n";
}

// The child's input is a socket, so a child that has gone cannot raise SIGPIPE here. Failed
// or partial writes are ignored: the exchange then ends at the time-out.
void sendLine(int fd, const std::string& bytes) {
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(std::size_t(n));
  }
}

int pollMilliseconds(SteadyClock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
}

// SIGTERM to the child's group, a short grace, then SIGKILL to what is left; reaped in the end.
void terminateAndReap(pid_t pid) {
  ::kill(-pid, SIGTERM);
  const UniqueFd exited(childprocess::openPidFd(pid));
  const auto end = SteadyClock::now() + kTerminateGrace;
  for (;;) {
    const auto left = end - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) break;
    if (exited.get() >= 0) {
      pollfd done{exited.get(), POLLIN, 0};
      const int ready = ::poll(&done, 1, pollMilliseconds(left));
      if (ready < 0 && errno == EINTR) continue;
      break;
    }
    if (childprocess::hasExited(pid)) break;
    ::usleep(10'000);
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<RemoteLimitsPayload::Window> readWindow(const nlohmann::json& limits,
                                                      const char* key) {
  const auto window = limits.find(key);
  if (window == limits.end() || !window->is_object()) return std::nullopt;
  const auto used = window->find("usedPercent");
  const auto minutes = window->find("windowDurationMins");
  if (used == window->end() || !used->is_number()) return std::nullopt;
  if (minutes == window->end() || !minutes->is_number_integer()) return std::nullopt;
  RemoteLimitsPayload::Window result;
  result.windowMinutes = minutes->get<std::int64_t>();
  result.usedPercent = used->get<double>();
  if (const auto resets = window->find("resetsAt");
      resets != window->end() && resets->is_number()) {
    result.resetsAt = remoteDate(resets->get<double>());
  }
  return result;
}

bool isInteger(const nlohmann::json& message, const char* key, std::int64_t value) {
  const auto it = message.find(key);
  return it != message.end() && it->is_number_integer() && it->get<std::int64_t>() == value;
}

}  // namespace

std::optional<RemoteLimitsPayload::Item> codexLimitsItem(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return std::nullopt;
  const auto limits = result->find("rateLimits");
  if (limits == result->end() || !limits->is_object()) return std::nullopt;
  RemoteLimitsPayload::Item item;
  item.provider = "codex";
  item.providerName = "Codex";
  for (const char* key : {"primary", "secondary"}) {
    if (auto window = readWindow(*limits, key)) item.windows.push_back(*window);
  }
  if (item.windows.empty()) return std::nullopt;
  if (const auto plan = limits->find("planType"); plan != limits->end() && plan->is_string()) {
    item.plan = plan->get<std::string>();
  }
  return item;
}

std::optional<RemoteLimitsPayload::Item> fetchCodexLimits(const std::string& executable,
                                                          std::chrono::milliseconds timeout,
                                                          const CancellationToken& cancelled) {
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return std::nullopt;
  UniqueFd inputOurs(input[0]);
  UniqueFd inputChild(input[1]);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd outputOurs(output[0]);
  UniqueFd outputChild(output[1]);

  // A group of its own: the time-out reaches whatever the app-server started too.
  pid_t pid = -1;
  if (childprocess::spawnCodexAppServer(pid, executable, inputChild.get(), outputChild.get()) !=
      0) {
    logInfo("remote", "zembrol.remote codex limits: app-server did not start");
    return std::nullopt;
  }
  inputChild.close();
  outputChild.close();

  const auto deadline = SteadyClock::now() + timeout;
  sendLine(inputOurs.get(), initializeLine());

  std::optional<RemoteLimitsPayload::Item> answer;
  bool initialized = false;
  bool answered = false;
  LineFramer framer(kCodexLimitsMaxLineBytes);
  char chunk[65536];
  while (!answered) {
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
      logInfo("remote", "zembrol.remote codex limits: no answer in time");
      break;
    }
    if (cancelled.isCancelled()) break;
    pollfd readable{outputOurs.get(), POLLIN, 0};
    const int ready =
        ::poll(&readable, 1, pollMilliseconds(std::min<SteadyClock::duration>(left, kCancelCheck)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(outputOurs.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of output, or a read that cannot go on
    framer.append(std::string_view(chunk, std::size_t(n)));
    while (auto event = framer.next()) {
      if (event->kind == LineFramer::Event::Kind::overlong) continue;
      if (!safeToParseJson(event->line)) continue;
      const auto message = nlohmann::json::parse(event->line, nullptr, false);
      if (!message.is_object()) continue;
      if (isInteger(message, "id", 0) && !initialized) {
        initialized = true;
        sendLine(inputOurs.get(), limitsRequestLines());
      } else if (isInteger(message, "id", 1)) {
        answer = codexLimitsItem(message);
        answered = true;
        break;
      }
    }
  }
  inputOurs.close();
  outputOurs.close();
  terminateAndReap(pid);
  return answer;
}

}  // namespace zembrol
