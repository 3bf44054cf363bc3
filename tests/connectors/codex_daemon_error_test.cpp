// What a caller of the Codex daemon client logs when a turn cannot be started.

#include "connectors/codex_daemon_client.h"

#include <gtest/gtest.h>

namespace zembrol {
namespace {

using Failure = CodexDaemonClient::Failure;

TEST(CodexDaemonErrorTest, TheDaemonsOwnMessageOrElseTheFailureIsWhatTheCallerSees) {
  const CodexDaemonError rejected(Failure::rejected, "thread is busy");
  EXPECT_STREQ(rejected.what(), "thread is busy");
  EXPECT_EQ(rejected.message(), "thread is busy");
  EXPECT_EQ(rejected.failure(), Failure::rejected);

  // Without a message from the daemon, the log still tells a dead daemon from a slow one.
  EXPECT_STREQ(CodexDaemonError(Failure::noDaemon).what(), "noDaemon");
  EXPECT_STREQ(CodexDaemonError(Failure::timeout).what(), "timeout");
  EXPECT_EQ(CodexDaemonError(Failure::timeout).message(), "");
}

}  // namespace
}  // namespace zembrol
