// Costs of opt-in diagnostics: one stored event (the pending file read,
// decoded, merged, encoded and replaced on disk), one resource sample of the
// process, and the batch of an upload.

#include <benchmark/benchmark.h>

#include <fstream>

#include "platform/core/process_identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/connectionstate/process_resource_sample.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_diagnostics.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

ConnectionDiagnostics::Event sampleEvent(int n, Date at) {
    ConnectionDiagnostics::Event e;
    e.id = "00000000-0000-4000-8000-" + std::to_string(100'000'000'000 + n);
    e.at = at;
    e.kind = "transport_failed";
    e.platform = "macos";
    e.os = "Debian GNU/Linux 12 bookworm Linux 6.1.0-18-amd64";
    e.version = "2.4.118";
    e.network = "wifi";
    e.mode = "smart";
    e.node = "node-" + std::to_string(n % 8);
    e.transport = "quic";
    e.code = "code_" + std::to_string(n);
    e.policy = "policy-17";
    e.durationMs = 1834;
    return e;
}

// One event stored next to a pending file of 255 events (the largest the
// file holds), as the diagnostics queue does it: read, decode, merge, trim,
// encode, write atomically with fsync.
void BM_StoreEventInFullPendingFile(benchmark::State& state) {
    test::TempDir dir;
    Runtime runtime(1);
    const auto identity = test::identityUnder(dir.path());
    auto service = test::diagnosticsFor(runtime, ConnectionDiagnostics::pendingFileURL(identity.places), identity);
    service->setConsent(true);
    test::drainQueue(service->queue());
    ConnectionDiagnostics::Pending pending;
    pending.diagnosticID = service->loadConsent()->id;
    pending.lastSent = runtime.clock().now();
    for (int i = 0; i < 255; ++i) pending.events.push_back(sampleEvent(i, runtime.clock().now()));
    std::filesystem::create_directories(service->file().parent_path());
    std::ofstream(service->file()) << json::encodeText(pending);

    int n = 0;
    for (auto _ : state) {
        // Distinct codes: each recording is a new entry, the oldest leaves.
        service->record("transport_failed", "wifi", "smart", 1.8, "node-1", "quic", "bench_" + std::to_string(n++),
                        "policy-17", std::nullopt, std::nullopt, 1, std::nullopt);
        test::drainQueue(service->queue());
    }
    service.reset();
    runtime.stop();
}
BENCHMARK(BM_StoreEventInFullPendingFile)->Unit(benchmark::kMicrosecond);

void BM_ProcessResourceSample(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(processResourceSample());
}
BENCHMARK(BM_ProcessResourceSample)->Unit(benchmark::kMicrosecond);

void BM_PrepareBatchOf64(benchmark::State& state) {
    std::vector<ConnectionDiagnostics::Event> events;
    for (int i = 0; i < 256; ++i) events.push_back(sampleEvent(i, Date::fromUnix(1'780'000'000)));
    for (auto _ : state) benchmark::DoNotOptimize(ConnectionDiagnostics::prepareBatch(events, "CONSENT"));
}
BENCHMARK(BM_PrepareBatchOf64)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm
