/*
 * Gathers the limits and token usage of three agents for one phone, seals them and hands them to
 * the transport, over and over until stopped. A pass checks the switch and the pairing, waits for
 * Codex's answer, then runs two usage readers on worker threads; the later of their answers
 * triggers the build and the send. The pass's completion starts the pause, and the end of the
 * pause starts the next pass, so passes of one loop don't overlap. Callbacks reach the publisher
 * through a weak pointer, and a generation number tells those of a stopped loop to drop out.
 */
#include "remote/remote_limits_publisher.h"

#include <exception>
#include <utility>

#include "model/log.h"
#include "remote/crypto.h"
#include "remote/usage_readers.h"

namespace zembrol {

namespace {

using Self = std::weak_ptr<RemoteLimitsPublisher*>;

// Null both when the holder is gone and when the destructor has cleared the pointer inside it, so
// callers test one thing.
RemoteLimitsPublisher* alive(const Self& self) {
  const auto locked = self.lock();
  return locked ? *locked : nullptr;
}

constexpr const char* kLimitsAAD = "limits";

}  // namespace

// What one pass has gathered so far.
struct RemoteLimitsPublisher::Pass {
  std::uint64_t generation = 0;
  // A copy taken at the start: the result is sealed with this key even if the pairing changes
  // meanwhile.
  RemotePairing pairing;
  std::optional<Item> codex;
  std::vector<Usage> claudeUsage;
  std::vector<Usage> openCodeUsage;
  // Must equal the number of reader runs publishOnce starts: 2, then 1, then 0, which lets
  // finishPass run.
  int readersLeft = 2;
  std::function<void()> done;
};

RemoteLimitsPublisher::RemoteLimitsPublisher(std::shared_ptr<RemoteTransport> transport,
                                             std::function<bool()> isEnabled,
                                             std::function<std::optional<RemotePairing>()> pairing,
                                             CodexFetch fetchCodex, double interval,
                                             Scheduler& scheduler, const Clock& clock)
    : interval(interval),
      m_transport(std::move(transport)),
      m_isEnabled(std::move(isEnabled)),
      m_pairing(std::move(pairing)),
      m_fetchCodex(std::move(fetchCodex)),
      m_scheduler(scheduler),
      m_clock(clock),
      m_pause(scheduler, clock),
      m_self(std::make_shared<RemoteLimitsPublisher*>(this)),
      m_workers(scheduler) {
  // The readers run on worker threads, so they capture the clock and not the publisher; the clock
  // has to outlive them.
  const Clock* readerClock = &clock;
  claudeUsage = [readerClock] { return claudeUsageWindows(readerClock->now()); };
  openCodeUsage = [readerClock] { return openCodeUsageWindows(readerClock->now()); };
}

RemoteLimitsPublisher::~RemoteLimitsPublisher() {
  *m_self = nullptr;
  // Joined after the pointer is cleared, so an answer arriving from here on finds no publisher.
  m_workers.stop();
}

void RemoteLimitsPublisher::start() {
  if (m_running) return;
  m_running = true;
  // A new number for each start keeps callbacks of an earlier loop from continuing beside this
  // one.
  runLoop(++m_generation);
}

void RemoteLimitsPublisher::stop() {
  m_running = false;
  ++m_generation;
  m_pause.cancel();
}

void RemoteLimitsPublisher::runLoop(std::uint64_t generation) {
  const Self self = m_self;
  publishOnce([self, generation] {
    RemoteLimitsPublisher* publisher = alive(self);
    if (!publisher || publisher->m_generation != generation) return;
    double seconds = publisher->interval;
    if (!(seconds >= 0)) seconds = kLimitsPublishInterval;  // not a number
    // The cap of 365 days (31,536,000 s, about 3.2e16 ns) keeps even an infinite interval within
    // the 64-bit nanosecond range.
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::min(seconds, 365.0 * 24 * 3600)));
    publisher->m_pause.start(pause, [self, generation] {
      RemoteLimitsPublisher* next = alive(self);
      if (next && next->m_generation == generation) next->runLoop(generation);
    });
  });
}

void RemoteLimitsPublisher::publishOnce(std::function<void()> done) {
  const std::optional<RemotePairing> pairing = m_pairing ? m_pairing() : std::nullopt;
  if (!(m_isEnabled && m_isEnabled()) || !pairing) {
    if (done) done();
    return;
  }
  auto pass = std::make_shared<Pass>();
  pass->generation = m_generation;
  pass->pairing = *pairing;
  pass->done = std::move(done);

  const Self self = m_self;
  const auto readUsage = [self, pass] {
    RemoteLimitsPublisher* publisher = alive(self);
    if (!publisher) return;
    const auto delivered = [self, pass](bool claude) {
      return [self, pass, claude](std::vector<Usage> usage) {
        (claude ? pass->claudeUsage : pass->openCodeUsage) = std::move(usage);
        // Answers come on the owner's thread, so a plain counter is enough.
        if (--pass->readersLeft > 0) return;
        if (RemoteLimitsPublisher* publisher = alive(self)) publisher->finishPass(pass);
      };
    };
    // A reader that throws counts as one that found nothing.
    const auto guarded = [](UsageReader reader) {
      return [reader = std::move(reader)](const CancellationToken&) {
        try {
          return reader ? reader() : std::vector<Usage>{};
        } catch (const std::exception&) {
          return std::vector<Usage>{};
        }
      };
    };
    publisher->m_workers.run(guarded(publisher->claudeUsage), delivered(true));
    publisher->m_workers.run(guarded(publisher->openCodeUsage), delivered(false));
  };

  if (!m_fetchCodex) {
    readUsage();
    return;
  }
  // The usage readers wait for this answer, and the next pause waits for them: a fetch that never
  // answered would halt the loop.
  m_fetchCodex([self, pass, readUsage](std::optional<Item> item) {
    if (!alive(self)) return;
    pass->codex = std::move(item);
    readUsage();
  });
}

void RemoteLimitsPublisher::finishPass(const std::shared_ptr<Pass>& pass) {
  const auto done = std::move(pass->done);
  // A stopped loop publishes nothing more.
  if (pass->generation != m_generation) return;

  Item claude{"claudeCode",
              "Claude Code",
              std::nullopt,
              {},
              std::nullopt,
              std::nullopt,
              std::move(pass->claudeUsage)};
  if (const auto snapshot = claudeSnapshot ? claudeSnapshot() : std::nullopt) {
    for (const RemoteLimitsPayload::Window& window : snapshot->windows) {
      // A window past its reset shows outdated usage: a reset at 12:00 is dropped from 12:00 on.
      // One without a reset time stays.
      if (!window.resetsAt || *window.resetsAt > RemoteDate(m_clock.now())) {
        claude.windows.push_back(window);
      }
    }
    claude.asOf = snapshot->seenAt;
    if (claude.windows.empty()) claude.note = kClaudeLimitsResetNote;
  } else {
    claude.note = kClaudeNoStatusLineNote;
  }

  Item codex = pass->codex.value_or(
      Item{"codex", "Codex", std::nullopt, {}, kCodexLimitsUnreadableNote, std::nullopt, {}});
  Item openCode{"openCode",
                "OpenCode",
                std::nullopt,
                {},
                kOpenCodeNoLimitsNote,
                std::nullopt,
                std::move(pass->openCodeUsage)};

  RemoteLimitsPayload payload;
  payload.updatedAt = m_clock.now();
  payload.items = {std::move(claude), std::move(codex), std::move(openCode)};
  // Completion still runs with nothing to send, so the loop goes on to its pause.
  if (!m_transport) {
    if (done) done();
    return;
  }
  RemoteBytes sealed;
  try {
    sealed = RemoteCrypto::seal(payload, pass->pairing.key, kLimitsAAD);
  } catch (const std::exception&) {
    logInfo("remote", "zembrol.remote limits not sealed");
    if (done) done();
    return;
  }
  m_transport->publishLimits(std::move(sealed), payload.updatedAt, [done] {
    if (done) done();
  });
}

}  // namespace zembrol
