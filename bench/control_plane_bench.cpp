// Costs on the control-plane client's paths: redaction and recording of
// report events, server-certificate checks, and one whole HTTPS exchange on
// loopback (connection, TLS handshake, request, answer).

#include <benchmark/benchmark.h>

#include "platform/core/process_identity.hpp"
#include "platform/net/https_client.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "devservice/peers/fake_control_plane.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/temp_dir.hpp"
#include "devservice/peers/test_pki.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/test_shared_store.hpp"

namespace qm {
namespace {

// Measures parts of the control-plane client in isolation before timing one request through all of
// them. The redaction cases run on strings built before the loop. The recording cases work through
// a shared store in a temporary directory, and the state of that store decides which path a record
// takes. The trust cases share one lazily built certificate chain, while the HTTPS case starts its
// own loopback server and pins that server's certificate. Setup stays outside the timed loops, or
// is paused where it must be repeated.
void BM_RedactShortDetail(benchmark::State& state) {
    const std::string text = "com.quillmere.net code=-1001 elapsedMs=1834";
    for (auto _ : state) benchmark::DoNotOptimize(SupportConnectionReport::redact(text));
}
BENCHMARK(BM_RedactShortDetail);

void BM_RedactLongTextWithSecrets(benchmark::State& state) {
    // The opening part has 111 characters and each repeat adds 46, so the loop stops after seven
    // repeats at 433 characters, with one bearer token, one URL and seven mail addresses.
    std::string text = "Authorization: Bearer " + std::string(43, 'k') + " for https://api.example.com/v1/access/config ";
    while (text.size() < 400) text += "cat photo upload failed for user@example.com; ";
    for (auto _ : state) benchmark::DoNotOptimize(SupportConnectionReport::redact(text));
}
BENCHMARK(BM_RedactLongTextWithSecrets);

// One event appended to a journal that already holds `state.range(0)` events.
void BM_RecordEvent(benchmark::State& state) {
    test::TempDir dir;
    const auto store = test::sharedStoreOf(test::identityUnder(dir.path()));
    namespace Report = SupportConnectionReport;
    // The marker and the journal carry the same id, "R", and the marker ends 3600 seconds from
    // now, so the report stays open while the benchmark runs.
    store.save(Report::Marker{"R", Clock::system()->now() + 3600}, SharedSecureStore::Account::supportDiagnosticMarker);
    Report::Journal journal{"R", {}};
    for (long i = 0; i < state.range(0); ++i) {
        journal.events.push_back({"2026-01-01T00:00:00Z", "api_probe", "127.0.0.1", "", "status=200 elapsedMs=12"});
    }
    const auto report = std::make_shared<SupportReport>(store, Clock::system());
    for (auto _ : state) {
        // Each recording changes the journal, so it is put back to its starting size with the
        // timer paused. Without this, the run with argument 0 would measure a growing journal
        // instead of the first append.
        state.PauseTiming();
        store.save(journal, Report::journalAccount(store));
        state.ResumeTiming();
        report->record("api_probe", "127.0.0.1", "", "status=200 elapsedMs=12");
    }
}
BENCHMARK(BM_RecordEvent)->Arg(0)->Arg(100);

// The common case: no report is open, so a record is one marker lookup.
void BM_RecordEventWindowClosed(benchmark::State& state) {
    test::TempDir dir;
    // Nothing saves a marker in this new store, unlike in the benchmark above.
    const auto report = std::make_shared<SupportReport>(test::sharedStoreOf(test::identityUnder(dir.path())),
                                                        Clock::system());
    for (auto _ : state) report->record("api_probe", "127.0.0.1", "", "status=200 elapsedMs=12");
}
BENCHMARK(BM_RecordEventWindowClosed);

struct Chain {
    test::TestCertificate ca;
    test::TestCertificate leaf;
};

const Chain& chain() {
    // Built once, on the first call, and then shared. Both callers make that call before their
    // loops, so key generation and signing are never timed.
    static const Chain instance = [] {
        test::CertificateOptions authority;
        authority.isCA = true;
        Chain c{test::makeSelfSigned(authority), {}};
        test::CertificateOptions leaf;
        leaf.ipAddresses = {"127.0.0.1"};
        // The authority must already be in place here, because its key signs the leaf.
        c.leaf = test::makeSigned(leaf, c.ca);
        return c;
    }();
    return instance;
}

void BM_TrustPinnedAnchor(benchmark::State& state) {
    const auto policy = TrustPolicy::pinnedAnchor("127.0.0.1", chain().ca.der);
    const std::vector<Bytes> presented = {chain().leaf.der};
    for (auto _ : state) benchmark::DoNotOptimize(policy.evaluate(presented));
}
BENCHMARK(BM_TrustPinnedAnchor);

void BM_TrustSystemWithKeyPin(benchmark::State& state) {
    // The test authority is passed as the anchor set, so the result does not depend on the
    // certificates installed on the machine.
    const auto policy = TrustPolicy::systemWithKeyPin("127.0.0.1", chain().leaf.der,
                                                      TrustAnchors::certificates({chain().ca.der}));
    const std::vector<Bytes> presented = {chain().leaf.der};
    for (auto _ : state) benchmark::DoNotOptimize(policy.evaluate(presented));
}
BENCHMARK(BM_TrustSystemWithKeyPin);

void BM_HttpsExchangeOnLoopback(benchmark::State& state) {
    test::FakeControlPlane plane;
    auto& entry = plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
    plane.route("/v1/billing/plans", test::FakeReply::json(R"({"plans":[]})"));
    Runtime runtime(2);
    HttpsClient client(runtime);
    HttpsRequest request(*Url::parse(entry.url("/v1/billing/plans")));
    // The server's certificate is self-signed, so the leaf is its own anchor.
    request.trust = TrustPolicy::pinnedAnchor("127.0.0.1", entry.identity().leafDer);
    for (auto _ : state) {
        auto response = test::runCoroutine(runtime.executor(), client.send(request));
        if (response.status != 200) state.SkipWithError("no answer");
    }
}
BENCHMARK(BM_HttpsExchangeOnLoopback)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm
