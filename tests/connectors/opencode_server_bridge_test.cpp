#include "connectors/opencode_server_bridge.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <mutex>
#include <set>

#include "support/child_process.h"
#include "support/files_and_processes.h"
#include "support/http_test_server.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace zembrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::jsonText;
using Bridge = OpenCodeServerBridge;
using Session = OpenCodeActivityMonitor::Session;

// Creates the process's one QCoreApplication at the first call; later calls find the static object
// already there. The argument count and array are static as well, because Qt refers to them for as
// long as the application object lives.
void ensureQtCore() {
  static int argc = 1;
  static char name[] = "connectors-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

uid_t me() { return ::getuid(); }

using tcplisteners::Listener;

// A listening socket of `pid`, owned by `uid` by every number.
Listener listenerOf(const std::string& command, ProcessID pid, uid_t uid,
                    const std::string& address, int port) {
  // Both owner numbers are `uid`, and the descriptor is 3 for all. The inode comes from the pid,
  // so pid 10 gets 1010. A bracketed address marks the socket as IPv6, while "*" counts as IPv4.
  return {pid,     command, uid, uid, 3, 1000u + std::uint64_t(pid), address.starts_with("["),
          address, port};
}

std::int64_t ms(Date date) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

// Turns "%2F" back into "/" and leaves a plus sign alone, so a space has to arrive as "%20" to be
// read as one. A percent sign with fewer than two characters after it is copied as it stands; one
// followed by no hex digit makes std::stoi throw.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The decoded value of query parameter `name` (as written, already encoded) of a target.
std::optional<std::string> queryValue(const std::string& target, const std::string& name) {
  const auto question = target.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string query = target.substr(question + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    // For the last pair find() gives npos, which is capped at the length of the query. The next
    // start is then one past the length, and that ends the loop.
    const auto end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    // The equals sign is part of the match, so "directory" does not match a longer name that
    // begins with it. The name is compared undecoded, which is why callers ask for
    // "location%5Bdirectory%5D".
    if (pair.starts_with(name + "=")) return percentDecode(pair.substr(name.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Discovery, credentials and the process scan

TEST(OpenCodeServerBridgeTest, FindsTheUsersLoopbackListeners) {
  const uid_t user = 1000;
  // Both numbers must be the user's for a listener to count. This one has no certain process
  // owner, and the next has a socket that belongs to root.
  Listener betweenIdentities = listenerOf("opencode", 23, user, "127.0.0.1", 4108);
  betweenIdentities.processUid = std::nullopt;
  Listener othersSocket = listenerOf("opencode", 24, user, "127.0.0.1", 4109);
  othersSocket.socketUid = 0;
  // The pid is that of the first listener that belongs to the user and has an accepted name, even
  // if its port is no use: in the third case the address is not a loopback one, so there are no
  // ports, yet the pid is 13. A port found twice is given once.
  struct Case {
    std::vector<Listener> listeners;
    std::vector<int> ports;
    std::optional<ProcessID> pid;
  };
  const Case cases[] = {
      {{listenerOf("opencode", 10, user, "127.0.0.1", 4096),
        listenerOf("opencode", 10, user, "[::1]", 4096)},
       {4096},
       10},
      {{listenerOf("opencode-cli", 11, user, "*", 4097)}, {4097}, 11},
      {{listenerOf("opencode", 13, user, "192.168.1.5", 4099)}, {}, 13},
      {{listenerOf("opencode-server", 14, user, "127.0.0.1", 4100),
        listenerOf("opencode", 15, 1001, "127.0.0.1", 4101),
        listenerOf("opencode", 16, user, "127.0.0.1", 4102)},
       {4102},
       16},
      {{listenerOf("opencode", 18, user, "127.0.0.1", 0),
        listenerOf("opencode", 19, user, "*", 4104), listenerOf("opencode", 20, user, "*", 4104)},
       {4104},
       18},
      // A name with spaces and a user's name in it is only a name; the owner is a number.
      {{listenerOf("opencode 1 root", 21, user, "127.0.0.1", 4105),
        listenerOf("opencode", 22, 65534, "127.0.0.1", 4106)},
       {},
       std::nullopt},
      {{betweenIdentities, othersSocket}, {}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bridge::parseListeningPorts(c.listeners, user), c.ports) << c.listeners.size();
    EXPECT_EQ(Bridge::parseListenerPID(c.listeners, user), c.pid) << c.listeners.size();
  }
  // An IPv6 socket alone is reached at [::1]: 127.0.0.1 may be anyone's.
  const std::vector<Listener> both = {listenerOf("opencode", 30, user, "[::1]", 4200),
                                      listenerOf("opencode", 30, user, "*", 4201),
                                      listenerOf("opencode", 31, user, "127.0.0.1", 4201),
                                      listenerOf("opencode", 32, 65534, "127.0.0.1", 4200)};
  EXPECT_EQ(Bridge::serverHost(both, user, 4200), "[::1]");
  EXPECT_EQ(Bridge::serverHost(both, user, 4201), "127.0.0.1");
}

// The listeners of `pid` among `listeners`.
std::vector<Listener> listenersOf(const std::vector<Listener>& listeners, pid_t pid) {
  std::vector<Listener> own;
  for (const Listener& listener : listeners) {
    if (listener.pid == pid) own.push_back(listener);
  }
  return own;
}

TEST(OpenCodeServerBridgeTest, ScansTheListeningSocketsOfARealOpenCodeProcess) {
  testing::TempDir dir;
  const fs::path program = dir.path() / "opencode";
  // Linux names a process after the file it was started as, so Python run through this link shows
  // up as "opencode".
  fs::create_symlink("/usr/bin/python3", program);
  const fs::path portsFile = dir.path() / "ports";
  // Binding to port 0 lets the system choose free ports, so the script has to report them. It
  // writes the file before it prints "ready", and the test reads it only after seeing that word.
  // The order in `held` is the order in which the test expects the sockets. The `idle` socket is
  // bound but does not listen, so it must not be found.
  const std::string script = R"(
import socket, sys, time
def listen(family, host):
    s = socket.socket(family)
    s.bind((host, 0))
    s.listen()
    return s
held = [listen(socket.AF_INET, '127.0.0.1'), listen(socket.AF_INET6, '::1'),
        listen(socket.AF_INET, '0.0.0.0'), listen(socket.AF_INET, '127.0.0.2')]
idle = socket.socket()
idle.bind(('127.0.0.1', 0))
open(sys.argv[1], 'w').write(' '.join(str(s.getsockname()[1]) for s in held))
sys.stderr.write('ready\n')
sys.stderr.flush()
time.sleep(300)
)";
  testing::ChildProcess child(program.string(), {"-c", script, portsFile.string()});
  ASSERT_TRUE(child.waitForError("ready", 20s));
  std::istringstream written(testing::readFile(portsFile));
  int loopback = 0, loopback6 = 0, any = 0, other = 0;
  ASSERT_TRUE(written >> loopback >> loopback6 >> any >> other);

  const auto scanned = Bridge::scanListeners(CancellationToken());
  // Other OpenCode servers of this user may run beside the test: only the child's count.
  const auto own = listenersOf(scanned, child.pid());
  EXPECT_EQ(Bridge::parseListeningPorts(own, me()), (std::vector<int>{loopback, loopback6, any}));
  EXPECT_EQ(Bridge::parseListenerPID(own, me()), child.pid());
  ASSERT_EQ(own.size(), 4u);
  const std::vector<std::pair<std::string, int>> expected = {
      {"127.0.0.1", loopback}, {"[::1]", loopback6}, {"*", any}, {"127.0.0.2", other}};
  for (std::size_t i = 0; i < own.size(); ++i) {
    EXPECT_EQ(own[i].command, "opencode");
    EXPECT_EQ(own[i].address, expected[i].first);
    EXPECT_EQ(own[i].port, expected[i].second);
    EXPECT_EQ(own[i].ipv6, i == 1);
    EXPECT_TRUE(own[i].isOwnedBy(me()));
    EXPECT_NE(own[i].inode, 0u);
  }
  child.kill(SIGKILL);
  child.wait(10s);
}

// /proc as a made-up tree: each process's name, status, descriptors and TCP tables.
struct FakeProc {
  testing::TempDir dir;
  // The kernel's tables start with a heading line. The tcp6 table written below consists of
  // nothing else, so a reader has to skip the heading and cope with an empty table.
  static constexpr const char* kTableHeader =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n";

  // A process with the given "Uid:" fields, descriptors (fd -> link text) and tcp lines.
  void add(int pid, const std::string& name, const std::string& uids,
           const std::vector<std::pair<int, std::string>>& fds, const std::string& tcpLines) {
    // The "Uid:" line carries four numbers: the real, effective, saved and file system user. When
    // they differ, as for process 300 in the test below, the process has no single owner.
    const fs::path process = dir.path() / std::to_string(pid);
    testing::writeFile(process / "comm", name + "\n");
    testing::writeFile(process / "status",
                       "Name:\t" + name + "\nUmask:\t0022\nUid:\t" + uids + "\nGid:\t0\t0\t0\t0\n");
    fs::create_directories(process / "fd");
    // The links dangle on purpose: "socket:[777]" is text to be read, not a file to open. The
    // number in it is the inode that ties the descriptor to its line in the TCP table.
    for (const auto& [fd, target] : fds)
      fs::create_symlink(target, process / "fd" / std::to_string(fd));
    testing::writeFile(process / "net/tcp", kTableHeader + tcpLines);
    testing::writeFile(process / "net/tcp6", kTableHeader);
  }
  // One line of a tcp table: 127.0.0.1:`port`, in `state`, owned by `uid`.
  static std::string line(int port, const char* state, uid_t uid, std::uint64_t inode) {
    char local[32];
    // The kernel prints the address as one hexadecimal number, with the bytes reversed on a
    // little-endian machine, and the port as plain hexadecimal: 8080 becomes 1F90.
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    return "   0: " + std::string(local) + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 " +
           std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
  }
};

TEST(OpenCodeServerBridgeTest, TheOwnerOfAListenerIsANumberNeverItsProcessName) {
  const uid_t user = 1000;
  FakeProc proc;
  // Printed as lsof prints it, this name put "root" in the user's column.
  proc.add(100, "opencode 1 root", "65534\t65534\t65534\t65534",
           {{3, "socket:[777]"}, {4, "/dev/null"}}, FakeProc::line(8080, "0A", 65534, 777));
  // State 0A is a listening socket and 01 an established connection, so port 8081 is found and
  // 8082 is not, although one process holds both.
  proc.add(200, "opencode", "1000\t1000\t1000\t1000", {{5, "socket:[888]"}, {6, "socket:[999]"}},
           FakeProc::line(8081, "0A", user, 888) + FakeProc::line(8082, "01", user, 999));
  // Between identities: its socket is the user's, the process is nobody's for sure.
  proc.add(300, "opencode", "1000\t0\t1000\t1000", {{3, "socket:[555]"}},
           FakeProc::line(8083, "0A", user, 555));
  // Its name claims the user; its socket says root made it.
  proc.add(400, "opencode", "1000\t1000\t1000\t1000", {{3, "socket:[444]"}},
           FakeProc::line(8084, "0A", 0, 444));
  // The real /proc has entries that are not process numbers, and the scan has to pass over them.
  fs::create_directories(proc.dir.path() / "self");

  // The search also returns a process whose name merely begins with the wanted one, and it reports
  // owners without judging them. Choosing by name and owner is left to the parse functions below.
  const auto found = tcplisteners::find("opencode", CancellationToken(), proc.dir.path().string());
  const std::vector<Listener> expected = {
      {100, "opencode 1 root", 65534, 65534, 3, 777, false, "127.0.0.1", 8080},
      {200, "opencode", user, user, 5, 888, false, "127.0.0.1", 8081},
      {300, "opencode", std::nullopt, user, 3, 555, false, "127.0.0.1", 8083},
      {400, "opencode", user, 0, 3, 444, false, "127.0.0.1", 8084},
  };
  EXPECT_EQ(found, expected);
  // Only process 200 and its socket both belong to user 1000. Process 100 is another user's, 300
  // has no certain owner, and the socket of 400 is root's.
  EXPECT_EQ(Bridge::parseListeningPorts(found, user), (std::vector<int>{8081}));
  EXPECT_EQ(Bridge::parseListenerPID(found, user), 200);
  // Asked on behalf of root, nothing qualifies: the socket of 400 is root's, but its process is
  // not, and an effective uid of 0 does not make 300 root's process.
  EXPECT_EQ(Bridge::parseListeningPorts(found, 0), (std::vector<int>{}));
}

// Run as root, a process of another user whose name reads like one of root's in lsof's columns
// is not root's: the bridge never polls it, so it is never sent root's OpenCode password.
TEST(OpenCodeServerBridgeTest, AnotherUsersProcessNamedLikeOursIsNeverPolled) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  ensureQtCore();
  testing::TempDir dir;
  // /proc/<pid>/comm keeps the first 15 bytes of the program's name: all of these.
  const fs::path impostor = dir.path() / "opencode 1 root";
  const fs::path ours = dir.path() / "opencode";
  fs::create_symlink("/usr/bin/python3", impostor);
  fs::create_symlink("/usr/bin/python3", ours);
  // With an extra argument the script gives up root. It changes the group first, because after
  // setuid it would no longer have the right to do so.
  const std::string script = R"(
import os, socket, sys, time
if len(sys.argv) > 1:
    os.setgid(65534)
    os.setuid(65534)
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen()
sys.stderr.write('ready\n')
sys.stderr.flush()
time.sleep(300)
)";
  testing::ChildProcess other(impostor.string(), {"-c", script, "as-nobody"});
  testing::ChildProcess own(ours.string(), {"-c", script});
  ASSERT_TRUE(other.waitForError("ready", 20s));
  ASSERT_TRUE(own.waitForError("ready", 20s));
  const auto scanned = Bridge::scanListeners(CancellationToken());
  const auto others = listenersOf(scanned, other.pid());
  const auto owns = listenersOf(scanned, own.pid());
  ASSERT_EQ(others.size(), 1u);
  ASSERT_EQ(owns.size(), 1u);
  EXPECT_EQ(others[0].command, "opencode 1 root");
  EXPECT_EQ(others[0].processUid, 65534u);
  EXPECT_EQ(others[0].socketUid, 65534u);

  testing::TempDir home;
  // There has to be a password for the bridge to find, or polling the wrong process would give
  // nothing away and the test would mean little.
  testing::writeFile(home.path() / ".config/opencode/service.json", R"({"password": "secret"})");
  std::mutex mutex;
  std::set<int> polled;
  Bridge::Options options;
  options.homeDirectory = home.path().string();
  options.period = 1ms;
  options.onPass = [&](int port, int) {
    std::lock_guard lock(mutex);
    polled.insert(port);
  };
  {
    // No scanner is set in the options, so this bridge searches the machine's real sockets.
    // Leaving the block destroys it, after which `polled` can be read without the lock.
    Bridge bridge([](const OpenCodeBridge::Event&) {}, options);
    bridge.start();
    // Both processes were listening before the bridge started, so a poll of our own port shows
    // that the search has run and had the chance to find the other one.
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          std::lock_guard lock(mutex);
          return polled.contains(owns[0].port);
        },
        20s));
  }
  EXPECT_FALSE(polled.contains(others[0].port));
  other.kill(SIGKILL);
  own.kill(SIGKILL);
  other.wait(10s);
  own.wait(10s);
}

// A file that holds a JSON object decides alone: if its password is missing or not text there is
// no password, even when the environment variable is set. The variable counts only if the file is
// missing, cannot be parsed or is not an object.
TEST(OpenCodeServerBridgeTest, LooksUpThePasswordAfreshEachTime) {
  testing::TempDir home;
  const fs::path file = home.path() / ".config/opencode/service.json";
  struct Case {
    std::optional<std::string> fileText;
    std::optional<std::string> variable;
    std::optional<std::string> password;
  };
  // The last two cases differ only in the length of the padding. With the 29 characters around it
  // the first file has 65565 bytes and the second 65535, one on either side of the 65536 that are
  // allowed.
  const Case cases[] = {
      {R"({"password": "pw"})", "env", "pw"},
      {R"({"password": 7})", "env", std::nullopt},
      {R"({})", "env", std::nullopt},
      {std::nullopt, "env", "env"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, std::nullopt},
      {R"(["pw"])", "env", "env"},
      {"{not json", "env", "env"},
      // Longer than a settings file can be: not read whole, so not an object.
      {R"({"password": "pw", "pad": ")" + std::string(64 * 1024, 'x') + "\"}", "env", "env"},
      {R"({"password": "pw", "pad": ")" + std::string(64 * 1024 - 30, 'x') + "\"}", "env", "pw"},
  };
  for (const Case& c : cases) {
    // The file of the case before must go first, or a case without a file would read it. Removing
    // a file that does not exist is no error.
    fs::remove(file);
    if (c.fileText) testing::writeFile(file, *c.fileText);
    testing::ScopedEnvironmentVariable variable("OPENCODE_SERVER_PASSWORD", c.variable);
    EXPECT_EQ(Bridge::serverPassword(home.path().string()), c.password)
        << c.fileText.value_or("(no file)");
  }
}

TEST(OpenCodeServerBridgeTest, SeesARunningProcessWhoseNameHoldsOpenCode) {
  testing::TempDir dir;
  // Something of another user's session may be called OpenCode too: then only "true" is ours.
  const bool othersRunning = Bridge::isOpenCodeProcessRunning();
  // The name has OpenCode in the middle, so a comparison with the whole name or with its beginning
  // would miss this process.
  const fs::path program = dir.path() / "x-OpenCode";
  fs::copy_file("/bin/sleep", program);
  testing::ChildProcess child(program.string(), {"300"});
  // The new name shows only once the child has started the program, which may be a moment after
  // its creation, hence the wait.
  EXPECT_TRUE(testing::waitUntil([] { return Bridge::isOpenCodeProcessRunning(); }));
  child.kill(SIGKILL);
  child.wait(10s);
  if (!othersRunning) {
    EXPECT_TRUE(testing::waitUntil([] { return !Bridge::isOpenCodeProcessRunning(); }));
  }
}

