/*
 * Runs a child process for one question, waits on a condition variable and turns the JSON reply
 * into a limits item. fetchCodexLimits() ties three events to one shared Exchange: the reply, the
 * child's exit and a cancellation each call finish(), and the first of them ends the wait. The
 * waiting thread then copies the reply, stops the child and hands the copy to codexLimitsItem(),
 * which needs no process and works on any reply.
 */
#include "remote/codex_limits.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "model/json_value.h"
#include "model/jsonrpc_child.h"
#include "model/log.h"

namespace zembrol {

namespace {

// How long the child gets after SIGTERM before its group is killed.
constexpr std::chrono::milliseconds kTerminateGrace{500};

// What the reading thread tells the waiting one.
struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<nlohmann::json> reply;  // the limits request's reply
  bool over = false;                    // answered, ended or cancelled
  // The first call wins: an exit that follows the reply finds `over` set and cannot erase the
  // answer. Without an argument it ends the wait with no reply. The waiter is notified after the
  // lock is released, so it does not wake only to block on the mutex.
  void finish(std::optional<nlohmann::json> answer = std::nullopt) {
    {
      std::lock_guard lock(mutex);
      if (over) return;
      reply = std::move(answer);
      over = true;
    }
    changed.notify_all();
  }
};

// Both "usedPercent" and "windowDurationMins" are required. The percentage may be 42 or 42.5, but
// the minutes must be a JSON integer: 300 is read, 300.0 drops the window. A missing or
// non-numeric "resetsAt" only leaves the reset time unset.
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
  // "primary" stays ahead of "secondary" in the item. An unreadable window is skipped, so one good
  // window is enough.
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
  JSONValue::Object capabilities;
  capabilities.emplace("experimentalApi", false);
  JsonRpcChildOptions options;
  options.programName = "the Codex app-server";
  options.logArea = "remote";
  options.logPrefix = "zembrol.remote codex limits:";
  options.initialize = initializeRequest("1", capabilities);
  options.handshake = JsonRpcChildOptions::Handshake::firstReply;
  options.undecodableLine = JsonRpcChildOptions::UndecodableLine::skipped;
  options.maxLineBytes = kCodexLimitsMaxLineBytes;
  options.exitGrace = kTerminateGrace;

  // Shared with the token's callback, which may run after this call has returned.
  const auto exchange = std::make_shared<Exchange>();
  // Only replies to our own requests matter; the child's other messages are left alone.
  JsonRpcChild child([](const JSONRPCMessage&) {}, std::move(options));
  // A plain reference is enough here: `exchange` is declared before `child` and so outlives it.
  child.setExitHandler([&exchange = *exchange](const std::string&) { exchange.finish(); });
  cancelled.onCancel([weak = std::weak_ptr<Exchange>(exchange)] {
    if (const auto held = weak.lock()) held->finish();
  });

  // Once the child has been told "initialized": ask for the limits.
  const auto askForLimits = [&child, &exchange = *exchange](const JSONRPCMessage&) {
    try {
      child.request(
          "account/rateLimits/read", std::nullopt,
          [&exchange](const JSONRPCMessage& reply) { exchange.finish(nlohmann::json(reply)); });
    } catch (const JsonRpcChildError&) {
      // Ends at the time-out, or when the child ends.
    }
  };
  try {
    child.start(executable, {"app-server"}, askForLimits);
  } catch (const JsonRpcChildError&) {
    logInfo("remote", "zembrol.remote codex limits: app-server did not start");
    return std::nullopt;
  }
  std::optional<nlohmann::json> reply;
  {
    std::unique_lock lock(exchange->mutex);
    // The predicate covers a finish() that came before the wait as well as spurious wake-ups.
    // After a time-out `reply` is normally still empty, and the call goes on to stop the child.
    if (!exchange->changed.wait_for(lock, timeout, [&] { return exchange->over; })) {
      logInfo("remote", "zembrol.remote codex limits: no answer in time");
    }
    reply = exchange->reply;
  }
  // Called with the mutex released, because the exit handler's finish() locks it too.
  child.stop();
  if (!reply) return std::nullopt;
  return codexLimitsItem(*reply);
}

}  // namespace zembrol
