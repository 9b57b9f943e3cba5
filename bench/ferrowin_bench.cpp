// Round trips through the tunnel daemon as the app makes them: a provider
// message of 1 KiB to a scripted provider and back, and a status read. Each
// call starts on the benchmark's thread, as the app's calls start on its UI
// thread, and waits for the answer there.
//
//   build/bench/quillmere_bench --benchmark_filter=Ferrowin
//
// Counters: the median and the 99th percentile of one round trip, in
// microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "platform/runtime/runtime.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/scripted_ferrowin.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace {

using qm::tunnelhost::TunnelStatus;

struct RunningTunnel {
    qm::test::TempDir dir;
    qm::Runtime runtime{2};
    qm::test::ScriptedFerrowin ferrowin{runtime, dir.path()};
    qm::TunnelManagerClient client{runtime.executor(), ferrowin.socketPath().string()};
    std::string identifier;

    RunningTunnel() {
        qm::TunnelProviderManager manager;
        manager.protocolConfiguration.emplace();
        manager.protocolConfiguration->providerBundleIdentifier = std::string(qm::ferrowinProviderIdentifier);
        manager.isEnabled = true;
        identifier = qm::test::runCoroutine(runtime.executor(), client.saveToPreferences(manager)).identifier;
        qm::test::runCoroutine(runtime.executor(), client.startVPNTunnel(identifier, std::nullopt));
        qm::test::waitUntil([&] { return client.status(identifier) == TunnelStatus::connected; });
    }
};

template <class Call>
void measure(benchmark::State& state, Call call) {
    std::vector<double> micros;
    micros.reserve(100'000);
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        call();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void FerrowinProviderMessage1KiB(benchmark::State& state) {
    RunningTunnel tunnel;
    const qm::Bytes message(1024, 0x5a);
    measure(state, [&] {
        auto reply = qm::test::runCoroutine(tunnel.runtime.executor(),
                                            tunnel.client.sendProviderMessage(tunnel.identifier, message));
        benchmark::DoNotOptimize(reply);
    });
}
BENCHMARK(FerrowinProviderMessage1KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void FerrowinStatusRead(benchmark::State& state) {
    RunningTunnel tunnel;
    measure(state, [&] {
        auto status = qm::test::runCoroutine(tunnel.runtime.executor(), tunnel.client.fetchStatus(tunnel.identifier));
        benchmark::DoNotOptimize(status);
    });
}
BENCHMARK(FerrowinStatusRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