// A session needs a text id and a numeric busy time to be reported. It works while its idle time,
// if any, is earlier than the busy time and the busy time is less than 1'500'000 ms old, which is
// 25 minutes.
TEST(OpenCodeServerBridgeTest, ReadsSessionsWithABusyTime) {
  testing::ManualClock clock;
  const std::int64_t now = ms(clock.now());
  JSONValue::Array data;
  const auto session = [&](std::string id, JSONValue time) {
    return JSONValue(JSONValue::Object{{"id", std::move(id)}, {"time", std::move(time)}});
  };
  const auto times = [](std::optional<double> busy, std::optional<double> idle) {
    JSONValue::Object time;
    if (busy) time["busy"] = *busy;
    if (idle) time["idle"] = *idle;
    return JSONValue(time);
  };
  // JSON numbers are doubles here. Present-day milliseconds since the epoch are far below 2^53, so
  // the conversion and the sums below stay exact.
  const double n = static_cast<double>(now);
  data.push_back(session("fresh", times(n - 60'000, std::nullopt)));
  // Exactly at the window's end the session has stopped working; one millisecond less, in the next
  // line, and it still works.
  data.push_back(session("window-edge", times(n - 1'500'000, std::nullopt)));
  data.push_back(session("just-inside", times(n - 1'499'999, std::nullopt)));
  data.push_back(session("idle-equal", times(n - 1000, n - 1000)));
  data.push_back(session("idle-before", times(n - 1000, n - 5000)));
  data.push_back(session("idle-after", times(n - 1000, n)));
  data.push_back(session("no-busy", times(std::nullopt, n)));
  data.push_back(session("text-busy", JSONValue(JSONValue::Object{{"busy", "1"}})));
  // No 64-bit integer can hold this time, so the session is left out instead of being given a
  // wrong start.
  data.push_back(session("huge", times(1e300, std::nullopt)));
  data.push_back(JSONValue(JSONValue::Object{{"time", times(n, std::nullopt)}}));
  data.push_back("not an object");
  while (data.size() < 30) data.push_back(session("filler", times(n, std::nullopt)));
  // The limit of 30 counts the elements of the list, not the sessions that can be used. Eleven
  // elements and 19 fillers make 30; five of them are dropped as unusable, and still this one is
  // not read in their place.
  data.push_back(session("thirty-first", times(n, std::nullopt)));

  const auto sessions = Bridge::parseSessions(JSONValue(data), clock.now());
  const std::vector<Session> head(sessions.begin(), sessions.begin() + 5);
  const std::vector<Session> expected = {
      {"fresh", true, now - 60'000},          {"window-edge", false, now - 1'500'000},
      {"just-inside", true, now - 1'499'999}, {"idle-equal", false, now - 1000},
      {"idle-before", true, now - 1000},
  };
  EXPECT_EQ(head, expected);
  EXPECT_EQ(sessions[5], (Session{"idle-after", false, now - 1000}));
  EXPECT_EQ(sessions.size(), 6u + 19u);  // the fillers up to the 30th element
  EXPECT_EQ(sessions.back().id, "filler");
  EXPECT_TRUE(Bridge::parseSessions(jsonText(R"({"data": []})"), clock.now()).empty());
  // The folder a session works in, under "location" or, from older servers, at the top.
  const auto located = Bridge::parseSessions(
      jsonText(R"([{"id": "l", "location": {"directory": "/src/l"}, "time": {"busy": 1}},
                   {"id": "d", "directory": "/src/d", "time": {"busy": 1}}])"),
      clock.now());
  ASSERT_EQ(located.size(), 2u);
  EXPECT_EQ(located[0].directory, "/src/l");
  EXPECT_EQ(located[1].directory, "/src/d");
}

TEST(OpenCodeServerBridgeTest, EncodesIdsAsOneSegmentAndDirectoriesAsAQueryValue) {
  // An unescaped slash would split the id into several path segments, and the reply would go to
  // another route. Dots stay as they are, so an id of "." or ".." has to be refused elsewhere.
  EXPECT_EQ(Bridge::encodePathSegment("per/../x"), "per%2F..%2Fx");
  EXPECT_EQ(Bridge::encodePathSegment("a?b#c%d e"), "a%3Fb%23c%25d%20e");
  // These characters may stand in a path segment as they are.
  EXPECT_EQ(Bridge::encodePathSegment("per_1-A.b~!$&'()*+,:=@"), "per_1-A.b~!$&'()*+,:=@");
  // A query value needs other escapes than a path: "&", "+", "#" and "=" would change how the
  // query is read, while "/", "?" and ";" may stay. The é becomes its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(Bridge::encodeQueryValue("/home/a b/&+#=é?;"), "/home/a%20b/%26%2B%23%3D%C3%A9?;");
}

// ---------------------------------------------------------------------------------------------
// Polling and replies against a server on 127.0.0.1

// OpenCode's server as far as the bridge reads it.
class FakeOpenCodeServer {
 public:
  FakeOpenCodeServer()
      : m_http("fake opencode", [this](const HttpRequest& request) { return answer(request); }) {}
  // Requests may still wait in answer() for a held path or a held reply. Both are let go here,
  // before the members are destroyed, because m_http is the first of them to go and its threads
  // must be able to finish.
  ~FakeOpenCodeServer() {
    std::lock_guard lock(m_mutex);
    m_held.clear();
    m_holdReplies = false;
    m_released.notify_all();
  }

  int port() const { return m_http.port(); }
  std::vector<HttpRequest> requests() const { return m_http.requests(); }
  std::vector<HttpRequest> requestsTo(const std::string& path) const {
    std::vector<HttpRequest> found;
    for (const HttpRequest& request : m_http.requests()) {
      if (request.path() == path) found.push_back(request);
    }
    return found;
  }

  void setSessions(JSONValue::Array sessions) {
    std::lock_guard lock(m_mutex);
    m_sessions = std::move(sessions);
  }
  void setApiRequests(const std::string& directory, JSONValue::Array requests) {
    std::lock_guard lock(m_mutex);
    m_apiRequests[directory] = std::move(requests);
  }
  void setListed(const std::string& directory, JSONValue::Array requests) {
    std::lock_guard lock(m_mutex);
    m_listed[directory] = std::move(requests);
  }
  void setStatus(const std::string& directory, JSONValue statuses) {
    std::lock_guard lock(m_mutex);
    m_status[directory] = std::move(statuses);
  }
  void setActive(JSONValue active) {
    std::lock_guard lock(m_mutex);
    m_active = std::move(active);
  }
  void setDown(bool down) {
    std::lock_guard lock(m_mutex);
    m_down = down;
  }
  void setReplyStatus(int status) {
    std::lock_guard lock(m_mutex);
    m_replyStatus = status;
  }
  // Replies wait until released.
  void holdReplies() {
    std::lock_guard lock(m_mutex);
    m_holdReplies = true;
  }
  void releaseReplies() {
    std::lock_guard lock(m_mutex);
    m_holdReplies = false;
    m_released.notify_all();
  }
  void setNotFound(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_notFound.insert(path);
  }
  void setFailing(const std::string& path, bool failing = true) {
    std::lock_guard lock(m_mutex);
    if (failing) {
      m_failing.insert(path);
    } else {
      m_failing.erase(path);
    }
  }
  // Answers at `path` come as `delivery` with `body`, whatever is stored.
  void setDelivery(const std::string& path, HttpResponse::Delivery delivery, std::string body) {
    std::lock_guard lock(m_mutex);
    m_deliveries[path] = {delivery, std::move(body)};
  }
  // Answers at `path` come from what is stored again.
  void clearDelivery(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_deliveries.erase(path);
  }
  // Requests to `path` wait until released.
  void holdPath(const std::string& path, bool held) {
    // Every waiter tests its own condition again, so it does no harm to wake them when a path has
    // just been held. When it is released, the wake-up is what lets the waiting requests go on.
    std::lock_guard lock(m_mutex);
    if (held) {
      m_held.insert(path);
    } else {
      m_held.erase(path);
    }
    m_released.notify_all();
  }
  // Until a request waits at a held path.
  bool waitUntilHeld() {
    // The same condition variable serves both directions: answer() also notifies it when a request
    // starts to wait. The count covers all held paths together. After 20 seconds the result is
    // false.
    std::unique_lock lock(m_mutex);
    return m_released.wait_for(lock, 20s, [&] { return m_waitingHeld > 0; });
  }
  // Called before each answer, with its path (a test's clock moves as a slow server's would).
  void setBeforeAnswer(std::function<void(const std::string&)> hook) {
    // The hook runs while m_mutex is held, so it must not call a setter of this server, which
    // would wait for the same mutex.
    std::lock_guard lock(m_mutex);
    m_beforeAnswer = std::move(hook);
  }
  std::uint64_t bytesSent() const { return m_http.bytesSent(); }

 private:
  // Runs on the HTTP server's threads, with the lock held except while it waits, so a held path
  // does not block the others. The order of the tests is their rank: the hook, then a held path, a
  // fixed delivery, a server that is down, a path not found, a failing path, and last the stored
  // data. A fixed delivery thus beats setDown().
  HttpResponse answer(const HttpRequest& request) {
    std::unique_lock lock(m_mutex);
    const std::string path = request.path();
    if (m_beforeAnswer) m_beforeAnswer(path);
    if (m_held.contains(path)) {
      ++m_waitingHeld;
      m_released.notify_all();
      // Everything below is read after this wait, so a test can hold a request, change the stored
      // data and have that same request answered with the new data.
      m_released.wait(lock, [&] { return !m_held.contains(path); });
      --m_waitingHeld;
    }
    if (const auto it = m_deliveries.find(path); it != m_deliveries.end()) {
      HttpResponse response;
      response.delivery = it->second.first;
      response.body = it->second.second;
      return response;
    }
    if (m_down) return {503, "application/json", {}, "{}"};
    if (m_notFound.contains(path)) return {404, "application/json", {}, "{}"};
    if (m_failing.contains(path)) return {500, "application/json", {}, "{}"};
    // A POST to any path counts as a reply, whatever session or request it names. Refusing bad ids
    // is the bridge's task, and the tests look at the recorded targets.
    if (request.method == "POST") {
      m_released.wait(lock, [&] { return !m_holdReplies; });
      return {m_replyStatus, "application/json", {}, m_replyStatus == 200 ? "true" : ""};
    }
    if (path == "/api/session") {
      return {
          200, "application/json", {}, JSONValue(JSONValue::Object{{"data", m_sessions}}).dump()};
    }
    if (path == "/api/session/active") return {200, "application/json", {}, m_active.dump()};
    // The newer list names its folder in "location[directory]", the older routes in "directory".
    // The first is tried before the second, and a request with neither gets an empty name.
    const std::string directory =
        queryValue(request.target, "location%5Bdirectory%5D")
            .value_or(queryValue(request.target, "directory").value_or(""));
    if (path == "/api/permission/request") {
      return {200,
              "application/json",
              {},
              JSONValue(JSONValue::Object{{"data", m_apiRequests[directory]}}).dump()};
    }
    if (path == "/permission") {
      return {200, "application/json", {}, JSONValue(m_listed[directory]).dump()};
    }
    if (path == "/session/status") {
      // The lists above use operator[], which gives an empty array for a folder that was never
      // set. A status must be an object, so an unknown folder is answered with "{}" instead.
      const auto it = m_status.find(directory);
      return {200, "application/json", {}, it == m_status.end() ? "{}" : it->second.dump()};
    }
    return {404, "application/json", {}, "{}"};
  }

  std::mutex m_mutex;
  std::condition_variable m_released;
  JSONValue::Array m_sessions;
  std::map<std::string, JSONValue::Array> m_apiRequests;
  std::map<std::string, JSONValue::Array> m_listed;
  std::map<std::string, JSONValue> m_status;
  JSONValue m_active = JSONValue(JSONValue::Object{{"data", JSONValue::Object{}}});
  bool m_down = false;
  int m_replyStatus = 204;
  bool m_holdReplies = false;
  std::set<std::string> m_notFound;
  std::set<std::string> m_failing;
  std::map<std::string, std::pair<HttpResponse::Delivery, std::string>> m_deliveries;
  std::set<std::string> m_held;
  int m_waitingHeld = 0;
  std::function<void(const std::string&)> m_beforeAnswer;
  testing::HttpTestServer m_http;  // last: its threads read everything above
};

// The times hold no "busy", so whether such a session works can only come from the list of active
// sessions or from the status of its folder.
JSONValue sessionIn(const std::string& id, const std::string& directory, std::int64_t updated) {
  return JSONValue(
      JSONValue::Object{{"id", id},
                        {"location", JSONValue::Object{{"directory", directory}}},
                        {"time", JSONValue::Object{{"created", static_cast<double>(updated)},
                                                   {"updated", static_cast<double>(updated)}}}});
}

JSONValue permissionRequest(const std::string& id, const std::string& session) {
  return JSONValue(JSONValue::Object{{"id", id},
                                     {"sessionID", session},
                                     {"permission", "bash"},
                                     {"patterns", JSONValue::Array{"ls"}},
                                     {"metadata", JSONValue::Object{{"command", "ls"}}}});
}

struct RecordedEvent {
  OpenCodeBridge::Event event;
  int pass;  // of the server whose poller sent it
};

// Keeps what the bridge's threads report through their hooks. The fields from `tick` to `events`
// are shared with those threads and guarded by `mutex` while a bridge runs. A test calls
// makeBridge first and then starts the bridge itself, so it can prepare the servers and the log
// before the first pass.
class OpenCodeServerBridgeRunTest : public ::testing::Test {
 protected:
  OpenCodeServerBridgeRunTest() { ensureQtCore(); }
  // A coordinator held in onTick could not end, and destroying the bridge would wait for it. It is
  // released first, and the bridge is destroyed outside the lock because its threads need the
  // mutex to finish their callbacks.
  ~OpenCodeServerBridgeRunTest() override {
    {
      std::lock_guard lock(mutex);
      heldTick.reset();
      tickMoved.notify_all();
    }
    bridge.reset();
  }

  // A bridge that finds `servers` (none: no listener) through its scanner.
  void makeBridge(std::vector<const FakeOpenCodeServer*> servers,
                  std::chrono::milliseconds transferTimeout = Bridge::kTransferTimeout) {
    std::vector<Listener> output;
    for (const auto* server : servers) {
      // All servers share pid 4242, which is the number the tests expect from listenerPID().
      output.push_back(listenerOf("opencode", 4242, me(), "127.0.0.1", server->port()));
    }
    {
      std::lock_guard lock(mutex);
      scannerOutput = output;
    }
    Bridge::Options options;
    options.homeDirectory = home.path().string();
    // The bridge reads time from a clock that stands still unless a test moves it, so sessions do
    // not grow old during a slow run. Ticks and pauses still follow the real period of 1 ms.
    options.clock = &clock;
    options.period = 1ms;
    options.transferTimeout = transferTimeout;
    // Called at the start of each tick. The number is stored and announced before the wait, so a
    // test sees the tick that is being held. An empty heldTick differs from any number, so
    // normally nothing waits here.
    options.onTick = [this](int t) {
      std::unique_lock lock(mutex);
      tick = t;
      tickMoved.notify_all();
      tickMoved.wait(lock, [&] { return heldTick != t; });
    };
    // The machine's listening sockets as the test has them: still unless it moves them.
    options.listeningSockets = [this] {
      std::lock_guard lock(mutex);
      return std::optional(listening);
    };
    options.onPass = [this](int port, int p) {
      std::lock_guard lock(mutex);
      passes[port] = p;
      pass = p;
    };
    options.onPause = [this](int port, std::chrono::milliseconds p) {
      std::lock_guard lock(mutex);
      pauses[port].push_back(p);
    };
    // Records the tick of each scan, so that tests can check the rhythm. An empty optional means
    // that the scanner could not run, which is not the same as an empty list, where it ran and
    // found no server.
    options.scanPorts = [this](const CancellationToken&) {
      std::lock_guard lock(mutex);
      scans.push_back(tick);
      return scannerOutput;
    };
    bridge = std::make_shared<Bridge>(
        [this](const OpenCodeBridge::Event& event) {
          std::lock_guard lock(mutex);
          // `pass` is the number last reported by any server. Tests that look at the pass of an
          // event therefore use a single server.
          events.push_back({event, pass});
        },
        options);
  }

  std::vector<RecordedEvent> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }
  int currentTick() {
    std::lock_guard lock(mutex);
    return tick;
  }
  bool waitForTick(int target) {
    // Ticks can go by between two looks, so the wait accepts any later number too. Tests must not
    // assume that the bridge stands exactly at the target.
    return testing::waitUntil([&] { return currentTick() >= target; }, 20s);
  }
  // The pass under way, of the one server or of any.
  int currentPass() {
    std::lock_guard lock(mutex);
    return pass;
  }
  bool waitForPass(int target) {
    return testing::waitUntil([&] { return currentPass() >= target; }, 20s);
  }
  // Until the server on `port` has begun pass `target`.
  bool waitForPassOf(int port, int target) {
    return testing::waitUntil(
        [&] {
          std::lock_guard lock(mutex);
          const auto it = passes.find(port);
          return it != passes.end() && it->second >= target;
        },
        20s);
  }
  std::vector<std::chrono::milliseconds> pausesOf(int port) {
    std::lock_guard lock(mutex);
    return pauses[port];
  }
  // Picks the events of one kind, in their order, with the pass in which each came. It works on
  // the copy that recorded() makes under the lock, so pollers may go on adding events meanwhile.
  template <class T>
  std::vector<std::pair<T, int>> eventsOf() {
    std::vector<std::pair<T, int>> found;
    for (const auto& [event, at] : recorded()) {
      if (const T* value = std::get_if<T>(&event.value)) found.emplace_back(*value, at);
    }
    return found;
  }
  bool waitForConnection(bool connected) {
    return testing::waitUntil(
        [&] {
          // The last connection event decides, not any earlier one. A test can therefore wait for
          // false and then for true again on the same bridge.
          const auto all = eventsOf<OpenCodeBridge::Event::Connection>();
          return !all.empty() && all.back().first.connected == connected;
        },
        20s);
  }

  // reply() and its outcome.
  std::optional<bool> replyAndWait(const std::string& session, const std::string& id,
                                   const std::string& decision = "once") {
    // The outcome is shared with the callback instead of living on the stack, because after a
    // timeout the callback may still come when this function has returned. The value is -1 until
    // then, and 0 or 1 afterwards.
    auto outcome = std::make_shared<std::atomic<int>>(-1);
    bridge->reply(session, id, decision, [outcome](bool accepted) { *outcome = accepted ? 1 : 0; });
    if (!testing::waitUntil([&] { return *outcome >= 0; }, 20s)) return std::nullopt;
    return *outcome == 1;
  }

  testing::TempDir home;
  testing::ManualClock clock;
  std::mutex mutex;
  int tick = -1;
  int pass = -1;
  std::map<int, int> passes;                                     // by port
  std::map<int, std::vector<std::chrono::milliseconds>> pauses;  // by port
  std::vector<int> scans;
  std::optional<std::vector<Listener>> scannerOutput;
  std::vector<std::uint64_t> listening;
  std::optional<int> heldTick;  // the coordinator waits at the start of this tick
  std::condition_variable tickMoved;
  std::vector<RecordedEvent> events;
  std::shared_ptr<Bridge> bridge;
};

TEST_F(OpenCodeServerBridgeRunTest, WithoutAListenerAsksNothingAndSaysNothing) {
  FakeOpenCodeServer server;
  makeBridge({});
  bridge->start();
  // Scans run at ticks 0, 6 and 12, so three of them have found nothing by now.
  ASSERT_TRUE(waitForTick(13));
  bridge->stop();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(bridge->listenerPID(), std::nullopt);
  // The bridge is stopped and knows no server: the callback still has to come, with false.
  EXPECT_EQ(replyAndWait("ses", "per"), false);
}

TEST_F(OpenCodeServerBridgeRunTest,
       FirstReachablePollSendsEachLivelyDirectoryThenSessionsThenConnection) {
  FakeOpenCodeServer server;
  const std::int64_t now = ms(clock.now());
  const std::string home = this->home.path().string();
  // Two sessions share "/src/a", which must still be asked as one directory. The session in
  // "/src/b" was updated 40 minutes ago, past the 25-minute window, so its directory is left
  // alone.
  server.setSessions({sessionIn("ses_a", "/src/a", now - 60'000),
                      sessionIn("ses_b", "/src/b", now - 40 * 60'000),
                      sessionIn("ses_a2", "/src/a", now), sessionIn("ses_h", home, now)});
  server.setApiRequests("/src/a", {permissionRequest("per_2", "ses_a")});
  server.setListed("/src/a",
                   {permissionRequest("per_1", "ses_a"), permissionRequest("per_2", "ses_a")});
  // Its sessions are quiet for 40 minutes: not asked.
  server.setListed("/src/b", {permissionRequest("per_9", "ses_b")});
  // Two sources say who works: "ses_a2" is in the server's active list, and "ses_a" is busy in the
  // status of its folder.
  server.setActive(jsonText(R"({"data": {"ses_a2": {"type": "running"}}})"));
  server.setStatus("/src/a", jsonText(R"({"ses_a": {"type": "busy"}})"));
  testing::LogCapture log;
  makeBridge({&server});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));
  // The pid is the one that the replaced scanner reported.
  EXPECT_EQ(bridge->listenerPID(), 4242);

  const auto all = recorded();
  ASSERT_GE(all.size(), 4u);  // the next poll may have begun
  using Requests = OpenCodeBridge::Event::Requests;
  EXPECT_EQ(std::get<Requests>(all[0].event.value), (Requests{home, {}}));
  // The "/api/permission/request" list first, then the older route's, each request once.
  EXPECT_EQ(std::get<Requests>(all[1].event.value),
            (Requests{"/src/a",
                      {permissionRequest("per_2", "ses_a"), permissionRequest("per_1", "ses_a")}}));
  const auto& sessions = std::get<OpenCodeBridge::Event::Sessions>(all[2].event.value).sessions;
  // A working session whose times have no "busy" gets the clock's present time as its start, and
  // one that does not work gets 0. The sessions stay in the server's order.
  EXPECT_EQ(sessions, (std::vector<Session>{{"ses_a", true, now, "/src/a"},
                                            {"ses_b", false, 0, "/src/b"},
                                            {"ses_a2", true, now, "/src/a"},
                                            {"ses_h", false, 0, home}}));
  EXPECT_EQ(std::get<OpenCodeBridge::Event::Connection>(all[3].event.value).connected, true);
  // The line carries the number of requests and the key names of the first one, not their values.
  // It must appear once, not once a pass.
  EXPECT_EQ(log.count("zembrol.opencode pending=2 keys=id,metadata,patterns,permission,sessionID"),
            1u);
  EXPECT_EQ(log.count("zembrol.opencode pending="), 1u);

  // Nothing changes: nothing more is sent but sessions; "/src/b" was never asked.
  const int seen = currentPass();
  // Eight passes are sure to include a full refresh of the directories, which comes every sixth
  // pass, so this shows that a refresh does not send unchanged lists again either.
  ASSERT_TRUE(waitForPass(seen + 8));
  EXPECT_EQ(eventsOf<Requests>().size(), 2u);
  for (const HttpRequest& request : server.requests()) {
    // The slashes might be sent escaped or as they are, so both forms are looked for.
    EXPECT_EQ(request.target.find("%2Fsrc%2Fb"), std::string::npos) << request.target;
    EXPECT_EQ(request.target.find("/src/b"), std::string::npos) << request.target;
  }
  EXPECT_FALSE(server.requestsTo("/session/status").empty());

  // Answered: the next poll sends the shorter list, then an empty one.
  server.setListed("/src/a", {permissionRequest("per_2", "ses_a")});
  ASSERT_TRUE(testing::waitUntil([&] { return eventsOf<Requests>().size() == 3u; }, 20s));
  EXPECT_EQ(eventsOf<Requests>().back().first,
            (Requests{"/src/a", {permissionRequest("per_2", "ses_a")}}));
  // A poll may fall between these two calls. It then still finds "per_2" in the older list, the
  // merged list is unchanged, and no extra event can disturb the count below.
  server.setApiRequests("/src/a", {});
  server.setListed("/src/a", {});
  ASSERT_TRUE(testing::waitUntil([&] { return eventsOf<Requests>().size() == 4u; }, 20s));
  EXPECT_EQ(eventsOf<Requests>().back().first, (Requests{"/src/a", {}}));
}

// A project's first session is seen in some pass; that same pass asks its directory for
// requests, however long ago the server's directories were read in full.
TEST_F(OpenCodeServerBridgeRunTest, AsksANewDirectoryInThePassThatFirstListsItsSession) {
  FakeOpenCodeServer server;
  const std::string home = this->home.path().string();
  server.setSessions({sessionIn("ses_h", home, ms(clock.now()))});
  server.setApiRequests("/src/new", {permissionRequest("per_new", "ses_new")});
  makeBridge({&server});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));

  // The poller held at the session list of a pass that is no full refresh by its number.
  int held = 0;
  // Looks for a pass that reads no full set of directories. The session list is held, and if the
  // pass number is a multiple of kDiscoveryEveryTicks it is let go and the next pass is tried.
  // Otherwise the loop ends with the request still held.
  for (;;) {
    server.holdPath("/api/session", true);
    ASSERT_TRUE(server.waitUntilHeld());
    held = currentPass();
    if (held % Bridge::kDiscoveryEveryTicks != 0) break;
    server.holdPath("/api/session", false);
    ASSERT_TRUE(waitForPass(held + 1));
  }
  // The new session is stored while the request waits, so the held pass is the first that can list
  // it.
  server.setSessions({sessionIn("ses_h", home, ms(clock.now())),
                      sessionIn("ses_new", "/src/new", ms(clock.now()))});
  server.holdPath("/api/session", false);

  using Requests = OpenCodeBridge::Event::Requests;
  std::optional<int> askedIn;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (const auto& [requests, at] : eventsOf<Requests>()) {
          if (requests.scope == "/src/new") askedIn = at;
        }
        return askedIn.has_value();
      },
      20s));
  // A bridge that left new directories to the next refresh would ask in a later pass than the held
  // one.
  EXPECT_EQ(*askedIn, held);
}

