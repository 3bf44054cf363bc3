// The application on a long-time user's machine, with every stressor at once.
//
// Builds the scenario in a throw-away HOME:
//   - 10,000 old Codex session files (a month old) and 50 live ones that grow every second,
//   - 20,000 read positions carried over in the settings file from earlier runs,
//   - 10,000 Claude Code transcripts, every one touched every second,
//   - an OpenCode server (this program, started again under the name "opencode") listing
//     10,000 permission requests in a busy project,
//   - a permission request whose command is 900 KB of text, parked for the whole run.
// Then, while all of that runs, it sends a SessionStart through the helper's own code every
// 100 ms and reports the receipt latency (median, p99, worst, receipts missing), and samples the
// application's resident memory and CPU share every second. Goals: p99 under 100 ms, RSS under
// 200 MB.
//
//   heavy_user [seconds=60] [warm-up seconds=10]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_smoke.h"
#include "hookhelper/hook_helper.h"
#include "model/base64.h"
#include "support/codex_rollout_lines.h"
#include "support/files_and_processes.h"
#include "support/http_test_server.h"
#include "support/session_trees.h"
#include "support/wait_until.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rollout = zembrol::testing::rollout;
namespace sessiontrees = zembrol::testing::sessiontrees;
namespace support = zembrol::testing;
using support::readFile;
using support::writeFile;
using zembrol::hookhelper::HelperExit;
using json = nlohmann::json;

// The test suite's smoke run (bench_smoke.h) builds a hundredth of the machine.
const std::size_t kScale = zembrol::bench::smokeRun() ? 100 : 1;
const std::size_t kOldRollouts = 10'000 / kScale;
const std::size_t kLiveRollouts = std::max<std::size_t>(50 / kScale, 1);
const std::size_t kCarriedOffsets = 20'000 / kScale;
const std::size_t kTranscripts = 10'000 / kScale;
const std::size_t kOpenCodeRequests = 10'000 / kScale;
constexpr std::size_t kLongCommandBytes = 900 * 1024;
// Past this the run stops, before the machine itself runs short.
constexpr long kGiveUpKiB = 4L * 1024 * 1024;
constexpr char kOpenCodeProject[] = "/tmp/heavy-user-project";

// The bench's end of the OpenCode stand-in's input.
int g_openCodeInput = -1;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- The fake OpenCode server: this program again, named "opencode" --------------------------

int serveOpenCode(const fs::path& portFile) {
  json requests = json::array();
  for (std::size_t i = 0; i < kOpenCodeRequests; ++i) {
    requests.push_back({{"id", "per_heavy_" + std::to_string(i)},
                        {"sessionID", "ses_heavy"},
                        {"permission", "bash"},
                        {"patterns", {"ls " + std::to_string(i)}},
                        {"metadata", {{"command", "ls " + std::to_string(i)}}}});
  }
  const std::string requestList = json{{"data", requests}}.dump();
  zembrol::testing::HttpTestServer server(
      "opencode", [&](const zembrol::testing::HttpRequest& request) {
        using zembrol::testing::HttpResponse;
        const std::string path = request.path();
        if (path == "/api/session") {
          const json session = {{"id", "ses_heavy"},
                                {"location", {{"directory", kOpenCodeProject}}},
                                {"time", {{"created", nowMs()}, {"updated", nowMs()}}}};
          return HttpResponse{200, "application/json", {}, json{{"data", {session}}}.dump()};
        }
        if (path == "/api/session/active") {
          return HttpResponse{200, "application/json", {}, R"({"data":{}})"};
        }
        if (path == "/api/permission/request") {
          return HttpResponse{200, "application/json", {}, requestList};
        }
        if (path == "/permission") return HttpResponse{200, "application/json", {}, "[]"};
        if (path == "/session/status") return HttpResponse{200, "application/json", {}, "{}"};
        return HttpResponse{404, "application/json", {}, "{}"};
      });
  writeFile(portFile, std::to_string(server.port()));
  // Serves until the bench closes our standard input.
  char ignored;
  while (::read(0, &ignored, 1) > 0) {
  }
  return 0;
}

// --- The scenario ----------------------------------------------------------------------------

struct Scenario {
  fs::path home;
  std::vector<fs::path> liveRollouts;
  std::vector<fs::path> transcripts;
};

std::string rolloutText(const std::string& id) {
  return rollout::sessionMeta(id, "/tmp/heavy-user") + "\n" +
         rollout::message("user", "Tidy the build scripts") + "\n" +
         rollout::event("task_started") + "\n" + rollout::reasoning("Looking at the tree") + "\n";
}

void buildScenario(Scenario& s) {
  const zembrol::Date now = std::chrono::system_clock::now();
  const fs::path sessions = s.home / ".codex/sessions";
  const auto old = sessiontrees::writeRollouts(
      sessions, kOldRollouts, now - std::chrono::hours(24 * 40), rolloutText("old"));
  s.liveRollouts = sessiontrees::writeRollouts(sessions, kLiveRollouts, now, rolloutText("live"),
                                               kLiveRollouts, kOldRollouts);
  // Positions an earlier version kept in the settings file: the old files' and those of files
  // long gone.
  auto offsets = sessiontrees::carriedOffsets(sessions, kCarriedOffsets - old.size());
  for (const fs::path& file : old) offsets.emplace(file.string(), 1234);
  const std::string offsetText = json(offsets).dump();
  const json defaults = {{"codexRolloutOffsets",
                          {{"type", "data"},
                           {"base64", zembrol::base64::encode(std::vector<std::uint8_t>(
                                          offsetText.begin(), offsetText.end()))}}}};
  writeFile(s.home / ".config/Zembrol/defaults.json", defaults.dump());

  s.transcripts = sessiontrees::writeTranscripts(
      s.home / ".claude/projects", kTranscripts, now,
      R"({"type":"user","message":{"role":"user","content":"hello"}})"
      "\n");
}

// --- Processes -------------------------------------------------------------------------------

pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const fs::path& log, int stdinFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One hook through the helper's own code in a child process; its exit status is the outcome.
pid_t startHook(const fs::path& payloadFile) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The stand-in serves until the bench's end of its input closes: a hook must not hold it.
  if (g_openCodeInput >= 0) ::close(g_openCodeInput);
  const int in = ::open(payloadFile.c_str(), O_RDONLY);
  const int out = ::open("/dev/null", O_WRONLY);
  const char* argv[] = {"ZembrolHookHelper", "--provider", "claude", nullptr};
  ::_exit(static_cast<int>(zembrol::hookhelper::runHookHelper(3, argv, in, out)));
}

// The child's exit status, or nothing when it has not ended within `limit` (it is then killed:
// on a stalled machine a hook may wait for ever).
std::optional<int> waitChild(pid_t child, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return std::nullopt;
}

// SIGTERM, then SIGKILL when the process has not ended within `limit`.
void stop(pid_t pid, std::chrono::seconds limit) {
  ::kill(pid, SIGTERM);
  waitChild(pid, limit);
}

struct Usage {
  long residentKiB = -1;
  long long cpuTicks = 0;  // the process's and its waited-for children's
};

