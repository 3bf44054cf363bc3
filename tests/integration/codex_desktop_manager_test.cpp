// The manager with the real desktop bridge and an in-test hub standing in for the Codex desktop
// app: a request mirrored from the hub is answered at the notch, and the decision reaches the
// window that owns the conversation.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "connectors/codex_desktop_socket_bridge.h"
#include "connectors/codex_ipc_framing.h"
#include "integration/agent_integration_manager.h"
#include "support/fake_connectors.h"
#include "support/manual_clock.h"
#include "support/manual_scheduler.h"
#include "support/temp_dir.h"
#include "support/unix_test_server.h"

namespace zembrol {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::string frame(const json& object) { return codexipc::encodeFrame(object.dump()); }

// Reads one message as the hub sees it: four length bytes, lowest first, then that many bytes of
// JSON. The loop starts at the last byte, so 2C 01 00 00 becomes 0x012C, or 300. If either read
// fails the result is nullopt.
std::optional<json> readFrame(testing::UnixPeer& peer) {
  const auto length = peer.readExactly(4);
  if (!length) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i)
    n = (n << 8) | static_cast<std::uint8_t>((*length)[static_cast<std::size_t>(i)]);
  // The cast to an unsigned byte above matters for values from 0x80 up, which would otherwise be
  // sign-extended and spoil the length.
  const auto body = peer.readExactly(n);
  return body ? std::optional(json::parse(*body)) : std::nullopt;
}

TEST(CodexDesktopManagerTest, FileWriteDenyReachesTheConversationsOwner) {
  testing::TempDir home;
  testing::ManualClock clock;
  testing::ManualScheduler scheduler(clock);
  // The directory has to exist before the server starts, since binding a Unix socket does not
  // create it.
  std::filesystem::create_directories(home.path() / ".codex/ipc");
  testing::UnixTestServer hub((home.path() / ".codex/ipc/ipc.sock").string());

  AgentIntegrationManager::Services services;
  // The services hold plain pointers to the scheduler and clock, which are declared earlier and so
  // outlive the manager.
  services.scheduler = &scheduler;
  services.clock = &clock;
  services.broker.applicationSupportDirectory = (home.path() / ".local/share").string();
  services.agentSearch.home = home.str();
  // An empty directory list, the temporary home and a shell that does nothing keep the test apart
  // from agents installed on the machine.
  services.agentSearch.systemDirectories = {};
  services.loginShell.shell = "/bin/true";
  services.homeDirectory = home.str();
  CodexDesktopSocketBridge::Options options;
  options.retryDelay = 10ms;
  services.desktopBridgeFactory = CodexDesktopSocketBridge::factory(scheduler, options);
  testing::FakeConnectors fakes;  // observation runs while the rollout observer does
  services.rolloutObserverFactory = fakes.rolloutObserverFactory();
  auto manager = std::make_unique<AgentIntegrationManager>(std::move(services));
  manager->setObservingSessions(true);

  auto peer = hub.accept();
  ASSERT_TRUE(peer.has_value());
  const json initialize = readFrame(*peer).value_or(json());
  // The reply repeats the request's id. The client id given here must come back later as the
  // decision's "sourceClientId".
  peer->send(frame({{"type", "response"},
                    {"requestId", initialize["requestId"]},
                    {"method", "initialize"},
                    {"result", {{"clientId", "zembrol-1"}}}}));
  const json approval{
      {"id", 12},
      {"method", "item/fileChange/requestApproval"},
      {"params",
       {{"threadId", "conv-9"}, {"turnId", "t1"}, {"itemId", "i1"}, {"reason", "Write notes"}}}};
  peer->send(frame({{"type", "broadcast"},
                    {"method", "thread-stream-state-changed"},
                    {"sourceClientId", "window-1"},
                    {"version", 1},
                    {"params",
                     {{"conversationId", "conv-9"},
                      {"change",
                       {{"type", "snapshot"},
                        {"revision", 1},
                        {"conversationState", {{"requests", {approval}}}}}}}}}));
  // Built from the conversation and the approval's own id, 12.
  const std::string id = "codex-desktop:conv-9:12";
  // Searches afresh on each call, so no pointer is kept while the scheduler runs and the store
  // changes.
  const auto find = [&]() -> const NormalizedAgentRequest* {
    for (const auto& r : manager->store().requests()) {
      if (r.id == id) return &r;
    }
    return nullptr;
  };
  ASSERT_TRUE(scheduler.runPendingUntil([&] { return find() != nullptr; }));
  EXPECT_EQ(find()->requestType, AgentRequestType::fileWrite);

  manager->submit(AgentDecision::deny(), id);
  // The discovery request goes out when the scheduler runs, so this must come before the blocking
  // read.
  scheduler.runPending();
  const json discovery = readFrame(*peer).value_or(json());
  EXPECT_EQ(discovery["method"], "thread-owner-discovery");
  EXPECT_EQ(discovery["params"]["conversationId"], "conv-9");
  // The client named as handler becomes the decision's "targetClientId".
  peer->send(frame({{"type", "response"},
                    {"requestId", discovery["requestId"]},
                    {"resultType", "success"},
                    {"handledByClientId", "window-1"}}));

  std::optional<json> decision;
  // Reading blocks, while this thread has to keep the scheduler running, so the decision is read
  // on a second thread. The join must come before `decision` is used, because nothing else orders
  // the two threads.
  std::thread reader([&] { decision = readFrame(*peer); });
  ASSERT_TRUE(scheduler.runPendingUntil([&] { return scheduler.scheduledTimers() >= 2; }));
  reader.join();
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ((*decision)["method"], "thread-follower-file-approval-decision");
  EXPECT_EQ((*decision)["targetClientId"], "window-1");
  EXPECT_EQ((*decision)["sourceClientId"], "zembrol-1");
  // Deny is sent as "decline", and "requestId" here is the approval's 12, not the id of the frame.
  EXPECT_EQ((*decision)["params"],
            (json{{"requestId", 12}, {"decision", "decline"}, {"conversationId", "conv-9"}}));

  // This reply carries the frame's own id, and only after it is the delivery expected to count as
  // accepted.
  peer->send(frame(
      {{"type", "response"}, {"requestId", (*decision)["requestId"]}, {"resultType", "success"}}));
  ASSERT_TRUE(scheduler.runPendingUntil([&] {
    return find() && find()->deliveryStatus == DecisionDeliveryState::transportAccepted;
  }));
  EXPECT_EQ(find()->state, AgentRequestState::answered);

  // Work queued by stop runs while the manager still exists, and only then is the manager
  // destroyed.
  manager->stop();
  scheduler.runPending();
  manager.reset();
}

}  // namespace
}  // namespace zembrol