// A server that starts listening between two full scans is found at the next tick, and its
// first pass follows; a tick with the same listening sockets scans nothing.
TEST_F(OpenCodeServerBridgeRunTest, AServerThatStartsListeningIsFoundAtTheNextTick) {
  FakeOpenCodeServer server;
  makeBridge({});
  {
    std::lock_guard lock(mutex);
    // Tick 2 lies between the regular scans at ticks 0 and 6, so a scan at 2 can only come from
    // the change in the listening sockets.
    heldTick = 2;
  }
  bridge->start();
  {
    std::unique_lock lock(mutex);
    // The hook sets `tick` and then waits inside the bridge's thread. The coordinator therefore
    // stands still while the test changes the sockets, and the change belongs to exactly this
    // tick.
    ASSERT_TRUE(tickMoved.wait_for(lock, 20s, [&] { return tick == 2; }));
    // OpenCode starts: its socket listens, and the scan would find it.
    scannerOutput = {listenerOf("opencode", 4242, me(), "127.0.0.1", server.port())};
    // The list goes from empty to one entry. This difference prompts the scan; what the scan finds
    // comes from scannerOutput.
    listening = {77};
    heldTick.reset();
    tickMoved.notify_all();
  }
  ASSERT_TRUE(waitForPassOf(server.port(), 0));
  ASSERT_TRUE(waitForTick(5));
  bridge->stop();
  std::lock_guard lock(mutex);
  // The minimum keeps the range inside the vector if fewer than two scans ran, so the test then
  // fails on the comparison instead of reading past the end.
  EXPECT_EQ(std::vector(scans.begin(), scans.begin() + std::min<std::size_t>(scans.size(), 2)),
            (std::vector<int>{0, 2}));
  // The sockets do not change again, so the remaining scans have to fall on the regular ticks.
  for (std::size_t i = 2; i < scans.size(); ++i) EXPECT_EQ(scans[i] % 6, 0) << scans[i];
}

TEST_F(OpenCodeServerBridgeRunTest, LogsKeysOnlyWhenTheFirstRequestIsAnObject) {
  FakeOpenCodeServer server;
  const std::string home = this->home.path().string();
  server.setSessions({sessionIn("ses", home, ms(clock.now()))});
  // The first element is plain text and has no keys to name, so the log line is left out. Both
  // elements are still passed on as they came: sorting out unusable requests is not the poller's
  // work.
  server.setApiRequests(home, {"just text", permissionRequest("per_1", "ses")});
  testing::LogCapture log;
  makeBridge({&server});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));
  EXPECT_EQ(log.count("zembrol.opencode pending="), 0u);
  EXPECT_EQ(eventsOf<OpenCodeBridge::Event::Requests>().at(0).first.requests.size(), 2u);
}

TEST_F(OpenCodeServerBridgeRunTest, KeepsQuietAboutAnUnchangedListAcrossAnOutage) {
  FakeOpenCodeServer server;
  server.setSessions({sessionIn("ses", home.path().string(), ms(clock.now()))});
  server.setApiRequests(home.path().string(), {permissionRequest("per_1", "ses")});
  makeBridge({&server});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));
  EXPECT_EQ(eventsOf<OpenCodeBridge::Event::Requests>().size(), 1u);

  server.setDown(true);
  // Read after the server went down, so the distance checked below counts from the outage or
  // shortly after it.
  const int downAt = currentPass();
  ASSERT_TRUE(waitForConnection(false));
  const auto lost = eventsOf<OpenCodeBridge::Event::Connection>().back();
  // The first pass that fails is followed by one that reads the server afresh: that one tells.
  EXPECT_LE(lost.second - downAt, 2) << "at the latest at the second pass after the outage";

  server.setDown(false);
  ASSERT_TRUE(waitForConnection(true));
  // The list after the outage equals the one sent before it. The bridge has to remember it through
  // the loss of the connection, or the same requests would be announced a second time.
  EXPECT_EQ(eventsOf<OpenCodeBridge::Event::Requests>().size(), 1u);
}

