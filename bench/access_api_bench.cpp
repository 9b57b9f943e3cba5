// Costs that every control-plane request pays before and around its exchange:
// the check of the signed entry-point directory, the directory step with a
// directory in force (run for every ordering), and one whole request of the
// access configuration on loopback (compare with BM_HttpsExchangeOnLoopback:
// the difference is the routine's own work, the answer's decoding and its
// catalog check).

#include <benchmark/benchmark.h>

#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/api_entry_directory.hpp"
#include "shared/controlplane/control_endpoint_directory.hpp"
#include "devservice/peers/entry_directory_signer.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"
#include "tests/support/coroutine.hpp"

namespace qm {
namespace {

std::vector<std::string> eightEntryPoints() {
    std::vector<std::string> urls;
    for (int i = 0; i < 8; ++i) urls.push_back("https://entry" + std::to_string(i) + ".example/v1/control");
    return urls;
}

void BM_DirectoryVerify(benchmark::State& state) {
    const auto keys = test::Ed25519KeyPair::generate();
    const Bytes envelope = test::EntryDirectoryDraft::valid(test::fixtureNowUnix, eightEntryPoints()).sign(keys);
    const Date now = Date::fromUnix(test::fixtureNowUnix);
    for (auto _ : state) benchmark::DoNotOptimize(APIEntryDirectory::verify(envelope, keys.publicKey, now));
}
BENCHMARK(BM_DirectoryVerify);

void BM_CandidateEndpointsWithDirectoryInForce(benchmark::State& state) {
    test::ControlPlaneFixture fixture;
    const auto keys = test::Ed25519KeyPair::generate();
    auto& entry = fixture.plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
    fixture.plane.route("/api-entrypoints.json", test::FakeReply::json("{}", 404));
    const std::vector<AccessAPI::Endpoint> resource = {test::ControlPlaneFixture::pinned(entry)};
    fixture.writeControl(resource, keys.publicKey);
    fixture.defaults().setData(ControlEndpointDirectory::defaultsKey,
                               test::EntryDirectoryDraft::valid(test::fixtureNowUnix, eightEntryPoints()).sign(keys));
    auto directory = ControlEndpointDirectory::create(fixture.runtime.executor(), fixture.runtime.timers(),
                                                      fixture.runtime.sharedClock(), fixture.defaults(),
                                                      fixture.resources());
    // The first ordering fetches (the entry point answers 404) and keeps the
    // cached directory; every later one within 600 seconds reads
    // "Control.json", checks the cached directory again and merges.
    test::runCoroutine(fixture.runtime.executor(), directory->candidateEndpoints(resource));
    for (auto _ : state) {
        auto list = test::runCoroutine(fixture.runtime.executor(), directory->candidateEndpoints(resource));
        if (list.size() != 9) state.SkipWithError("directory not in force");
    }
}
BENCHMARK(BM_CandidateEndpointsWithDirectoryInForce)->Unit(benchmark::kMicrosecond);

void BM_RequestConfigurationOnLoopback(benchmark::State& state) {
    test::ControlPlaneFixture fixture;
    auto& entry = fixture.plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
    fixture.writeControl({test::ControlPlaneFixture::pinned(entry)});
    fixture.setUpRequests();
    fixture.plane.route("/v1/access/config", test::FakeReply::json(fixture.configuration().dump()));
    for (auto _ : state) {
        auto configuration = test::runCoroutine(fixture.runtime.executor(),
                                                AccessAPI::request<AccessConfiguration>(fixture.requests, "v1/access/config", "token"));
        benchmark::DoNotOptimize(configuration);
    }
}
BENCHMARK(BM_RequestConfigurationOnLoopback)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm
