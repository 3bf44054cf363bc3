// The allocator's hold on large blocks that short-lived threads allocated and handed on, as the
// broker's connection threads do with each hook's parsed payload. The case runs in a child
// process of its own: the allocator's settings last for the life of a process.

#include "model/memory_release.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace zembrol {
namespace {

constexpr int kConnections = 4;
constexpr std::size_t kPayloadBytes = std::size_t(1) << 20;

// Rounds of connections at once, each making a payload of 1 MiB on its own thread and handing
// it to this one, which lets all go once they have ended. Reports how much more the arenas
// hold from the system after a release, on stderr, and exits 0 when it is within `bound`.
[[noreturn]] void handOnPayloadsAndExit(std::size_t bound) {
  const std::size_t before = ::mallinfo2().arena;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> handed(kConnections);
    std::vector<std::thread> connections;
    for (std::string& payload : handed) {
      connections.emplace_back([&payload] { payload.assign(kPayloadBytes, 'x'); });
    }
    for (std::thread& connection : connections) connection.join();
  }
  releaseFreedMemory();
  const std::size_t after = ::mallinfo2().arena;
  const std::size_t grown = after > before ? after - before : 0;
  std::fprintf(stderr, "the arenas hold %zu bytes more\n", grown);
  std::_Exit(grown <= bound ? 0 : 1);
}

TEST(MemoryReleaseTest, PayloadsMadeOnEndedThreadsGoBackToTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each thread's arena starts with a heap of a little over 128 KiB; none may keep a payload.
  EXPECT_EXIT(
      {
        keepLargeBlocksOutOfArenas();
        handOnPayloadsAndExit(kConnections * kPayloadBytes / 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zembrol