TEST_F(OpenCodeServerBridgeRunTest,
       ScansForPortsEverySixthTickAndRefreshesDirectoriesEverySixthPass) {
  FakeOpenCodeServer server;
  makeBridge({&server});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));
  const int added = currentPass();
  server.setSessions({sessionIn("ses_new", "/src/new", ms(clock.now()))});
  // The event comes although the server holds no requests: the first list of a directory is sent
  // even when it is empty.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return eventsOf<OpenCodeBridge::Event::Requests>().size() == 1u; }, 20s));
  const auto [event, at] = eventsOf<OpenCodeBridge::Event::Requests>().back();
  EXPECT_EQ(event.scope, "/src/new");
  // A directory named for the first time is asked at once, not at the next refresh.
  EXPECT_LE(at - added, 1);

  ASSERT_TRUE(waitForTick(13));
  {
    // A scanner that cannot run keeps the ports and the listener it found.
    std::lock_guard lock(mutex);
    scannerOutput = std::nullopt;
  }
  const int failedFrom = currentTick();
  // Any 14 ticks include at least two regular scans, so the failing scanner has surely been tried.
  ASSERT_TRUE(waitForTick(failedFrom + 14));
  bridge->stop();
  EXPECT_EQ(bridge->listenerPID(), 4242);
  // A failed scan must not look like a server that went away: there is still just the first
  // connection event, and the pid above is unchanged.
  EXPECT_EQ(eventsOf<OpenCodeBridge::Event::Connection>().size(), 1u);
  std::lock_guard lock(mutex);
  ASSERT_GE(scans.size(), 3u);
  // The listening sockets stay the same in this test, so no scan comes between the regular ones:
  // 0, 6, 12 and so on.
  for (std::size_t i = 0; i < scans.size(); ++i) EXPECT_EQ(scans[i], static_cast<int>(6 * i));
}

TEST_F(OpenCodeServerBridgeRunTest, ReadsNoMoreThanThirtySessions) {
  FakeOpenCodeServer server;
  const std::int64_t now = ms(clock.now());
  JSONValue::Array sessions;
  // Each session has a folder of its own, so the number of directories asked shows how many
  // sessions were read. The 31st must appear neither there nor among the reported sessions.
  for (int i = 1; i <= 31; ++i) {
    sessions.push_back(sessionIn("ses_" + std::to_string(i), "/src/" + std::to_string(i), now));
  }
  server.setSessions(sessions);
  makeBridge({&server});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));
  const auto requests = eventsOf<OpenCodeBridge::Event::Requests>();
  ASSERT_EQ(requests.size(), 30u);  // home holds no session
  for (const auto& [event, at] : requests) EXPECT_NE(event.scope, "/src/31");
  const auto reported = eventsOf<OpenCodeBridge::Event::Sessions>().at(0).first.sessions;
  ASSERT_EQ(reported.size(), 30u);
  EXPECT_EQ(reported.back().id, "ses_30");
}

TEST_F(OpenCodeServerBridgeRunTest, ADirectoryReachesTheServerIntactOnBothLists) {
  FakeOpenCodeServer server;
  // The name is full of characters that mean something in a query, with a space and a two-byte
  // letter besides. Unescaped, the "&" alone would cut the value down to "/src/a".
  const std::string odd = "/src/a&b+c#d e\xC3\xA9=f";
  server.setSessions({sessionIn("ses", odd, ms(clock.now()))});
  server.setListed(odd, {permissionRequest("per_1", "ses")});
  makeBridge({&server});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));
  const auto requests = eventsOf<OpenCodeBridge::Event::Requests>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first.scope, odd);
  EXPECT_EQ(requests[0].first.requests.size(), 1u);
  bool apiListed = false;
  bool listed = false;
  for (const HttpRequest& request : server.requests()) {
    if (request.path() == "/api/permission/request" &&
        queryValue(request.target, "location%5Bdirectory%5D") == odd) {
      apiListed = true;
    }
    if (request.path() == "/permission" && queryValue(request.target, "directory") == odd) {
      listed = true;
    }
  }
  EXPECT_TRUE(apiListed);
  EXPECT_TRUE(listed);
}

TEST_F(OpenCodeServerBridgeRunTest, ANotFoundListCountsAsEmptyAndAFailedOnePassesTheDirectoryOver) {
  FakeOpenCodeServer server;
  // A server without this route answers 404, and that counts as an empty list: the requests of the
  // other route still come through.
  server.setNotFound("/api/permission/request");
  server.setSessions({sessionIn("ses", "/src/a", ms(clock.now()))});
  server.setListed("/src/a", {permissionRequest("per_1", "ses")});
  makeBridge({&server});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));
  const auto requests = eventsOf<OpenCodeBridge::Event::Requests>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first.requests.size(), 1u);
  // The bridge has to be gone before `events` is cleared without the lock, since its threads add
  // to that vector.
  bridge.reset();
  events.clear();

  FakeOpenCodeServer failing;
  // Status 500 says nothing about which requests are waiting. An empty list sent now would look as
  // if all had been answered, so the directory is passed over and no event comes, while the
  // connection still counts as up.
  failing.setFailing("/permission");
  failing.setSessions({sessionIn("ses", "/src/a", ms(clock.now()))});
  makeBridge({&failing});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));
  EXPECT_TRUE(eventsOf<OpenCodeBridge::Event::Requests>().empty());
}

TEST_F(OpenCodeServerBridgeRunTest, SendsTheUsersPasswordOnlyAsTheCredentialLookupSays) {
  const fs::path file = home.path() / ".config/opencode/service.json";
  struct Case {
    std::optional<std::string> fileText;
    std::optional<std::string> variable;
    std::string authorization;
  };
  const Case cases[] = {
      {R"({"password": "pw"})", std::nullopt, "Basic b3BlbmNvZGU6cHc="},
      {R"({"user": "x"})", "pw", ""},
      {std::nullopt, "pw", "Basic b3BlbmNvZGU6cHc="},
      {"[1]", "", "Basic b3BlbmNvZGU6"},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    if (c.fileText) testing::writeFile(file, *c.fileText);
    testing::ScopedEnvironmentVariable variable("OPENCODE_SERVER_PASSWORD", c.variable);
    FakeOpenCodeServer server;
    makeBridge({&server});
    bridge->start();
    ASSERT_TRUE(waitForConnection(true));
    // The bridge ends before the environment variable goes out of scope, because its threads look
    // the password up while they run. It also has to end before `events` is cleared.
    bridge.reset();
    events.clear();
    for (const HttpRequest& request : server.requests()) {
      EXPECT_EQ(request.header("authorization"), c.authorization) << request.target;
      // Comparing the text alone would not tell a missing header from one without content, so its
      // presence is checked separately.
      EXPECT_EQ(request.headers.contains("authorization"), !c.authorization.empty());
    }
  }
}

TEST_F(OpenCodeServerBridgeRunTest, RepliesGoEachTheWayTheirRequestCame) {
  FakeOpenCodeServer server;
  server.setSessions({sessionIn("ses", "/src/a b", ms(clock.now()))});
  server.setApiRequests("/src/a b", {permissionRequest("per_new", "ses")});
  server.setListed("/src/a b", {permissionRequest("per_old", "ses")});
  makeBridge({&server});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));

  server.setReplyStatus(200);
  // "per_old" came from the older list, so its reply takes the older route and needs the
  // directory. "per_new" came from the newer list and is answered under its session.
  EXPECT_EQ(replyAndWait("ses", "per_old", "once"), true);
  server.setReplyStatus(204);
  EXPECT_EQ(replyAndWait("ses", "per_new", "reject"), true);
  // This id was in no list. It goes the newer way, with its slashes escaped so that the target
  // stays one path segment for each id.
  EXPECT_EQ(replyAndWait("s/1", "per/../x"), true);
  // Escaping leaves dots alone, and a segment of "." or ".." would be folded away and change the
  // route. Such ids are refused without being sent, for the request here and for the session in
  // the next line.
  EXPECT_EQ(replyAndWait("ses", "."), false);
  EXPECT_EQ(replyAndWait("..", "per_new"), false);

  std::vector<HttpRequest> posts;
  for (const HttpRequest& request : server.requests()) {
    if (request.method == "POST") posts.push_back(request);
  }
  // Five replies were asked for and two refused, so three requests reached the server.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].target, "/permission/per_old/reply?directory=/src/a%20b");
  EXPECT_EQ(posts[1].target, "/api/session/ses/permission/per_new/reply");
  EXPECT_EQ(posts[2].target, "/api/session/s%2F1/permission/per%2F..%2Fx/reply");
  EXPECT_EQ(jsonText(posts[0].body), jsonText(R"({"reply": "once"})"));
  EXPECT_EQ(jsonText(posts[1].body), jsonText(R"({"reply": "reject"})"));
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
}

