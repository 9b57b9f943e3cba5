#pragma once

// The packet tunnel provider: one object per tunnel start, run by the daemon
// for the user whose configuration started it. It reads the configuration
// and the device token, chooses and verifies the node catalog, and runs the
// connect loop: node choice, one transport per attempt, the node's welcome,
// interruptions, retries and the terminal failure, calling the host's start
// completion exactly once.
//
// Threading: every field lives on the state queue
// ("com.tarnel.ostavpn.provider"). The host's calls, the transport's
// callbacks, probes and timers hop to it; they hold the provider weakly
// (but for the start hop) and carry the generation they were made under,
// doing nothing once it is stale or the provider stopped running.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <sys/types.h>

#include "platform/core/date.hpp"
#include "platform/log/logger.hpp"
#include "platform/net/network_path_monitor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/store/defaults_store.hpp"
#include "shared/controlplane/node_catalog.hpp"
#include "shared/connectionstate/connection_snapshot.hpp"
#include "shared/connectionstate/browser_tunnel_state.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "shared/controlplane/reserve_configuration.hpp"
#include "tunnel/daemon/tunnel_provider.hpp"
#include "tunnel/provider/diagnostics_recorder.hpp"
#include "tunnel/provider/node_probe_starter.hpp"
#include "tunnel/provider/node_selector.hpp"
#include "tunnel/provider/probe_pass.hpp"
#include "tunnel/provider/provider_configuration.hpp"
#include "tunnel/provider/provider_transport.hpp"
#include "tunnel/provider/service_health_source.hpp"
#include "tunnel/provider/tunnel_packet_loop.hpp"
#include "tunnel/provider/tunnel_settings_pump.hpp"

namespace qm {

class ConnectionDiagnostics;
class DnsFailureObserver;
class Runtime;
class ServiceHealthMonitor;

class PacketTunnelProvider final : public TunnelProvider,
                                   public std::enable_shared_from_this<PacketTunnelProvider>,
                                   private ServiceHealthSource {
public:
    static constexpr std::string_view queueLabel = "com.tarnel.ostavpn.provider";
    static constexpr std::string_view logSubsystem = "com.tarnel.ostavpn";
    static constexpr std::string_view logCategory = "tunnel";

    static constexpr double attemptDeadline = 12.0;
    static constexpr double probeTimeout = 3.0;
    static constexpr double probeFreshness = 30.0;
    static constexpr double quicCooldown = 600.0;
    static constexpr double nextNodeDelay = 0.1;
    static constexpr double reserveRecordLifetime = 60.0;

    // What a provider runs on, given by the daemon's main (or a test).
    struct Environment {
        Runtime* runtime = nullptr;
        // Subsystem "com.tarnel.ostavpn", category "tunnel".
        Logger logger;
        // The tunnel's user defaults (catalogs, last nodes).
        std::filesystem::path defaultsFile;
        // The daemon's keychain directory (root-only).
        std::filesystem::path keychainDirectory;
        // The records shared with the app (the tunnel's: its runtime value
        // store): the browser state, the support marker and journal.
        SharedSecureStore sharedStore;
        // The tunnel's runtime state, the one under `sharedStore`: the app's
        // settings land in it, the replies and the progress line come from it.
        std::shared_ptr<FerrowinRuntime> tunnelRuntime;
        // The program's support report: the journal of the open connection
        // check gets the progress lines and interruptions.
        std::shared_ptr<SupportReport> report;
        // The program's diagnostics service (the upload token, the app's
        // settings) and the provider's events into it; without a recorder
        // the events go to `diagnostics`.
        std::shared_ptr<ConnectionDiagnostics> diagnostics;
        std::shared_ptr<DiagnosticsRecorder> recorder;
        // The process is the tunnel daemon, running as root.
        bool privileged = false;
        ProviderTransportFactory makeTransport;
        NodeProbeStarter startProbe;
        // Looks up the numeric addresses of the reserve entry's host without
        // blocking the caller; `done` may run on any thread, or never when
        // the lookup hangs. Empty: the system resolver, on the runtime.
        std::function<void(const ReserveConfiguration& reserve, ReserveConfiguration::AddressesCompletion done)>
            resolveReserveHost;
        // The network path monitor of each start, on the queue it is given.
        NetworkPathMonitor::Factory makePathMonitor = [](SerialQueue queue) {
            return NetworkPathMonitor::make(std::move(queue));
        };
    };

    // The provider's fields, in their order, with the values of a new
    // provider. Read and written only on the state queue. The settings
    // pump's fields (the settings queue, the applied welcome, the route
    // leases, the release) are the pump's, the read gate and the byte
    // counters the packet loop's.
    struct State {
        std::shared_ptr<ProviderTransport> transport;
        StartCompletion startCompletion;
        bool running = false;
        bool ready = false;
        std::int64_t generation = 0;
        std::set<std::string> rejectedNodes;
        int retries = 0;
        Date diagnosticAttempt;
        std::optional<double> recoveryStarted;
        Cancelable retry;
        std::optional<std::string> pathSignature;
        std::shared_ptr<NetworkPathMonitor> monitor;
        std::string host;
        std::uint16_t port = ProviderConfiguration::defaultPort;
        Bytes certificate;
        std::string token;
        std::vector<VPNNode> nodes;
        bool smartMode = false;
        std::vector<std::string> smartNodeOrder;
        std::optional<NodeCatalog> catalog;
        Bytes catalogKey;
        std::optional<bool> expectedFullTunnel;
        std::string preferredNodeID;
        NodeSelector selector;
        // The probes of the running pass, by node id (cancelProbes ends them).
        std::map<std::string, Cancelable> probes;
        std::optional<Date> lastProbeAt;
        std::optional<VPNNode> currentNode;
        std::string connectionSession;
        std::optional<double> connectionReadyAt;
        std::map<std::string, Date> quicRetryAfter;
        bool quicAttempt = false;
        std::optional<VPNNode> tlsRetryNode;
        std::string networkClass = "unknown";
        std::set<std::string> knownEndpoints;
        Date browserSnapshotAt = Date::distantPast();
        std::optional<Bytes> uiProgressReference;
        std::string uiProgressAttempt;
        std::optional<Url> reserveURL;
        std::optional<std::string> reserveTicket;
        std::optional<std::string> reserveNodeID;
        // The numeric address the last welcomed connection reached, kept
        // outside the tunnel with `knownEndpoints` until another replaces it
        // (a reconnect to the same address changes nothing).
        std::optional<std::string> connectedAddress;
    };

    static std::shared_ptr<PacketTunnelProvider> create(std::shared_ptr<ProviderHost> host, Environment environment);
    ~PacketTunnelProvider() override;
    // A new provider per start, for the daemon.
    static TunnelProviderFactory factory(Environment environment);

    // TunnelProvider: each hops to the state queue.
    void startTunnel(std::optional<PropertyList> options, StartCompletion completion) override;
    void stopTunnel(tunnelhost::TunnelStopReason reason, StopCompletion completion) override;
    void handleAppMessage(Bytes message, MessageCompletion completion) override;
    void sleep(StopCompletion completion) override;
    void wake() override;

    const SerialQueue& stateQueue() const noexcept { return stateQueue_; }
    // The fields; only on the state queue.
    const State& state() const noexcept { return state_; }
    // The last progress text; only on the state queue.
    const std::string& progress() const noexcept { return progress_; }
    // The service connection health and status samples (their consent gate,
    // tick, context and transport label); only on the state queue.
    const ServiceHealthMonitor& serviceHealth() const noexcept { return *serviceHealth_; }
    // The settings pump and the packet loop; only on the state queue.
    const TunnelSettingsPump& settingsPump() const noexcept { return *settings_; }
    const TunnelPacketLoop& packetLoop() const noexcept { return *packets_; }

    // The catalog a start uses: the configuration's, verified (its errors
    // are thrown), unless `stored` (the last one a tunnel accepted) verifies
    // too and has a strictly greater version. Time checks only in the smart
    // mode, which also expects the catalog's mode "smart".
    static NodeCatalog chooseCatalog(const Bytes& configured, const Bytes& key, const std::optional<Bytes>& stored,
                                     bool smartMode, Date now);
    // max(60, 12 × active nodes + 10) seconds.
    static double startDeadline(const std::vector<VPNNode>& nodes);
    // Whether the welcome's full-tunnel window is open at `now`.
    static bool fullTunnelActive(const TunnelWelcome& welcome, Date now);

    // Retries count from zero again once a connection has been ready this
    // long.
    static constexpr double stableConnectionSeconds = 60.0;

private:
    class DataChannelHooks;

    PacketTunnelProvider(std::shared_ptr<ProviderHost> host, Environment environment);

    // The start.
    void acceptStart(std::optional<PropertyList> options, StartCompletion completion);
    void configure(StartCompletion completion);
    bool chooseNodes(const ProviderConfiguration& configuration);
    ReserveConfiguration reserveRecord() const;
    bool enterReserveMode(const std::set<std::string>& addresses);
    // The start once the configuration, the catalog and the reserve entry
    // have passed: running, the health timer, the path monitor, the start
    // deadline and the first attempt.
    void beginRun();
    // Looks the reserve entry's host up off the state queue; `then` runs on
    // the state queue with the addresses while the provider exists.
    void lookUpReserveHost(const ReserveConfiguration& reserve,
                           std::function<void(PacketTunnelProvider& self, std::set<std::string> addresses)> then);
    std::string configuredModeLabel() const;
    std::vector<VPNNode> candidateNodes() const;

    // The connect loop.
    void connectNextNode();
    void probeCandidates(std::int64_t generation);
    void probeFinished(const VPNNode& node, std::optional<double> latency, std::int64_t generation,
                       const std::shared_ptr<ProbePass>& pass);
    void cancelProbes();
    void checkWelcome(const TunnelWelcome& welcome, std::int64_t generation, const VPNNode& node,
                      std::weak_ptr<ProviderTransport> transport);
    void finishWelcomeCheck(const TunnelWelcome& welcome, std::int64_t generation, const std::optional<Error>& error);
    void attemptDeadlineFired(std::int64_t generation);
    void handleInterruption(const Error& error, std::int64_t generation);
    void finishWithFailure(const Error& error);
    void endRun();
    void checkStartDeadline();
    void stop(tunnelhost::TunnelStopReason reason, StopCompletion completion);
    ProviderTransport::Callbacks transportCallbacks(std::int64_t generation, const VPNNode& node,
                                                    std::weak_ptr<ProviderTransport> transport);
    void dropTransport();
    void scheduleRetry(double delaySeconds);
    std::optional<std::string> lastNodeID() const;

    // Work of later stages, each a seam that does nothing yet.
    void setProgress(const std::string& text);
    void refreshBrowserState(bool force);
    // Service health and status samples (packet_tunnel_provider_service_health.cpp).
    void attachServiceHealth();
    void startServiceHealthTimer();
    void stopServiceHealth();
    void interruptPendingServiceConnections();
    void reportServiceHealth(bool force);
    void sampleStatus(bool urgent);
    void refreshServiceConsent();
    // Every packet the packet loop passes while running and ready: the
    // device's before it is sent, the node's before it is written.
    void observeServicePacket(std::span<const std::uint8_t> packet, bool inbound);
    // Every node packet the loop writes, after observeServicePacket: DNS
    // answers with an error become diagnostics events.
    void inspectInboundPacket(std::span<const std::uint8_t> packet);
    // The confirmed data channel's transport names itself.
    void setServiceTransport(std::int64_t generation, const std::string& name);
    // "reserve", "smart", "full" while the applied welcome's full-tunnel
    // window is open, else "services".
    std::string modeLabel() const;

    // ServiceHealthSource, for the monitor.
    bool isRunning() const override;
    std::int64_t currentGeneration() const override;
    bool hasReserveURL() const override;
    void fillServiceContext(ServiceContext& context) const override;
    Metrics providerMetrics() const override;
    bool requestTransportMetrics(std::function<void(Metrics)> completion) override;
    void refreshBrowserStateOnTick() override;
    void startPathMonitor();
    void stopPathMonitor();
    // Judges a pushed catalog against what the provider holds now (in
    // reserve mode first without, then with the entry's addresses).
    void evaluateCatalog(Bytes catalogJson, const std::optional<std::set<std::string>>& reserveAddresses);

    // Network settings and the data channel
    // (packet_tunnel_provider_data_channel.cpp).
    void enqueueSettings(const TunnelWelcome& welcome, std::optional<std::uint64_t> revision,
                         std::int64_t generation);
    void requestSettingsRelease(std::function<void()> completion);
    void confirmSettings(const TunnelWelcome& welcome, std::optional<std::uint64_t> revision,
                         std::int64_t generation);
    void dataChannelConfirmed(const TunnelWelcome& welcome, std::int64_t generation, const std::optional<Error>& error);
    void receivePolicy(const TunnelPolicyUpdate& update, std::int64_t generation);
    void addSentBytes(std::int64_t bytes, std::int64_t generation);
    void deliverPackets(const PacketBatch& packets, std::int64_t generation);
    void logTransportDiagnostic(const std::string& line);
    // The transport's line for each read of the stream, which the log leaves out.
    static bool isReceivedBytesLine(std::string_view line) { return line.starts_with("control received bytes="); }
    void acceptCatalog(Bytes catalogJson, std::int64_t generation);

    // App messages and the runtime exchange.
    void answerDirectSync(const FerrowinRuntime::Settings& settings, const MessageCompletion& completion);
    void answerSiteStatus(const std::string& domain, const MessageCompletion& completion);
    void answerSnapshot(const MessageCompletion& completion);
    void diagnosticsChanged();
    BrowserTunnelState browserTunnelState() const;
    ConnectionSnapshot connectionSnapshot() const;

    // Network path, sleep and the ordered stop.
    void handlePathUpdate(const NetworkPath& path);
    void finishPathConfirmation(std::int64_t generation, bool confirmed);
    void prepareForSleep(StopCompletion completion);
    // A platform event in the diagnostics: no mode, node or transport.
    void recordPlatformEvent(const std::string& kind, const std::string& network, double duration,
                             const std::string& code);
    void resetRetriesIfStable(std::int64_t generation);
    // A new read loop and an empty settings queue (start, terminal failure, stop).
    void newPacketEpoch();
    void attachDataChannel();

    void recordEvent(const std::string& kind, const std::string& mode, const std::string& node,
                     const std::string& code);
    Date now() const;

    std::shared_ptr<ProviderHost> host_;
    Environment environment_;
    SerialQueue stateQueue_;
    DefaultsStore defaults_;
    State state_;
    std::string progress_;
    std::shared_ptr<ServiceHealthMonitor> serviceHealth_;
    std::unique_ptr<DnsFailureObserver> dnsFailures_;
    std::shared_ptr<DataChannelHooks> hooks_;
    std::shared_ptr<TunnelSettingsPump> settings_;
    std::shared_ptr<TunnelPacketLoop> packets_;
};

}  // namespace qm