Usage usageOf(pid_t pid) {
  Usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      usage.residentKiB = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  if (end != std::string::npos) {
    std::istringstream fields(stat.substr(end + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    // After the name: state is field 3, utime..cstime are fields 14..17.
    if (values.size() > 14) {
      for (int i = 11; i <= 14; ++i) usage.cpuTicks += std::stoll(values[i]);
    }
  }
  return usage;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve-opencode") return serveOpenCode(argv[2]);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int warmUp = argc > 2 ? std::atoi(argv[2]) : 10;
  ::signal(SIGPIPE, SIG_IGN);

  char pattern[] = "/tmp/zembrol-heavy-XXXXXX";
  Scenario s;
  s.home = ::mkdtemp(pattern);
  ::setenv("HOME", s.home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("OPENCODE_SERVER_PASSWORD");
  if (!std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const fs::path socket = s.home / ".local/share/dev.zembrol.Zembrol/run/zembrol.sock";
  const fs::path log = s.home / "app.log";

  std::printf("building the scenario in %s ...\n", s.home.c_str());
  std::fflush(stdout);
  buildScenario(s);

  // The OpenCode server, under the name the application looks for.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::create_directories(s.home / "bin");
  fs::create_symlink(self, s.home / "bin/opencode");
  int openCodeInput[2];
  if (::pipe2(openCodeInput, O_CLOEXEC) != 0) return 1;
  g_openCodeInput = openCodeInput[1];
  const fs::path portFile = s.home / "opencode.port";
  const pid_t openCode =
      spawn((s.home / "bin/opencode").string(), {"opencode", "--serve-opencode", portFile.string()},
            s.home / "opencode.log", openCodeInput[0]);
  ::close(openCodeInput[0]);
  if (openCode < 0 || !support::waitUntil([&] { return fs::exists(portFile); }, 10s)) {
    std::fprintf(stderr, "the OpenCode stand-in did not start\n");
    return 1;
  }

  const pid_t app = spawn(ZEMBROL_APP, {ZEMBROL_APP}, log);
  if (app < 0 || !support::waitUntil([&] { return fs::exists(socket); }, 60s)) {
    std::fprintf(stderr, "the application did not open its socket\n");
    return 1;
  }

  // The stressors: live rollouts grow, transcripts are touched, every second.
  std::atomic<bool> running{true};
  std::thread stressor([&] {
    std::size_t turn = 0;
    while (running) {
      const auto start = Clock::now();
      for (const fs::path& file : s.liveRollouts) {
        std::ofstream(file, std::ios::app)
            << rollout::reasoning("step " + std::to_string(turn)) << "\n";
      }
      for (const fs::path& file : s.transcripts) ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
      ++turn;
      std::this_thread::sleep_until(start + 1s);
    }
  });

  // The long command waits for the user for the whole run.
  const fs::path longRequest = s.home / "long-request.json";
  writeFile(longRequest,
            json{{"hook_event_name", "PermissionRequest"},
                 {"session_id", "heavy-long"},
                 {"cwd", "/tmp/heavy-user"},
                 {"tool_name", "Bash"},
                 {"tool_use_id", "toolu_heavy_long"},
                 {"tool_input", {{"command", "echo " + std::string(kLongCommandBytes, 'a')}}}}
                .dump());
  const pid_t parked = startHook(longRequest);

  std::printf("warming up for %d s ...\n", warmUp);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(warmUp));

  const fs::path sessionStart = s.home / "session-start.json";
  writeFile(
      sessionStart,
      R"({"hook_event_name":"SessionStart","session_id":"heavy-probe","cwd":"/tmp/heavy-user","source":"startup"})");

  std::vector<double> latencies;
  std::size_t missing = 0;
  long maxResidentKiB = 0;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const Usage before = usageOf(app);
  const auto start = Clock::now();
  auto nextSample = start;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    const auto sent = Clock::now();
    const auto status = waitChild(startHook(sessionStart), 10s);
    const auto answered = Clock::now();
    // A receipt is a reply that is not a decision: nothing for the agent to print.
    if (status && WIFEXITED(*status) &&
        WEXITSTATUS(*status) == static_cast<int>(HelperExit::replyNotDecision)) {
      latencies.push_back(ms(answered - sent));
    } else {
      ++missing;
    }
    if (answered >= nextSample) {
      maxResidentKiB = std::max(maxResidentKiB, usageOf(app).residentKiB);
      nextSample += 1s;
      if (maxResidentKiB > kGiveUpKiB) {
        std::printf("the application passed 4 GB: stopping early\n");
        break;
      }
    }
    std::this_thread::sleep_until(sent + 100ms);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const Usage after = usageOf(app);
  maxResidentKiB = std::max(maxResidentKiB, after.residentKiB);

  running = false;
  stressor.join();
  std::printf("\nSessionStart receipts while every stressor runs (%zu sent over %.0f s):\n",
              latencies.size() + missing, elapsed);
  std::printf("  median %.1f ms, p99 %.1f ms, worst %.1f ms, missing %zu   (goal: p99 < 100 ms)\n",
              percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
              missing);
  std::printf("application: RSS at most %.1f MB (goal < 200 MB), CPU %.1f %% of one core\n",
              static_cast<double>(maxResidentKiB) / 1024.0,
              100.0 * static_cast<double>(after.cpuTicks - before.cpuTicks) /
                  static_cast<double>(hz) / elapsed);
  const std::string appLog = readFile(log);
  std::printf("the long request %s pending\n",
              appLog.find("request pending id=") != std::string::npos ? "became" : "never became");

  stop(app, 10s);
  stop(parked, 10s);
  ::close(openCodeInput[1]);
  stop(openCode, 10s);
  if (!std::getenv("ZEMBROL_KEEP_HOME")) fs::remove_all(s.home);
  return latencies.empty() ? 1 : 0;
}
