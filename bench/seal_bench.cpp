// Sealing and opening one request payload, as the remote approval service does for every
// escalation and every answer. Target: well under 1 ms each.

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include "remote/crypto.h"
#include "remote/remote_payloads.h"

namespace {

using namespace zembrol;

// Times sealing and opening separately for one request record with a 2,000-character summary and
// two decisions. Each benchmark builds the record and its fixed 32-byte key before the timed loop,
// so that setup stays out of the result.
RemoteRequestPayload payload() {
  NormalizedAgentRequest request;
  request.id = "req-bench";
  request.provider = AgentProvider::claudeCode;
  request.projectName = "web";
  request.requestType = AgentRequestType::bashCommand;
  request.title = "Run a command";
  request.summary = std::string(2000, 'x');
  request.risk = RequestRisk::medium;
  return makeRequestPayload(
      request,
      {{"0:allowOnce", "allowOnce", "Allow once", false}, {"1:deny", "deny", "Deny", false}},
      remoteDate(1765000000));
}

void BM_SealRequestPayload(benchmark::State& state) {
  const RemoteRequestPayload record = payload();
  const RemoteCrypto::Bytes key(32, 7);
  // DoNotOptimize keeps the sealed result from being dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(RemoteCrypto::seal(record, key, record.id));
}
BENCHMARK(BM_SealRequestPayload);

void BM_OpenRequestPayload(benchmark::State& state) {
  const RemoteRequestPayload record = payload();
  const RemoteCrypto::Bytes key(32, 7);
  // Sealed once before the loop, with the same key and record id that open is given, so the loop
  // pays for opening alone.
  const RemoteCrypto::Bytes box = RemoteCrypto::seal(record, key, record.id);
  for (auto _ : state)
    benchmark::DoNotOptimize(RemoteCrypto::open<RemoteRequestPayload>(box, key, record.id));
}
BENCHMARK(BM_OpenRequestPayload);

}  // namespace

int main(int argc, char** argv) { return zembrol::bench::runBenchmarks(argc, argv); }