TEST_F(OpenCodeServerBridgeRunTest, TriesEachGoodPortUntilOneAccepts) {
  FakeOpenCodeServer refusing;
  FakeOpenCodeServer accepting;
  refusing.setReplyStatus(404);
  makeBridge({&refusing, &accepting});
  testing::LogCapture log;
  bridge->start();
  // Each server has answered a pass.
  ASSERT_TRUE(waitForPassOf(refusing.port(), 1));
  ASSERT_TRUE(waitForPassOf(accepting.port(), 1));
  // The request is in no list, so the bridge does not know whose it is and asks one server after
  // the other. The first answers 404, the second 204, and one acceptance is enough.
  EXPECT_EQ(replyAndWait("ses", "per_1"), true);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"zembrol.opencode reply decision=once status=404",
                                      "zembrol.opencode reply decision=once status=204"}));

  accepting.setReplyStatus(500);
  // When no server accepts, the callback gets false after each has been tried, which gives the two
  // log lines checked next.
  EXPECT_EQ(replyAndWait("ses", "per_1", "reject"), false);
  EXPECT_EQ(log.count("zembrol.opencode reply decision=reject"), 2u);
}

TEST_F(OpenCodeServerBridgeRunTest, StopEndsAReplyInFlightWithFalseOnce) {
  FakeOpenCodeServer server;
  makeBridge({&server});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));
  server.holdReplies();
  // Two counters instead of one flag, because the test must also notice a callback that comes
  // twice.
  std::atomic<int> falses{0};
  std::atomic<int> trues{0};
  bridge->reply("ses", "per_1", "once", [&](bool accepted) { ++(accepted ? trues : falses); });
  // The POST has to have reached the server before the stop, or the test might end a reply that
  // was still waiting to be sent.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return !server.requestsTo("/api/session/ses/permission/per_1/reply").empty(); }));
  bridge->stop();  // returns while the server still holds the reply
  EXPECT_TRUE(testing::waitUntil([&] { return falses == 1; }));
  bridge->reply("ses", "per_2", "once", [&](bool accepted) { ++(accepted ? trues : falses); });
  // No wait is needed here: after stop() the callback is called with false before reply() returns.
  EXPECT_EQ(falses, 2);
  server.releaseReplies();
  bridge.reset();
  // The server's late answer and the end of the bridge must not call either callback again.
  EXPECT_EQ(falses, 2);
  EXPECT_EQ(trues, 0);
}

TEST_F(OpenCodeServerBridgeRunTest, DestroyedRightAfterStartItsThreadHasEnded) {
  FakeOpenCodeServer server;
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> probe = alive;
  Bridge::Options options;
  options.homeDirectory = home.path().string();
  // The port is copied into the scanner, which may run on the bridge's thread at any moment until
  // the bridge is destroyed.
  options.scanPorts = [port = server.port()](const CancellationToken&) {
    return std::vector<Listener>{listenerOf("opencode", 1, me(), "127.0.0.1", port)};
  };
  auto made = std::make_shared<Bridge>([alive = std::move(alive)](const auto&) {}, options);
  made->start();
  made->reply("ses", "per", "once", [](bool) {});
  // The destructor follows directly after start() and reply(), so the threads may be anywhere in
  // their first steps. It must wait for them, as the check on `probe` shows: the callback held the
  // one strong reference.
  made.reset();
  EXPECT_TRUE(probe.expired()) << "the thread still holds the bridge's callback";
}

// ---------------------------------------------------------------------------------------------
// A heavy or misbehaving server

std::string linesOf(const testing::LogCapture& log) {
  std::string text;
  for (const std::string& line : log.lines()) text += line + "\n";
  return text;
}

TEST_F(OpenCodeServerBridgeRunTest, EndlessAndHugeAnswersAreReadOnlyUpToTheirLimits) {
  using Delivery = HttpResponse::Delivery;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* path;
    Delivery delivery;
    std::size_t bodyBytes;
    const char* logged;
  };
  // Both ways to be too long are tried: a body of 5 MiB and an answer in chunks that does not end.
  // The lists may take 4194304 bytes, which is 4 MiB, and the list of active sessions 1 MiB.
  const Case cases[] = {
      {"/api/session", Delivery::endlessChunks, 64 * 1024, "limit=4194304 path=/api/session"},
      {"/api/session", Delivery::normal, 5 * kMiB, "limit=4194304 path=/api/session"},
      {"/api/permission/request", Delivery::endlessChunks, 64 * 1024,
       "limit=4194304 path=/api/permission/request"},
      {"/permission", Delivery::normal, 5 * kMiB, "limit=4194304 path=/permission"},
      {"/api/session/active", Delivery::endlessChunks, 64 * 1024,
       "limit=1048576 path=/api/session/active"},
  };
  for (const Case& c : cases) {
    FakeOpenCodeServer server;
    const std::string home = this->home.path().string();
    server.setSessions({sessionIn("ses", home, ms(clock.now()))});
    server.setDelivery(c.path, c.delivery, std::string(c.bodyBytes, ' '));
    testing::LogCapture log;
    makeBridge({&server});
    bridge->start();
    // Once the pass numbered 3 has begun, several calls have met the limit, yet the log must hold
    // one line for the path and not one for each call.
    ASSERT_TRUE(waitForPassOf(server.port(), 3)) << c.path;
    bridge.reset();
    events.clear();
    EXPECT_EQ(log.count(std::string("zembrol.opencode answer-too-long ") + c.logged), 1u)
        << c.path << "\n"
        << linesOf(log);
    // Each call ended its answer at the limit (beside what the sockets hold on the way).
    const std::size_t calls = server.requestsTo(c.path).size();
    EXPECT_GE(calls, 2u) << c.path;
    // 16 MiB a call leaves ample room for a 4 MiB limit and for the data buffered in the sockets.
    // A reader without a limit would run past it on the endless answers.
    EXPECT_LT(server.bytesSent(), calls * 16 * kMiB) << c.path;
  }
}

TEST_F(OpenCodeServerBridgeRunTest, TakesTheNewestRequestsOfADirectoryAndNoneTooLong) {
  FakeOpenCodeServer server;
  const std::string home = this->home.path().string();
  server.setSessions({sessionIn("ses", home, ms(clock.now()))});
  JSONValue::Array listed;
  for (int i = 0; i < 3'000; ++i)
    listed.push_back(permissionRequest("per_" + std::to_string(i), "ses"));
  // A request with a 2 MB description, among the newest.
  JSONValue huge = permissionRequest("per_huge", "ses");
  huge.asObject()->at("metadata") =
      JSONValue(JSONValue::Object{{"command", "ls"}, {"description", std::string(2'000'000, 'd')}});
  // Five ordinary requests follow the huge one, so it lies well inside the newest 256 and has to
  // be skipped there. The list now has 3001 elements.
  listed.insert(listed.end() - 5, huge);
  server.setApiRequests(home, listed);
  testing::LogCapture log;
  makeBridge({&server});
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));
  ASSERT_TRUE(waitForPass(currentPass() + 3));
  const auto lists = eventsOf<OpenCodeBridge::Event::Requests>();
  ASSERT_EQ(lists.size(), 1u) << "an unchanged list is not sent again";
  const auto& requests = lists[0].first.requests;
  ASSERT_EQ(requests.size(), Bridge::kMaximumRequestsPerDirectory);
  // Counting back 256 ordinary requests from "per_2999" leads to "per_2744". Had the huge one used
  // up a place, the first would be "per_2745".
  EXPECT_EQ(*requests.front().findString("id"), "per_" + std::to_string(3'000 - 256));
  EXPECT_EQ(*requests.back().findString("id"), "per_2999");
  EXPECT_EQ(log.count("zembrol.opencode listed=3001 taken=256 too-long=1"), 1u) << linesOf(log);
  EXPECT_EQ(log.count("zembrol.opencode listed="), 1u) << "one line, not one a pass";
}

// A list of requests too long to read is dropped and told, once, for as long as it lasts: its
// directory is asked again whatever its sessions do, until the list fits or its server is gone.
TEST_F(OpenCodeServerBridgeRunTest, AListOfRequestsTooLongToReadIsToldUntilItFitsOrItsServerGoes) {
  using Delivery = HttpResponse::Delivery;
  using TooLong = OpenCodeBridge::Event::RequestListTooLong;
  using Requests = OpenCodeBridge::Event::Requests;
  constexpr std::size_t kMiB = 1024 * 1024;
  // The first two cases end with a list that can be read again, the third with a server that
  // disappears. Either way the warning has to be withdrawn.
  struct Case {
    const char* path;
    Delivery delivery;
    std::size_t bodyBytes;
    bool serverGoes;  // else the list fits again
  };
  const Case cases[] = {
      {"/api/permission/request", Delivery::normal, 5 * kMiB, false},
      {"/permission", Delivery::endlessChunks, 64 * 1024, false},
      {"/permission", Delivery::normal, 5 * kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeOpenCodeServer server;
    const std::string home = this->home.path().string();
    server.setSessions({sessionIn("ses", home, ms(clock.now()))});
    server.setListed(home, {permissionRequest("per_1", "ses")});
    // Only one of the two routes is too long. The other stays readable, and the directory's list
    // must still be dropped as a whole, because half a list would pass for a complete one.
    server.setDelivery(c.path, c.delivery, std::string(c.bodyBytes, ' '));
    makeBridge({&server});
    bridge->start();
    ASSERT_TRUE(testing::waitUntil([&] { return !eventsOf<TooLong>().empty(); }, 20s));
    EXPECT_EQ(eventsOf<TooLong>()[0].first, TooLong{true});

    // Its sessions go quiet: the list is still asked for, and told no more.
    clock.advance(std::chrono::milliseconds(Bridge::kWorkingWindowMs) + 1min);
    // The clock has passed the working window, so a directory with quiet sessions would normally
    // no longer be asked. The growing count shows that the one with the unreadable list still is.
    const std::size_t asked = server.requestsTo(c.path).size();
    ASSERT_TRUE(waitForPassOf(server.port(), currentPass() + 3));
    EXPECT_GT(server.requestsTo(c.path).size(), asked);
    EXPECT_EQ(eventsOf<TooLong>().size(), 1u);
    EXPECT_TRUE(eventsOf<Requests>().empty()) << "the list was dropped";

    if (c.serverGoes) {
      std::lock_guard lock(mutex);
      // An empty list and not an empty optional: the scan ran and found no server, so the bridge
      // gives this one up.
      scannerOutput = std::vector<Listener>{};
    } else {
      server.clearDelivery(c.path);
    }
    ASSERT_TRUE(testing::waitUntil([&] { return eventsOf<TooLong>().size() == 2u; }, 20s));
    EXPECT_EQ(eventsOf<TooLong>()[1].first, TooLong{false});
    if (!c.serverGoes) {
      ASSERT_TRUE(testing::waitUntil([&] { return !eventsOf<Requests>().empty(); }, 20s));
      EXPECT_EQ(eventsOf<Requests>()[0].first,
                (Requests{home, {permissionRequest("per_1", "ses")}}));
    }
    bridge.reset();
    // The end of the bridge must not add another event of this kind.
    EXPECT_EQ(eventsOf<TooLong>().size(), 2u);
    events.clear();
  }
}

TEST_F(OpenCodeServerBridgeRunTest, AFailingOrSlowServerIsPolledLessAndLessOften) {
  FakeOpenCodeServer server;
  server.setFailing("/api/session");
  makeBridge({&server});
  bridge->start();
  const int port = server.port();
  // A pause is reported after each pass, so six are known once the pass numbered 6 has begun.
  ASSERT_TRUE(waitForPassOf(port, 6));
  // Each failure doubles the pause from one period, up to twelve.
  auto pauses = pausesOf(port);
  ASSERT_GE(pauses.size(), 6u);
  // With a period of 1 ms the first failure gives 2 ms, then 4 and 8. The next doubling would be
  // 16 and is capped at 12.
  EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + 6),
            (std::vector<std::chrono::milliseconds>{2ms, 4ms, 8ms, 12ms, 12ms, 12ms}));

  // Answering again: back to one period at once.
  server.setFailing("/api/session", false);
  ASSERT_TRUE(waitForConnection(true));
  const std::size_t answeredFrom = pausesOf(port).size();
  // There is one pause for each pass, so the number of pauses is about the number of the next
  // pass. Three more make sure that the last pause belongs to a pass that was answered.
  ASSERT_TRUE(waitForPassOf(port, static_cast<int>(answeredFrom) + 3));
  pauses = pausesOf(port);
  EXPECT_EQ(pauses.back(), 1ms);

  // An answer that takes longer than a pass may counts as a failure too.
  server.setBeforeAnswer([this](const std::string& path) {
    // The test's clock jumps while the session list is being answered, so the pass looks slow
    // without any real waiting.
    if (path == "/api/session") clock.advance(Bridge::kSlowPass + 1s);
  });
  const std::size_t slowFrom = pausesOf(port).size();
  ASSERT_TRUE(waitForPassOf(port, static_cast<int>(slowFrom) + 6));
  pauses = pausesOf(port);
  // The pass under way when the server turned slow may have been quick still.
  const auto firstSlow =
      std::find(pauses.begin() + static_cast<std::ptrdiff_t>(slowFrom), pauses.end(), 2ms);
  // At most one quick pass may lie between the change and the first longer pause; a later start
  // would mean that a slow answer went uncounted.
  ASSERT_LE(firstSlow - pauses.begin(), static_cast<std::ptrdiff_t>(slowFrom) + 1);
  ASSERT_GE(pauses.end() - firstSlow, 4);
  EXPECT_EQ(std::vector(firstSlow, firstSlow + 4),
            (std::vector<std::chrono::milliseconds>{2ms, 4ms, 8ms, 12ms}));
  server.setBeforeAnswer({});
}

TEST_F(OpenCodeServerBridgeRunTest, AServerThatHangsHoldsUpNeitherTheOthersPollsNorTheirReplies) {
  FakeOpenCodeServer hanging;
  FakeOpenCodeServer lively;
  const std::string home = this->home.path().string();
  lively.setSessions({sessionIn("ses", home, ms(clock.now()))});
  lively.setApiRequests(home, {permissionRequest("per_1", "ses")});
  hanging.holdPath("/api/session", true);
  makeBridge({&hanging, &lively});
  bridge->start();
  ASSERT_TRUE(testing::waitUntil([&] { return !hanging.requestsTo("/api/session").empty(); }));
  // While the first server holds its answer, the second is polled again and again.
  const std::size_t before = lively.requestsTo("/api/session").size();
  EXPECT_TRUE(
      testing::waitUntil([&] { return lively.requestsTo("/api/session").size() >= before + 10; }));
  // The next poll of a server does not start before its last one has ended, so the hanging server
  // sees a single request however often the other is polled.
  EXPECT_EQ(hanging.requestsTo("/api/session").size(), 1u);
  // And a request it listed is answered there.
  ASSERT_TRUE(waitForConnection(true));
  EXPECT_EQ(replyAndWait("ses", "per_1"), true);
  EXPECT_EQ(hanging.requestsTo("/api/session").size(), 1u) << "still held";
  hanging.holdPath("/api/session", false);
}

// A reply goes out at once while its server holds the answer to the poll under way (a slow
// server takes its time over a list; the reply must not wait for it).
TEST_F(OpenCodeServerBridgeRunTest, AReplyIsSentWhileItsServersPollIsHeld) {
  FakeOpenCodeServer server;
  const std::string home = this->home.path().string();
  server.setSessions({sessionIn("ses", home, ms(clock.now()))});
  server.setApiRequests(home, {permissionRequest("per_1", "ses")});
  // The long transfer timeout keeps the held poll from being given up during the test, which would
  // let a further poll start and spoil the count at the end.
  makeBridge({&server}, 120s);
  bridge->start();
  ASSERT_TRUE(waitForConnection(true));
  ASSERT_TRUE(
      testing::waitUntil([&] { return !eventsOf<OpenCodeBridge::Event::Requests>().empty(); }));
  server.holdPath("/api/session", true);
  const std::size_t polls = server.requestsTo("/api/session").size();
  ASSERT_TRUE(testing::waitUntil([&] { return server.requestsTo("/api/session").size() > polls; }));

  // The reply must not queue behind the poll on the same server. If it did, this wait would run
  // out and give no value instead of true.
  EXPECT_EQ(replyAndWait("ses", "per_1"), true);
  EXPECT_EQ(server.requestsTo("/api/session/ses/permission/per_1/reply").size(), 1u);
  EXPECT_EQ(server.requestsTo("/api/session").size(), polls + 1) << "the poll is still held";
  server.holdPath("/api/session", false);
}

TEST_F(OpenCodeServerBridgeRunTest, PollsAtMostEightServers) {
  // The servers hold a mutex and cannot be moved, so the vector keeps pointers to them.
  std::vector<std::unique_ptr<FakeOpenCodeServer>> servers;
  std::vector<const FakeOpenCodeServer*> found;
  for (int i = 0; i < 9; ++i) {
    servers.push_back(std::make_unique<FakeOpenCodeServer>());
    found.push_back(servers.back().get());
  }
  testing::LogCapture log;
  makeBridge(found);
  bridge->start();
  // Each of the first eight is polled again and again, so the limit picks fixed servers and does
  // not take turns among all nine.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(waitForPassOf(servers[i]->port(), 2)) << i;
  ASSERT_TRUE(waitForTick(13));  // three scans
  bridge.reset();
  // The one left out is the last in the scanner's order, and it gets no request at all.
  EXPECT_TRUE(servers[8]->requests().empty());
  // Several scans gave the same nine servers, and the line about it is written once.
  EXPECT_EQ(log.count("zembrol.opencode servers=9 polled=8"), 1u) << linesOf(log);
}

// A handler that wants the bridge gone hands that to the owner, which joins every thread.
TEST_F(OpenCodeServerBridgeRunTest, ReleasedByItsOwnerWhenItsCallbackAsksItEndsEveryThread) {
  FakeOpenCodeServer server;
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> probe = alive;
  std::atomic<bool> releaseAsked{false};
  Bridge::Options options;
  options.homeDirectory = home.path().string();
  options.clock = &clock;
  options.period = 1ms;
  options.scanPorts = [port = server.port()](const CancellationToken&) {
    return std::vector<Listener>{listenerOf("opencode", 1, me(), "127.0.0.1", port)};
  };
  auto held = std::make_unique<Bridge>(
      [&releaseAsked, alive = std::move(alive)](const OpenCodeBridge::Event& event) {
        if (std::holds_alternative<OpenCodeBridge::Event::Connection>(event.value))
          releaseAsked = true;
      },
      options);
  held->start();
  ASSERT_TRUE(testing::waitUntil([&] { return releaseAsked.load(); }));
  // The test's thread is the owner and may wait for the others. The pollers are still active at
  // this moment, since the handler returned at once.
  held.reset();
  // Every thread has ended, and with them the state that holds the callback.
  EXPECT_TRUE(probe.expired());
}

}  // namespace
}  // namespace zembrol
