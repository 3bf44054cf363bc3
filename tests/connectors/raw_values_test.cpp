/*
 * Checks that the text of connector states and daemon failures matches their case names, with
 * hand-written tables of pairs. States are tested in both directions, from case to name and back,
 * failures only towards text and through the exception built from them.
 */
#include <gtest/gtest.h>

#include "connectors/codex_app_server_client.h"
#include "connectors/codex_daemon_client.h"

namespace zembrol {
namespace {

TEST(ConnectorRawValuesTest, StatesAndFailuresAreNamedByTheirCase) {
  using State = CodexAppServerClient::State;
  const std::pair<State, const char*> states[] = {{State::stopped, "stopped"},
                                                  {State::starting, "starting"},
                                                  {State::initializing, "initializing"},
                                                  {State::ready, "ready"},
                                                  {State::failed, "failed"}};
  for (const auto& [state, name] : states) {
    EXPECT_EQ(rawValue(state), name);
    // An unknown name gives an empty optional, which never equals a state, so a failed lookup
    // shows up here as a plain mismatch.
    EXPECT_EQ(fromRawValue<State>(name), state);
  }
  // Names match by exact case: "ready" is found above, "Ready" gives no state.
  EXPECT_FALSE(fromRawValue<State>("Ready").has_value());

  using Failure = CodexDaemonClient::Failure;
  const std::pair<Failure, const char*> failures[] = {{Failure::noDaemon, "noDaemon"},
                                                      {Failure::handshake, "handshake"},
                                                      {Failure::timeout, "timeout"},
                                                      {Failure::closed, "closed"},
                                                      {Failure::rejected, "rejected"}};
  for (const auto& [failure, name] : failures) {
    EXPECT_EQ(rawValue(failure), name);
    // Without a daemon message the error names its failure.
    EXPECT_STREQ(CodexDaemonError(failure).what(), name);
  }
}

}  // namespace
}  // namespace zembrol
