// The browser bridge's costs: one native-messaging exchange of the real
// program from start to reply (the browser starts one process per message),
// against a bare start, with the count of libraries it loads; and lookups in
// the IP-country tables (the DB-IP Lite tables of the build when it has them,
// otherwise synthetic tables of the same size).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/browserbridge/country_table.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/test_shared_store.hpp"

namespace qm {
namespace {

std::string frame(const std::string& body) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(body.size() >> (8 * i)));
    return bytes + body;
}

// A fake control plane with the rules, a home with a stored access, and the
// program's resources pointing at the plane.
struct BridgeWorld : test::ControlPlaneFixture {
    BridgeWorld() {
        auto& listener = plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
        writeControl({pinned(listener)});
        plane.route("/v1/billing/plans", test::FakeReply::json(R"({"plans":[]})"));
        plane.route("/v1/access/service-domains",
                    test::FakeReply::json(R"({"domains":["example.com"],"limit":25,"commonDomains":[]})"));
        DeviceAccess access;
        access.token = "token-1";
        test::sharedStoreOf(test::identityUnder(home.path() / "host-home"))
            .save(access, SharedSecureStore::Account::active);
    }
};

// Starts the wrapper as a browser would, writes `input`, reads to the end.
std::string runExchange(const BridgeWorld& world, const std::string& input, bool traceLibraries = false) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("QUILLMERE_HOME", (world.home.path() / "host-home").c_str(), 1);
        setenv("QUILLMERE_RESOURCES", world.resources().c_str(), 1);
        setenv("FERROWIN_SOCKET", (world.home.path() / "no-daemon.sock").c_str(), 1);
        if (traceLibraries) setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
        const char* program = traceLibraries ? QUILLMERE_PROGRAM : QUILLMERE_BRIDGE_WRAPPER;
        execl(program, program, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) std::perror("write");
    close(in[1]);
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    waitpid(child, nullptr, 0);
    return output;
}

void startToReply(benchmark::State& state, const std::string& input) {
    BridgeWorld world;
    std::size_t replyBytes = 0;
    for (auto _ : state) replyBytes = runExchange(world, input).size();
    state.counters["replyBytes"] = static_cast<double>(replyBytes);
    // What the dynamic loader maps for the program (ldd's way of asking).
    const auto libraries = runExchange(world, "", true);
    state.counters["libraries"] =
        static_cast<double>(std::count(libraries.begin(), libraries.end(), '\n'));
}

void BM_BridgeStartToReplyStatus(benchmark::State& state) {
    startToReply(state, frame(R"({"action":"status","domain":"example.com"})"));
}
void BM_BridgeStartToReplyEmptyObject(benchmark::State& state) { startToReply(state, frame("{}")); }
void BM_BridgeStartWithoutRequest(benchmark::State& state) { startToReply(state, ""); }
BENCHMARK(BM_BridgeStartToReplyStatus)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_BridgeStartToReplyEmptyObject)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_BridgeStartWithoutRequest)->Unit(benchmark::kMillisecond)->Iterations(30);

// The build's tables, or a synthetic one of about the same size.
std::filesystem::path tableFile(bool v6) {
    const std::filesystem::path built = QUILLMERE_COUNTRY_TABLES;
    const auto name = v6 ? "country-v6.bin" : "country-v4.bin";
    if (!built.empty() && std::filesystem::exists(built / name)) return built / name;
    const auto synthetic = std::filesystem::temp_directory_path() / (std::string("quillmere-bench-") + name);
    if (std::filesystem::exists(synthetic)) return synthetic;
    const std::size_t length = v6 ? 16 : 4;
    const std::size_t records = v6 ? 345'868 : 355'800;
    std::vector<std::uint8_t> table;
    table.reserve(records * CountryTable::recordSize(length));
    for (std::size_t i = 0; i < records; ++i) {
        // Ranges of 4,096 addresses in a row: IPv4 from 0.0.0.0, IPv6 from
        // 2000::, each range in the bytes just below the top of the key.
        std::vector<std::uint8_t> start(length, 0);
        std::vector<std::uint8_t> end(length, v6 ? 0xFF : 0);
        const std::uint64_t first = static_cast<std::uint64_t>(i) << 12;
        const std::uint64_t last = first + 0xFFF;
        if (v6) {
            start[0] = end[0] = 0x20;
            for (std::size_t b = 0; b < 4; ++b) {
                start[4 - b] = static_cast<std::uint8_t>(first >> (8 * b));
                end[4 - b] = static_cast<std::uint8_t>(last >> (8 * b));
            }
        } else {
            for (std::size_t b = 0; b < 4; ++b) {
                start[3 - b] = static_cast<std::uint8_t>(first >> (8 * b));
                end[3 - b] = static_cast<std::uint8_t>(last >> (8 * b));
            }
        }
        table.insert(table.end(), start.begin(), start.end());
        table.insert(table.end(), end.begin(), end.end());
        table.push_back('D');
        table.push_back('E');
    }
    std::ofstream(synthetic, std::ios::binary).write(reinterpret_cast<const char*>(table.data()),
                                                     static_cast<std::streamsize>(table.size()));
    return synthetic;
}

void lookups(benchmark::State& state, bool v6) {
    const auto file = tableFile(v6);
    const auto table = CountryTable::open(file);
    if (!table) {
        state.SkipWithError("no table");
        return;
    }
    std::mt19937_64 random(7);
    std::vector<std::vector<std::uint8_t>> keys(4096, std::vector<std::uint8_t>(v6 ? 16 : 4));
    for (auto& key : keys) {
        for (auto& byte : key) byte = static_cast<std::uint8_t>(random());
        if (v6) key[0] = 0x20;  // where the ranges are
    }
    std::size_t found = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        found += CountryTable::findCountry(keys[i++ % keys.size()], table->bytes()).has_value();
    }
    state.counters["records"] = static_cast<double>(table->bytes().size() / CountryTable::recordSize(v6 ? 16 : 4));
    state.counters["found%"] = 100.0 * static_cast<double>(found) / static_cast<double>(state.iterations());
    state.SetLabel(file.filename().string() + (file.string().find("quillmere-bench-") != std::string::npos ? " (synthetic)" : " (DB-IP Lite)"));
}
void BM_CountryLookupV4(benchmark::State& state) { lookups(state, false); }
void BM_CountryLookupV6(benchmark::State& state) { lookups(state, true); }
BENCHMARK(BM_CountryLookupV4);
BENCHMARK(BM_CountryLookupV6);

// The first lookup of a process: mapping the table, then one search.
void BM_CountryTableFirstMapping(benchmark::State& state) {
    const auto file = tableFile(state.range(0) == 6);
    std::vector<std::uint8_t> key(state.range(0) == 6 ? 16 : 4, 0x5A);
    for (auto _ : state) {
        auto table = CountryTable::open(file);
        benchmark::DoNotOptimize(CountryTable::findCountry(key, table->bytes()));
    }
}
BENCHMARK(BM_CountryTableFirstMapping)->Arg(4)->Arg(6)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm
