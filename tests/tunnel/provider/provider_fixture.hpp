/*
 * Runs a whole packet tunnel provider inside a test. environment() ties it to the fixture's fakes,
 * start() makes a host and a provider and calls startTunnel, and the test then moves time with
 * advance() and looks inside with read(). The provider works on its own queues, so the helpers
 * that set something going end in settle(). Callbacks share lists with the test's thread, and
 * `lock` guards those. settle(), advance() and read() need a provider, so start() or startWith()
 * has to come first.
 */
#pragma once

// A packet tunnel provider on virtual time with a fake host, scripted
// transports and probes, a resolver of the test's, catalogs signed at test
// time and its places under a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "platform/core/process_identity.hpp"
#include "platform/log/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/controlplane/runtime_value_store.hpp"
#include "devservice/peers/catalog_fixture.hpp"
#include "tests/support/fake_provider_host.hpp"
#include "tests/support/scripted_network_paths.hpp"
#include "tests/support/scripted_node_probes.hpp"
#include "tests/support/scripted_provider_transport.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/wait.hpp"
#include "tests/tunnel/provider/recording_diagnostics.hpp"
#include "tunnel/provider/packet_tunnel_provider.hpp"
#include "tests/support/test_diagnostics.hpp"
#include "tests/support/test_shared_store.hpp"

namespace qm::test {

// 24 + 2 + 24 = 50 characters, with '_' and '-' among them so that the two non-alphanumeric
// characters of URL-safe base64 are covered.
inline const std::string deviceToken = std::string(24, 'a') + "_-" + std::string(24, 'Z');

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment puts the defaults file and the keychain under this folder. permissions()
        // replaces the mode by default, so group and others end up with no access at all.
        std::filesystem::create_directories(dir.path() / "state");
        std::filesystem::permissions(dir.path() / "state", std::filesystem::perms::owner_all);
        diagnostics = diagnosticsFor(runtime, dir.path() / "connection-diagnostics-v1.json",
                                     identityUnder(dir.path(), ProcessRole::tunnel), tunnelRuntime);
        transports.setScript({});
    }

    void TearDown() override {
        // The provider is let go while the runtime, the folder and the fakes still exist: its
        // environment holds a plain pointer to the runtime and shares the diagnostics.
        provider.reset();
        diagnostics.reset();
    }

    Date now() const { return time->now(); }

    // Each call builds a new environment around the same fakes and files, so whatever a first
    // provider wrote or logged is still there for a second one in the same test.
    PacketTunnelProvider::Environment environment() {
        PacketTunnelProvider::Environment environment;
        environment.runtime = &runtime;
        environment.logger = Logger(logs, "com.tarnel.ostavpn", "tunnel");
        environment.defaultsFile = dir.path() / "state" / "defaults.json";
        environment.sharedStore = tunnelStore(tunnelRuntime);
        environment.tunnelRuntime = tunnelRuntime;
        environment.keychainDirectory = dir.path() / "state" / "keychain";
        // Made in SetUp(). It has to exist by now, because the next line calls it for its report.
        environment.diagnostics = diagnostics;
        environment.report = diagnostics->report();
        environment.recorder = events;
        environment.privileged = true;
        environment.makeTransport = transports.factory();
        environment.startProbe = probes.starter();
        environment.makePathMonitor = paths.factory();
        // Answers a lookup at once or keeps its completion for later, as holdReserveLookups says.
        // It captures the fixture, so the provider must not use it after the fixture is gone.
        environment.resolveReserveHost = [this](const ReserveConfiguration& reserve,
                                                ReserveConfiguration::AddressesCompletion done) {
            std::set<std::string> addresses;
            {
                std::lock_guard guard(lock);
                // Noted before the hold is looked at, so a test can see that a lookup has begun
                // while it is still unanswered. A reserve without a URL is noted as an empty
                // string.
                resolvedHosts.push_back(reserve.url ? reserve.url->host() : "");
                if (holdReserveLookups) {
                    // The completion has been moved away, so this path must return and leave the
                    // call below alone.
                    heldReserveLookups.push_back(std::move(done));
                    return;
                }
                addresses = reserveAddresses;
            }
            // Called with the lock released: the completion may run provider code that starts
            // another lookup, and a std::mutex cannot be locked twice by one thread.
            done(std::move(addresses));
        };
        return environment;
    }

    // Opened on the file that the environment names as its defaultsFile.
    DefaultsStore defaults() { return DefaultsStore(dir.path() / "state" / "defaults.json"); }

    // A configuration with the legacy node's values.
    static PropertyList legacyConfiguration() { return PropertyList{{"certificate", nodeCertificate()}}; }
    // A configuration with a catalog of `nodes` signed by the test's key.
    PropertyList catalogConfiguration(const std::vector<VPNNode>& nodes, std::optional<std::string> mode = std::nullopt) {
        auto configuration = legacyConfiguration();
        // Dated by virtual time, the clock the runtime runs on, and not by the machine's clock.
        // Catalog and key come from one signer, so the signature matches the key.
        configuration["nodeCatalog"] = signer.sign(makeCatalog(nodes, now(), std::move(mode)));
        configuration["catalogKey"] = signer.publicKey();
        return configuration;
    }

    // Adds no certificate by itself; the configuration should come from legacyConfiguration() or
    // catalogConfiguration(), which do.
    static TunnelProviderProtocol protocolWith(PropertyList configuration) {
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
        protocol.serverAddress = "203.0.113.5";
        protocol.passwordReference = Bytes{0x52, 0x45, 0x46};
        protocol.providerConfiguration = std::move(configuration);
        return protocol;
    }

    // The token is pasted into the JSON without escaping, so a quote or a backslash in it changes
    // or breaks the document.
    static PropertyList bootstrap(const std::string& token = deviceToken) {
        return PropertyList{{"com.quillmere.direct.bootstrap",
                             toBytes(R"({"token":")" + token + R"(","settings":{"kind":"direct-sync"}})")}};
    }

    // Makes the provider and starts it; returns once the start's first work ran.
    void start(PropertyList configuration, std::optional<PropertyList> options = bootstrap(),
               std::function<void(PacketTunnelProvider::Environment&)> adjust = {}) {
        startWith(protocolWith(std::move(configuration)), std::move(options), std::move(adjust));
    }
    // A second start in one test replaces the host and the provider but keeps the earlier
    // completions, so onlyFailure() counts over all starts.
    void startWith(TunnelProviderProtocol protocol, std::optional<PropertyList> options = bootstrap(),
                   std::function<void(PacketTunnelProvider::Environment&)> adjust = {}) {
        host = std::make_shared<FakeProviderHost>(std::move(protocol), 1000);
        auto env = environment();
        // Runs on the finished environment and before the provider takes it, so a test can
        // override any field.
        if (adjust) adjust(env);
        provider = PacketTunnelProvider::create(host, std::move(env));
        // May be called on another thread than the test's. Every call is stored, so a completion
        // that came twice would be noticed.
        provider->startTunnel(std::move(options), [this](std::optional<Error> error) {
            std::lock_guard guard(lock);
            completions.push_back(std::move(error));
        });
        // The start need not be complete after this: with a transport or a probe still unanswered,
        // `completions` can be empty.
        settle();
    }

    // Lets hops between the queues run out.
    void settle() { drainQueue(provider->stateQueue(), 6); }
    // Work that the new time sets off is posted to queues, so it is drained before the test looks.
    void advance(double seconds) {
        time->advance(seconds);
        settle();
    }

    // Reads the provider on its state queue.
    template <class Read>
    auto read(Read reader) {
        // The promise takes the reader's result type, so a reader has to return something; one
        // that returns void does not compile.
        std::promise<decltype(reader(*provider))> result;
        auto future = result.get_future();
        // Captures by reference, which works because this function waits for the answer before its
        // locals go. Called from the state queue itself, it would wait for a task that cannot run
        // until it returns.
        provider->stateQueue().post([&] { result.set_value(reader(*provider)); });
        return awaitFuture(future);
    }
    PacketTunnelProvider::State state() {
        return read([](const PacketTunnelProvider& p) { return p.state(); });
    }
    std::string progress() {
        return read([](const PacketTunnelProvider& p) { return p.progress(); });
    }

    std::vector<std::optional<Error>> startCompletions() {
        std::lock_guard guard(lock);
        return completions;
    }
    // The one completion's error; fails the test unless exactly one came, with an error.
    Error onlyFailure() {
        const auto all = startCompletions();
        // A start that succeeded also ends here, with "got 1" in the message, as its one
        // completion carries no error.
        if (all.size() != 1 || !all.front()) {
            ADD_FAILURE() << "expected exactly one failed start, got " << all.size();
            // A placeholder, so that the calling test goes on with a recorded failure and never
            // dereferences an empty optional.
            return Error("", 0, "");
        }
        return *all.front();
    }

    static TunnelWelcome welcome(std::optional<std::string> fullTunnelUntil = std::nullopt) {
        TunnelWelcome welcome;
        welcome.version = 1;
        welcome.ipv4 = "10.7.0.2";
        welcome.ipv6 = "fd00:7::2";
        welcome.mtu = 1280;
        welcome.policyVersion = "1";
        welcome.fullTunnelUntil = std::move(fullTunnelUntil);
        return welcome;
    }

    // Guards the completions, the resolved hosts and the held lookups, which callbacks fill while
    // the test reads them.
    std::mutex lock;
    TempDir dir;
    // Declared before the runtime, which takes it in its initializer. The provider stands further
    // down, so it is also destroyed before either of them.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{2, time};
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    // The tunnel's runtime state, as the daemon's services set holds it.
    std::shared_ptr<FerrowinRuntime> tunnelRuntime = std::make_shared<FerrowinRuntime>();
    std::shared_ptr<ConnectionDiagnostics> diagnostics;
    std::shared_ptr<RecordingDiagnostics> events = std::make_shared<RecordingDiagnostics>();
    ScriptedTransportFactory transports;
    ScriptedNodeProbes probes;
    ScriptedNetworkPaths paths;
    CatalogSigner signer;
    // The reserve host's lookups answer these addresses at once, unless held:
    // a held lookup hangs until answerReserveLookups().
    std::set<std::string> reserveAddresses{"198.51.100.20", "2001:db8::20"};
    std::vector<std::string> resolvedHosts;
    bool holdReserveLookups = false;
    std::vector<ReserveConfiguration::AddressesCompletion> heldReserveLookups;
    // Each held lookup gets the addresses as they are now, not as they were when it began.
    // holdReserveLookups stays as it is, so while it is set later lookups are held again.
    void answerReserveLookups() {
        std::vector<ReserveConfiguration::AddressesCompletion> held;
        std::set<std::string> addresses;
        {
            std::lock_guard guard(lock);
            // Takes the whole list under the lock and calls it outside. A lookup started by one of
            // these completions goes into the emptied list and cannot disturb the loop.
            held.swap(heldReserveLookups);
            addresses = reserveAddresses;
        }
        for (auto& done : held) done(addresses);
        settle();
    }
    std::shared_ptr<FakeProviderHost> host;
    std::shared_ptr<PacketTunnelProvider> provider;
    std::vector<std::optional<Error>> completions;
};

}  // namespace qm::test
