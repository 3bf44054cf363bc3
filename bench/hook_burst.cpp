// A burst of hooks against the whole application while several agents wait for the user.
//
// Starts the Zembrol program in a temporary HOME, parks 16 permission requests, then sends
// 1,000 hook events at once, each from its own helper process, and reports how many got their
// receipt, the time from the first send to the last receipt and the median latency. A second
// round sends 600 events of about 1 MiB each and reports the application's resident memory.
//
// Each hook is a process running the helper's own code (forked rather than exec'd: the helper
// program exits 0 whatever happens, while its function says whether a receipt came back). The
// processes are started first and released together, so process start-up is not measured
// and "at once" means the same instant.
//
// In the test suite's smoke run (bench_smoke.h) the second round sends 16.
//
//   hook_burst [events=1000] [parked=16]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_smoke.h"
#include "hookhelper/hook_helper.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using zembrol::hookhelper::HelperExit;

fs::path g_home;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// One hook: a child process that waits until `go` closes, then runs the helper on
// `payloadFile` and exits with its outcome.
pid_t startHook(const fs::path& payloadFile, const int* go = nullptr) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (go) {
    ::close(go[1]);  // only the parent's end may keep the pipe open
    char ignored;
    while (::read(go[0], &ignored, 1) > 0) {
    }
    ::close(go[0]);
  }
  const int in = ::open(payloadFile.c_str(), O_RDONLY);
  const int out = ::open("/dev/null", O_WRONLY);
  const char* argv[] = {"ZembrolHookHelper", "--provider", "claude", nullptr};
  const HelperExit result = zembrol::hookhelper::runHookHelper(3, argv, in, out);
  ::_exit(static_cast<int>(result));
}

bool gotReceipt(int status) {
  // A receipt is a reply that is not a decision: nothing for the agent to print.
  return WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(HelperExit::replyNotDecision);
}

bool gaveUp(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(HelperExit::notAcknowledged);
}

pid_t startApplication(const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const char* argv[] = {ZEMBROL_APP, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, ZEMBROL_APP, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

template <class Predicate>
bool waitFor(Predicate predicate, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!predicate()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Burst {
  std::size_t receipts = 0;
  std::size_t gaveUp = 0;  // no receipt within the helper's deadline: the agent asks itself
  std::size_t lost = 0;
  double firstSendToLastReceiptMs = 0;
  double medianMs = 0;
  double worstMs = 0;
};

// Starts `count` helpers, lets them all go at the same instant, and waits for every one.
Burst sendAtOnce(const fs::path& payload, std::size_t count) {
  int go[2];
  if (::pipe(go) != 0) return {0, count};
  std::set<pid_t> started;
  for (std::size_t i = 0; i < count; ++i) {
    const pid_t pid = startHook(payload, go);
    if (pid > 0) started.insert(pid);
  }
  ::close(go[0]);
  const Clock::time_point first = Clock::now();
  ::close(go[1]);  // every helper sends now

  Burst burst;
  burst.lost = count - started.size();
  std::vector<double> latencies;
  Clock::time_point last = first;
  while (!started.empty()) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) break;
    if (started.erase(pid) == 0) continue;  // a parked request released early: not ours
    const auto now = Clock::now();
    if (gotReceipt(status)) {
      ++burst.receipts;
      latencies.push_back(ms(now - first));
      last = now;
    } else if (gaveUp(status)) {
      ++burst.gaveUp;
    } else {
      ++burst.lost;
    }
  }
  burst.firstSendToLastReceiptMs = ms(last - first);
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    burst.medianMs = latencies[latencies.size() / 2];
    burst.worstMs = latencies.back();
  }
  return burst;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::size_t parkedCount = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;

  char pattern[] = "/tmp/zembrol-burst-XXXXXX";
  g_home = ::mkdtemp(pattern);
  ::setenv("HOME", g_home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const fs::path socket = g_home / ".local/share/dev.zembrol.Zembrol/run/zembrol.sock";
  const fs::path log = g_home / "app.log";
  // Only the hook path is measured: the machine's own agents (or another run's scripted
  // servers) must not reach the application through its session observers.
  fs::create_directories(g_home / ".config/Zembrol");
  std::ofstream(g_home / ".config/Zembrol/defaults.json")
      << R"({"integrations.observeCodex": false})";

  const pid_t app = startApplication(log);
  if (app < 0 || !waitFor([&] { return fs::exists(socket); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the application did not open its socket\n");
    return 1;
  }

  // Agents waiting for the user.
  std::vector<pid_t> parked;
  for (std::size_t i = 0; i < parkedCount; ++i) {
    const fs::path file = g_home / ("request-" + std::to_string(i) + ".json");
    std::ofstream(file)
        << R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash","tool_use_id":"toolu_)"
        << i << R"(","tool_input":{"command":"ls )" << i << R"("}})";
    parked.push_back(startHook(file));
  }
  if (!waitFor(
          [&] {
            return occurrences(readFile(log), "zembrol.broker request pending") >= parkedCount;
          },
          std::chrono::seconds(60))) {
    std::fprintf(stderr, "the requests were not all parked\n");
  }

  const fs::path event = g_home / "event.json";
  std::ofstream(event)
      << R"({"session_id":"s2","hook_event_name":"PostToolUse","cwd":"/tmp","tool_name":"Bash","tool_input":{"command":"ls -la"}})";
  const Burst burst = sendAtOnce(event, events);
  std::printf(
      "hook burst: %zu events with %zu requests parked: %zu receipts, %zu given up, %zu lost\n",
      events, parkedCount, burst.receipts, burst.gaveUp, burst.lost);
  std::printf("  first send to last receipt %.1f ms, median latency %.1f ms, worst %.1f ms\n",
              burst.firstSendToLastReceiptMs, burst.medianMs, burst.worstMs);

  // Large payloads: the event history is bounded by memory as well as by count.
  const fs::path large = g_home / "large.json";
  std::ofstream(large)
      << R"({"session_id":"s3","hook_event_name":"PostToolUse","tool_name":"Write","tool_input":{"content":")"
      << std::string(1000 * 1024, 'x') << R"("}})";
  const std::size_t largeEvents = zembrol::bench::smokeRun() ? 16 : 600;
  const long before = residentKiB(app);
  std::size_t largeReceipts = 0;
  for (std::size_t round = 0; round < largeEvents / 16; ++round)
    largeReceipts += sendAtOnce(large, 16).receipts;
  largeReceipts += sendAtOnce(large, largeEvents % 16).receipts;
  const long after = residentKiB(app);
  std::printf(
      "%zu events of 1 MiB: %zu receipts; application resident memory %.1f MB before, %.1f MB "
      "after (target < 100 MB)\n",
      largeEvents, largeReceipts, before / 1024.0, after / 1024.0);

  ::kill(app, SIGTERM);
  int status = 0;
  ::waitpid(app, &status, 0);
  for (pid_t pid : parked) ::waitpid(pid, &status, 0);
  fs::remove_all(g_home);
  return burst.lost == 0 && burst.gaveUp == 0 ? 0 : 2;
}
