/*
 * Carries one tunnel start from the configuration to a working node and looks for a new one
 * whenever the connection breaks. configure fills state_ and hands over to beginRun;
 * connectNextNode then makes one attempt, which leads through checkWelcome and a ping to the
 * network settings, or through handleInterruption and the retry timer back to connectNextNode.
 * finishWithFailure ends the run for good. Raising state_.generation is what retires an attempt:
 * late welcomes, pings, probe answers and failures that carry the older number no longer change
 * state_.
 */
#include "tunnel/provider/packet_tunnel_provider.hpp"

#include <algorithm>
#include <mutex>

#include "platform/core/osta_error.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"
#include "tunnel/provider/attempt_labels.hpp"
#include "tunnel/provider/connection_diagnostics_recorder.hpp"
#include "tunnel/provider/dns_failure_observer.hpp"
#include "tunnel/provider/ferrowin_bootstrap.hpp"
#include "tunnel/provider/provider_texts.hpp"
#include "tunnel/provider/service_health_monitor.hpp"

namespace qm {

namespace {

// User-defaults keys of the tunnel.
constexpr std::string_view nodeCatalogKey = "nodeCatalog";
// Separate from nodeCatalog because chooseCatalog verifies the two kinds with different mode
// strings and time checks; chooseNodes picks the key by smartMode.
constexpr std::string_view smartNodeCatalogKey = "smartNodeCatalog";
// Read bare and with the network class appended, as in "lastNode.unknown"; see lastNodeID for the
// order.
constexpr std::string_view lastNodeKey = "lastNode";

// Inactive nodes are left out so that nodes the selector cannot choose neither lengthen the start
// deadline nor raise the retry limit.
std::size_t activeCount(const std::vector<VPNNode>& nodes) {
    return static_cast<std::size_t>(std::count_if(nodes.begin(), nodes.end(), isActiveNode));
}

}  // namespace

// Relies on the member order in the class: environment_ is set before stateQueue_ and defaults_,
// which read the runtime and the file from it and not from the moved parameter.
PacketTunnelProvider::PacketTunnelProvider(std::shared_ptr<ProviderHost> host, Environment environment)
    : host_(std::move(host)), environment_(std::move(environment)),
      stateQueue_(*environment_.runtime, std::string(queueLabel)), defaults_(environment_.defaultsFile) {
    // recordEvent calls the recorder without a null check, so one must exist from here on.
    if (!environment_.recorder) {
        environment_.recorder = std::make_shared<ConnectionDiagnosticsRecorder>(environment_.diagnostics);
    }
    if (!environment_.resolveReserveHost) {
        // Captures the executor alone, so a lookup still running does not keep the provider alive.
        environment_.resolveReserveHost = [executor = environment_.runtime->executor()](
                                              const ReserveConfiguration& reserve,
                                              ReserveConfiguration::AddressesCompletion done) {
            reserve.resolveHostAddresses(executor, std::move(done));
        };
    }
    // Starting values for what is recorded before the first attempt; connectNextNode renews both
    // for each attempt.
    state_.diagnosticAttempt = now();
    state_.connectionSession = randomUUIDString();
}

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::create(std::shared_ptr<ProviderHost> host,
                                                                   Environment environment) {
    // Built in two steps because weak_from_this() has no owner to refer to inside the constructor.
    // The constructor leaves settings_, packets_ and serviceHealth_ empty while the start uses
    // them unchecked, so the two attach calls must come before the provider is handed out.
    auto provider =
        std::shared_ptr<PacketTunnelProvider>(new PacketTunnelProvider(std::move(host), std::move(environment)));
    provider->attachServiceHealth();
    provider->attachDataChannel();
    return provider;
}

// Each start copies the environment, so the recorder and resolver that the constructor fills in
// belong to one provider, while the objects behind the shared pointers are common to all of them.
TunnelProviderFactory PacketTunnelProvider::factory(Environment environment) {
    return [environment = std::move(environment)](std::shared_ptr<ProviderHost> host) -> std::shared_ptr<TunnelProvider> {
        return create(std::move(host), environment);
    };
}

// Retry windows, cool-downs, probe age and catalog checks all take their time from this one clock,
// so they can be compared with each other.
Date PacketTunnelProvider::now() const { return environment_.runtime->clock().now(); }

// --- Host entries ---

void PacketTunnelProvider::startTunnel(std::optional<PropertyList> options, StartCompletion completion) {
    // The start hop holds the provider until its work has run.
    stateQueue_.post([self = shared_from_this(), options = std::move(options),
                      completion = std::move(completion)]() mutable {
        self->acceptStart(std::move(options), std::move(completion));
    });
}

void PacketTunnelProvider::stopTunnel(tunnelhost::TunnelStopReason reason, StopCompletion completion) {
    // Holds the provider strongly, as the start does: the stop still runs, and can answer its
    // completion, when the host lets go of its pointer right after the call.
    stateQueue_.post([self = shared_from_this(), reason, completion = std::move(completion)]() mutable {
        self->stop(reason, std::move(completion));
    });
}

// --- The start ---

void PacketTunnelProvider::acceptStart(std::optional<PropertyList> options, StartCompletion completion) {
    // Refusals in this method answer the completion directly. It is not yet in state_, so
    // finishWithFailure would find no start to answer and would cancel the tunnel through the host
    // instead.
    const auto& protocol = host_->protocolConfiguration();
    if (protocol.providerBundleIdentifier != ferrowinProviderIdentifier || !protocol.passwordReference) {
        completion(OstaError::permanent(std::string(ProviderText::noAccessConfiguration)));
        return;
    }
    try {
        const SystemCredentialStore store(environment_.keychainDirectory, host_->sessionOwner());
        // The token has to be in state_ before configure runs, which passes it to the diagnostics;
        // later every connect sends it.
        state_.token = acceptStartBootstrap(*environment_.tunnelRuntime, store, environment_.privileged,
                                            *protocol.passwordReference, options, *environment_.diagnostics);
    } catch (const Error& error) {
        completion(error);
        return;
    }
    configure(std::move(completion));
}

// Clears what belongs to a single run, then fills state_ from the configuration step by step. The
// completion is stored first, so that a step that fails can report through finishWithFailure and
// return; running stays false until beginRun.
void PacketTunnelProvider::configure(StartCompletion completion) {
    auto& s = state_;
    s.startCompletion = std::move(completion);
    newPacketEpoch();
    s.ready = false;
    s.retries = 0;
    s.rejectedNodes.clear();
    settings_->reset();
    s.reserveURL.reset();
    s.reserveTicket.reset();
    s.reserveNodeID.reset();
    s.pathSignature.reset();
    s.lastProbeAt.reset();
    s.connectedAddress.reset();

    const auto& protocol = host_->protocolConfiguration();
    ProviderConfiguration configuration;
    try {
        configuration = ProviderConfiguration::readAccess(protocol);
    } catch (const Error& error) {
        finishWithFailure(error);
        return;
    }
    s.uiProgressReference = configuration.uiProgressReference;
    s.uiProgressAttempt = configuration.uiProgressAttempt;
    setProgress(std::string(ProviderText::preparing));
    s.host = configuration.serverAddress;
    s.port = configuration.port;
    s.certificate = configuration.certificate;
    s.expectedFullTunnel = configuration.fullTunnelExpected;
    s.smartMode = configuration.smartMode;
    s.smartNodeOrder = configuration.smartNodeOrder;
    // Read after the mode fields are set, so a bad reserve entry is recorded as "smart", "full" or
    // "services". The label "reserve" cannot appear yet, because reserveURL was cleared above.
    try {
        configuration.reserve = ProviderConfiguration::readReserve(*protocol.providerConfiguration);
    } catch (const Error& error) {
        finishWithFailure(error);
        return;
    }
    if (configuration.reserve) {
        s.reserveURL = configuration.reserve->url;
        s.reserveTicket = configuration.reserve->ticket;
        s.reserveNodeID = configuration.reserve->nodeID;
    }
    s.preferredNodeID = configuration.preferredNodeID;
    environment_.diagnostics->updateToken(s.token);
    recordEvent("connect", configuredModeLabel(), "", "");

    // On false finishWithFailure has already ended the start, so nothing more may be done here.
    if (!chooseNodes(configuration)) return;
    s.knownEndpoints.clear();
    // Filled before enterReserveMode narrows the list, so the hosts of all catalog nodes stay in
    // the set even when only one node remains to connect to.
    for (const auto& node : s.nodes) s.knownEndpoints.insert(node.host);
    if (!s.reserveURL) {
        beginRun();
        return;
    }
    // The name lookup may take long: it runs off the state queue, so a stop
    // or the app's messages are answered meanwhile. A stop (or a terminal
    // failure) ends the start and raises the generation; a late answer then
    // does nothing.
    lookUpReserveHost(reserveRecord(), [generation = s.generation](PacketTunnelProvider& self,
                                                                    std::set<std::string> addresses) {
        // running is still false during the lookup and cannot tell an ended start from an open
        // one; the waiting completion and the unchanged generation can.
        if (!self.state_.startCompletion || self.state_.generation != generation) return;
        if (self.enterReserveMode(addresses)) self.beginRun();
    });
}

void PacketTunnelProvider::lookUpReserveHost(
    const ReserveConfiguration& reserve,
    std::function<void(PacketTunnelProvider& self, std::set<std::string> addresses)> then) {
    // The queue is captured by value, so the answer can be posted from whatever thread it arrives
    // on without touching the provider, which is locked only once the work runs on the queue.
    environment_.resolveReserveHost(reserve, [weak = weak_from_this(), queue = stateQueue_,
                                              then = std::move(then)](std::set<std::string> addresses) mutable {
        queue.post([weak, then = std::move(then), addresses = std::move(addresses)]() mutable {
            if (auto self = weak.lock()) then(*self, std::move(addresses));
        });
    });
}

void PacketTunnelProvider::beginRun() {
    auto& s = state_;
    // Must be set before connectNextNode, which returns early when the provider is not running.
    s.running = true;
    startServiceHealthTimer();
    startPathMonitor();
    // No handle is kept, so a start that succeeds does not cancel this timer; checkStartDeadline
    // sorts that case out when it fires.
    stateQueue_.postAfter(startDeadline(s.nodes), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->checkStartDeadline();
    });
    connectNextNode();
}

bool PacketTunnelProvider::chooseNodes(const ProviderConfiguration& configuration) {
    auto& s = state_;
    // Without a catalog or its key the server address of the configuration becomes the only node.
    // Its state has to be "active", or connectNextNode would find no usable candidate.
    if (!configuration.nodeCatalog || !configuration.catalogKey) {
        VPNNode legacy;
        legacy.id = "legacy";
        legacy.host = configuration.serverAddress;
        legacy.port = configuration.port;
        legacy.certificate = configuration.certificate;
        legacy.state = "active";
        s.nodes = {legacy};
        return true;
    }
    s.catalogKey = *configuration.catalogKey;
    auto stored = defaults_.data(s.smartMode ? smartNodeCatalogKey : nodeCatalogKey).value;
    try {
        s.catalog = chooseCatalog(*configuration.nodeCatalog, s.catalogKey, stored, s.smartMode, now());
    } catch (const Error& error) {
        finishWithFailure(error);
        return false;
    }
    s.nodes = s.catalog->nodes;
    return true;
}

NodeCatalog PacketTunnelProvider::chooseCatalog(const Bytes& configured, const Bytes& key,
                                                const std::optional<Bytes>& stored, bool smartMode, Date now) {
    const std::string_view mode = smartMode ? "smart" : "";
    // Stands outside the try block on purpose: an error in the configured catalog must reach
    // chooseNodes and end the start, while an error in the stored one only discards that copy.
    auto chosen = SignedNodeCatalog::verify(configured, key, now, !smartMode, mode);
    if (!stored) return chosen;
    try {
        auto kept = SignedNodeCatalog::verify(*stored, key, now, !smartMode, mode);
        // Configured 7 and stored 8 gives the stored catalog; 7 and 7 keeps the configured one. A
        // start with an older configuration therefore does not fall back behind a catalog already
        // accepted.
        if (kept.version > chosen.version) return kept;
    } catch (const Error&) {
        // A stored catalog that no longer verifies is not used.
    }
    return chosen;
}

ReserveConfiguration PacketTunnelProvider::reserveRecord() const {
    ReserveConfiguration reserve;
    reserve.enabled = true;
    reserve.url = state_.reserveURL;
    reserve.nodeID = state_.reserveNodeID;
    reserve.ticket = state_.reserveTicket;
    // state_ keeps no expiry of the entry, so each record built here gets a new one, 60 seconds
    // from now.
    reserve.expiresAt = now() + reserveRecordLifetime;
    return reserve;
}

bool PacketTunnelProvider::enterReserveMode(const std::set<std::string>& addresses) {
    auto& s = state_;
    // Without an address the reserve host could not be added to the known endpoints, so the start
    // ends here instead of going on to an attempt.
    if (addresses.empty()) {
        finishWithFailure(OstaError::message(std::string(ProviderText::reserveHostUnresolved)));
        return false;
    }
    s.knownEndpoints.insert(addresses.begin(), addresses.end());
    // Needs reserveNodeID to hold a value. Only the id is compared: a node that is there but not
    // active passes this step and is turned down by connectNextNode.
    std::erase_if(s.nodes, [&](const VPNNode& node) { return node.id != *s.reserveNodeID; });
    if (s.nodes.empty()) {
        finishWithFailure(OstaError::permanent(std::string(ProviderText::reserveNodeMissing)));
        return false;
    }
    return true;
}

double PacketTunnelProvider::startDeadline(const std::vector<VPNNode>& nodes) {
    // The 12 equals attemptDeadline, which leaves time for one full attempt per active node plus
    // 10 seconds. Four nodes give 58, raised to 60; ten give 130.
    return std::max(60.0, 12.0 * static_cast<double>(activeCount(nodes)) + 10.0);
}

std::string PacketTunnelProvider::configuredModeLabel() const {
    // The order decides when several apply: a reserve entry hides the smart mode, which hides the
    // full tunnel. An unset expectation counts as "services".
    if (state_.reserveURL) return "reserve";
    if (state_.smartMode) return "smart";
    if (state_.expectedFullTunnel == true) return "full";
    return "services";
}

std::vector<VPNNode> PacketTunnelProvider::candidateNodes() const {
    // The chosen server narrows the list only when a full tunnel is expected without a reserve
    // entry; otherwise the empty id keeps every node. If the chosen id is not in the list the
    // result is empty, which connectNextNode reports as an unavailable server.
    const bool chosenServerOnly = !state_.reserveURL && state_.expectedFullTunnel == true;
    return preferredNodes(state_.nodes, chosenServerOnly ? state_.preferredNodeID : std::string());
}

// --- The connect loop ---

std::optional<std::string> PacketTunnelProvider::lastNodeID() const {
    // The node remembered for the present kind of network comes first; the general entry serves
    // networks that have none of their own.
    if (auto node = defaults_.string(std::string(lastNodeKey) + "." + state_.networkClass).value) return node;
    return defaults_.string(lastNodeKey).value;
}

void PacketTunnelProvider::dropTransport() {
    // Does nothing without a transport, so handleInterruption and the connectNextNode that follows
    // it can both call this.
    if (state_.transport) state_.transport->stop();
    state_.transport.reset();
}

void PacketTunnelProvider::scheduleRetry(double delaySeconds) {
    // At most one retry may be pending. Two timers would start two attempts, the second cutting
    // off the first.
    state_.retry.cancel();
    state_.retry = stateQueue_.postAfter(delaySeconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->connectNextNode();
    });
}

void PacketTunnelProvider::connectNextNode() {
    // One pass of the loop: retire the previous attempt, probe if the measurements are too old,
    // choose a node and open a transport. It is entered from beginRun, from the retry timer and
    // again from probeFinished once the latencies are known.
    auto& s = state_;
    interruptPendingServiceConnections();
    reportServiceHealth(true);
    serviceHealth_->clearServiceTransport();
    if (!s.running) return;

    s.retry.cancel();
    s.retry = Cancelable();
    // Raised before any of the returns below, so the callbacks and the deadline of the previous
    // attempt are stale even when this pass only probes or schedules a retry.
    const std::int64_t generation = ++s.generation;
    cancelProbes();
    s.ready = false;
    dropTransport();
    refreshBrowserState(true);

    auto candidates = candidateNodes();
    // Probing pays only when there is a choice. A pass 12 seconds old is reused, one 31 seconds
    // old is repeated. After a pass probeFinished sets lastProbeAt and calls this method again,
    // which then goes past this branch.
    if (!s.reserveURL && candidates.size() >= 2 && (!s.lastProbeAt || now() - *s.lastProbeAt > probeFreshness)) {
        probeCandidates(generation);
        return;
    }
    const auto lastNode = lastNodeID();
    // nextNode returns nothing both when no node is active and when all are waiting out their
    // windows. Only the second case is worth a retry, so the first is sorted out here.
    if (std::none_of(candidates.begin(), candidates.end(), isActiveNode)) {
        finishWithFailure(OstaError::message(std::string(ProviderText::chosenServerUnavailable)));
        return;
    }
    std::optional<std::string> preferred = lastNode;
    // After a QUIC failure the same node is favoured for its second try, provided the candidates
    // still contain it unchanged and active; otherwise the last node keeps the preference.
    if (s.tlsRetryNode && std::any_of(candidates.begin(), candidates.end(), [&](const VPNNode& node) {
            return isActiveNode(node) && node == *s.tlsRetryNode;
        })) {
        preferred = s.tlsRetryNode->id;
    }
    // Cleared whether it was used or not, so the preference lasts for one choice only.
    s.tlsRetryNode.reset();

    const auto chosen = s.selector.nextNode(candidates, preferred, now(), s.smartNodeOrder);
    if (!chosen) {
        // Active nodes exist but all are within their windows: if the earliest ends in 3 seconds,
        // the loop wakes up in 3 seconds.
        scheduleRetry(s.selector.retryDelay(candidates, now()));
        return;
    }
    const VPNNode node = *chosen;
    setProgress(std::string(ProviderText::connectingPrefix) + tunnelNodeLabel(node.id));
    // The session id, ready time and packet counters are renewed together, so that nothing from
    // the previous connection is counted for this one.
    s.connectionSession = randomUUIDString();
    s.connectionReadyAt.reset();
    packets_->resetCounters();
    s.currentNode = node;
    s.host = node.host;
    s.port = node.port;
    s.certificate = node.certificate;
    s.diagnosticAttempt = now();
    recordEvent("reconnect", "", node.id, "");
    environment_.logger.notice(std::string(ProviderLog::tryingNode) + node.id + " network=" + s.networkClass);

    auto transport = environment_.makeTransport();
    s.transport = transport;
    // Set before connecting, so that no early event is missed. The callbacks get the transport as
    // a weak pointer; a strong one kept inside the transport would make it own itself.
    transport->setCallbacks(transportCallbacks(generation, node, transport));

    std::optional<std::uint16_t> quicPort = node.quicPort;
    // Within the cool-down the node is tried without a QUIC port. The entry is not removed
    // afterwards; it simply stops matching once its time has passed.
    if (auto cooldown = s.quicRetryAfter.find(node.id); cooldown != s.quicRetryAfter.end() && cooldown->second > now()) {
        environment_.logger.notice(std::string(ProviderLog::quicCooldown));
        quicPort.reset();
    }
    // handleInterruption reads this to decide whether a failure is held against QUIC or against
    // the node.
    s.quicAttempt = quicPort.has_value();
    if (s.reserveURL && s.reserveTicket) {
        transport->connectThroughReserve(*s.reserveURL, *s.reserveTicket, node.host, s.certificate, s.token);
    } else {
        transport->connect(quicPort, node.host, node.port, node.certificate, s.token, node.serverName,
                           node.tlsCertificate);
    }
    // Carries the generation instead of being cancelled: if the attempt has ended or become ready
    // by then, attemptDeadlineFired does nothing.
    stateQueue_.postAfter(attemptDeadline, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->attemptDeadlineFired(generation);
    });
}

ProviderTransport::Callbacks PacketTunnelProvider::transportCallbacks(std::int64_t generation, const VPNNode& node,
                                                                      std::weak_ptr<ProviderTransport> transport) {
    // Each callback hops to the state queue and holds the provider weakly.
    auto hop = [weak = weak_from_this(), queue = stateQueue_](auto work) {
        queue.post([weak, work = std::move(work)]() mutable {
            if (auto self = weak.lock()) work(*self);
        });
    };
    ProviderTransport::Callbacks callbacks;
    callbacks.onRemoteAddress = [hop, generation](const std::string& address) {
        // Captures by value, because the address is passed by reference and the work runs after
        // the transport's call has returned.
        hop([=](PacketTunnelProvider& self) {
            if (self.state_.running && self.state_.generation == generation) self.state_.connectedAddress = address;
        });
    };
    callbacks.onWelcome = [hop, generation, node, transport](const TunnelWelcome& welcome) {
        hop([=](PacketTunnelProvider& self) { self.checkWelcome(welcome, generation, node, transport); });
    };
    callbacks.onPolicy = [hop, generation](const TunnelPolicyUpdate& update) {
        hop([=](PacketTunnelProvider& self) { self.receivePolicy(update, generation); });
    };
    callbacks.onSentBytes = [hop, generation](std::int64_t bytes) {
        hop([=](PacketTunnelProvider& self) { self.addSentBytes(bytes, generation); });
    };
    // Packets that arrive while the hop of an earlier delivery is still
    // waiting ride along with it, in order: a burst of the stream costs one
    // hop, not one per delivery. The transport's views last only for its
    // call, so they are copied into one buffer; two buffers take turns, so
    // a busy tunnel allocates nothing here.
    struct InboundPackets {
        std::mutex mutex;
        PacketBatch waiting;
        PacketBatch spare;
    };
    callbacks.onPackets = [hop, generation, inbound = std::make_shared<InboundPackets>()](
                              ProviderTransport::PacketViews packets) {
        // An empty delivery would leave `waiting` empty and post a hop with nothing to deliver.
        if (packets.empty()) return;
        {
            std::lock_guard lock(inbound->mutex);
            // A filled `waiting` means that a hop is posted and has not taken its packets yet.
            // This must be read before adding, under the same lock. Deliveries of 3, 2 and 4
            // packets before the hop runs become one batch of 9.
            const bool hopWaiting = !inbound->waiting.empty();
            for (const auto packet : packets) inbound->waiting.add(packet);
            if (hopWaiting) return;
        }
        hop([generation, inbound](PacketTunnelProvider& self) {
            PacketBatch delivery;
            {
                std::lock_guard lock(inbound->mutex);
                // The first swap takes the waiting packets, the second puts the empty spare in
                // their place, so the next delivery sees an empty `waiting` and posts a new hop.
                std::swap(delivery, inbound->waiting);
                std::swap(inbound->waiting, inbound->spare);
            }
            // Runs without the mutex, so the transport can go on adding packets while this batch
            // is being written.
            self.deliverPackets(delivery, generation);
            // The spare must go back empty: leftover packets would be delivered twice and would
            // look like a hop already posted.
            delivery.clear();
            std::lock_guard lock(inbound->mutex);
            inbound->spare = std::move(delivery);
        });
    };
    callbacks.onDiagnostic = [hop](const std::string& line) {
        // Each read of the stream reports its size; the log leaves those out,
        // so they need no hop.
        if (isReceivedBytesLine(line)) return;
        // Carries no generation, so the last lines of a transport that has been replaced are still
        // passed on to the log.
        hop([=](PacketTunnelProvider& self) { self.logTransportDiagnostic(line); });
    };
    callbacks.onFailure = [hop, generation](const Error& error) {
        hop([=](PacketTunnelProvider& self) { self.handleInterruption(error, generation); });
    };
    // Without a key a pushed catalog could not be verified, so the callback is left unset, as with
    // the single node made from the server address.
    if (!state_.catalogKey.empty()) {
        callbacks.onCatalog = [hop, generation](Bytes catalogJson) {
            hop([catalogJson = std::move(catalogJson), generation](PacketTunnelProvider& self) mutable {
                self.acceptCatalog(std::move(catalogJson), generation);
            });
        };
    }
    return callbacks;
}

void PacketTunnelProvider::attemptDeadlineFired(std::int64_t generation) {
    // An attempt that became ready keeps its generation, so the ready flag is needed to tell
    // success from a timeout.
    if (!state_.running || state_.generation != generation || state_.ready) return;
    handleInterruption(OstaError::message(std::string(ProviderText::attemptTimedOut)), generation);
}

void PacketTunnelProvider::probeCandidates(std::int64_t generation) {
    // Probes all active candidates at the same time. The pass object is shared by their answers
    // and collects them until the last one is in.
    std::vector<VPNNode> active;
    for (const auto& node : candidateNodes()) {
        if (isActiveNode(node)) active.push_back(node);
    }
    if (active.empty()) {
        finishWithFailure(OstaError::message(std::string(ProviderText::chosenServerUnavailable)));
        return;
    }
    setProgress(std::string(ProviderText::probingPrefix) + std::to_string(active.size()));
    auto pass = std::make_shared<ProbePass>(active, generation);
    // Answers are recognised by node id in `probes`, so entries of an earlier pass must be gone
    // before the same ids are entered again.
    cancelProbes();
    for (const auto& node : active) {
        // The probe's answer hops here; a probe cancelled meanwhile is gone
        // from `probes` and never reports.
        auto answer = [weak = weak_from_this(), queue = stateQueue_, node, generation,
                       pass](std::optional<double> seconds) {
            queue.post([weak, node, generation, pass, seconds] {
                auto self = weak.lock();
                if (!self || !self->state_.probes.contains(node.id)) return;
                self->probeFinished(node, seconds, generation, pass);
            });
        };
        // The entry is made only after startProbe returns. An answer given at once still finds it,
        // because answers are posted to this queue and cannot run before this method ends.
        state_.probes[node.id] = environment_.startProbe(node, probeTimeout, std::move(answer));
    }
}

void PacketTunnelProvider::probeFinished(const VPNNode& node, std::optional<double> latency, std::int64_t generation,
                                         const std::shared_ptr<ProbePass>& pass) {
    if (!state_.running || state_.generation != generation) return;
    state_.probes.erase(node.id);
    const auto step = pass->finish(node, latency, tunnelNodeLabel(node.id));
    environment_.logger.notice(step.logLine);
    setProgress(step.progress);
    // The choice waits for every node's answer or timeout, so that the selector compares complete
    // measurements.
    if (!step.complete) return;
    // Set even if no node answered. Otherwise connectNextNode would probe again at once and never
    // come to an attempt.
    state_.lastProbeAt = now();
    state_.selector.recordProbePass(pass->answers(), pass->measured());
    connectNextNode();
}

void PacketTunnelProvider::cancelProbes() {
    // Each probe closes its connection and never answers; an answer already
    // on its way here finds its probe gone from `probes`.
    auto probes = std::move(state_.probes);
    // A moved-from map has unspecified content; clearing makes it certain that no old id is found.
    state_.probes.clear();
    for (auto& [id, probe] : probes) probe.cancel();
}

bool PacketTunnelProvider::fullTunnelActive(const TunnelWelcome& welcome, Date now) {
    if (!welcome.fullTunnelUntil) return false;
    // Times with and without fractional seconds are both accepted, one parse for each form. A text
    // that fits neither counts as no full tunnel, as does an end exactly at `now`.
    auto until = iso8601::parse(*welcome.fullTunnelUntil, iso8601::Fraction::required);
    if (!until) until = iso8601::parse(*welcome.fullTunnelUntil, iso8601::Fraction::forbidden);
    return until && *until > now;
}

void PacketTunnelProvider::checkWelcome(const TunnelWelcome& welcome, std::int64_t generation, const VPNNode& node,
                                        std::weak_ptr<ProviderTransport> transport) {
    if (!state_.running || state_.generation != generation) return;
    // A mismatch in either direction ends the attempt: a full tunnel expected but not granted, or
    // granted but not expected. With no expectation the welcome passes.
    if (state_.expectedFullTunnel && fullTunnelActive(welcome, now()) != *state_.expectedFullTunnel) {
        setProgress(std::string(ProviderText::waitingForMode));
        environment_.logger.notice(std::string(ProviderLog::modeNotApplied));
        handleInterruption(OstaError::message(std::string(ProviderText::modeMismatch)), generation);
        return;
    }
    setProgress(std::string(ProviderText::checkingChannelPrefix) + tunnelNodeLabel(node.id));
    auto current = transport.lock();
    // Gone already: the attempt deadline ends the attempt.
    if (!current) return;
    // The welcome alone does not lead to network settings; the channel has to answer a ping first,
    // so a connection that cannot carry an answer leaves the settings alone.
    current->ping([weak = weak_from_this(), queue = stateQueue_, welcome, generation](const std::optional<Error>& error) {
        queue.post([weak, welcome, generation, error] {
            if (auto self = weak.lock()) self->finishWelcomeCheck(welcome, generation, error);
        });
    });
}

void PacketTunnelProvider::finishWelcomeCheck(const TunnelWelcome& welcome, std::int64_t generation,
                                              const std::optional<Error>& error) {
    // Checked again because the attempt may have been replaced or stopped while the ping was under
    // way.
    if (!state_.running || state_.generation != generation) return;
    if (error) {
        handleInterruption(*error, generation);
        return;
    }
    environment_.logger.info("Pre-settings channel confirmed, generation=" + std::to_string(generation));
    enqueueSettings(welcome, std::nullopt, generation);
}

void PacketTunnelProvider::handleInterruption(const Error& error, std::int64_t generation) {
    // Decides what a failed attempt means: the end of the run, a second try without QUIC, or a
    // retry window for the node. Transport failures, the attempt deadline, a wrong mode and a
    // failed ping all arrive here.
    auto& s = state_;
    // Written before the generation check, so the journal also shows failures of attempts that
    // have already been replaced.
    environment_.report->record("failure", "", "",
                                error.domain() + " code=" + std::to_string(error.code()) +
                                    " attempt=" + std::to_string(generation));
    if (!s.running || s.generation != generation) return;

    sampleStatus(true);
    interruptPendingServiceConnections();
    reportServiceHealth(true);
    const std::string nodeID = s.currentNode ? s.currentNode->id : "";
    recordEvent("reconnect", configuredModeLabel(), nodeID, connectionFailureReason(error));
    environment_.logger.error(std::string(ProviderLog::interrupted) + error.text());
    // Measurements from before a working connection are treated as outdated and the next pass
    // probes again. An attempt that never became ready keeps them, so quick retries do not each
    // wait for probes.
    if (s.ready) s.lastProbeAt.reset();

    // Ends the run whatever the retry count, without trying another node.
    if (OstaError::isTrafficExhausted(error)) {
        finishWithFailure(error);
        return;
    }
    const bool permanent = OstaError::isPermanent(error);
    const auto candidates = candidateNodes();
    // A permanent refusal rules out one node, not the run. With a and b active, a refusal by a
    // moves on to b, and one by b as well ends the run.
    if (permanent) {
        if (s.currentNode) s.rejectedNodes.insert(s.currentNode->id);
        if (allActiveRejected(candidates, s.rejectedNodes)) {
            finishWithFailure(error);
            return;
        }
    }
    if (!permanent && s.quicAttempt && s.currentNode) {
        // QUIC failed: the node keeps its record and is tried next over
        // pinned TLS, without QUIC for the cool-down.
        s.quicRetryAfter[s.currentNode->id] = now() + quicCooldown;
        s.tlsRetryNode = s.currentNode;
    } else if (s.currentNode) {
        // The window recorded here is what turns the next choice towards another node: 300 seconds
        // if permanent, otherwise 5 to 60, growing with the failures.
        s.selector.recordFailure(s.currentNode->id, now(), permanent);
    }

    s.quicAttempt = false;
    // Raised before the transport is stopped, so whatever the stop sets off already belongs to a
    // stale attempt.
    s.generation += 1;
    s.ready = false;
    dropTransport();
    refreshBrowserState(true);
    // Settings still queued for the broken connection must not be applied once it is gone.
    settings_->clearQueue();

    // The limit holds only while the host waits for the start; afterwards the loop goes on
    // retrying. One or two active nodes allow 3 retries, so the fourth interruption ends the
    // start; three nodes allow 5, five allow 9.
    if (s.startCompletion) {
        const auto active = static_cast<int>(activeCount(candidates));
        const int limit = active < 2 ? 3 : 2 * active - 1;
        if (s.retries >= limit) {
            if (!s.reserveURL && s.expectedFullTunnel == true && !s.preferredNodeID.empty()) {
                finishWithFailure(OstaError::message(std::string(ProviderText::chosenServerFailed)));
            } else {
                finishWithFailure(error);
            }
            return;
        }
    }
    // Reasserting is reported only for a tunnel whose start was already answered; during the start
    // the host is still waiting for its completion.
    host_->setReasserting(!s.startCompletion);
    s.retries += 1;

    // Asks only whether some node is eligible, so preference and order are left out: they affect
    // which node wins, not whether there is one. If one is, the next attempt follows after 0.1
    // seconds, otherwise when the first window ends.
    NodeSelector probe = s.selector;
    const bool someoneEligible = probe.nextNode(candidates, std::nullopt, now(), {}).has_value();
    scheduleRetry(someoneEligible ? nextNodeDelay : s.selector.retryDelay(candidates, now()));
}

void PacketTunnelProvider::finishWithFailure(const Error& error) {
    // The event is recorded first, then the run is ended, and the host hears of the failure last,
    // after the settings have been released.
    auto& s = state_;
    const std::string nodeID = s.currentNode ? s.currentNode->id : "";
    recordEvent("stop", configuredModeLabel(), nodeID, "terminal_" + connectionFailureReason(error));
    endRun();

    auto start = std::move(s.startCompletion);
    // Cleared explicitly, as a moved-from function object may still test as set, and a set
    // completion stands for a start not yet answered.
    s.startCompletion = nullptr;
    // A start still open gets the error through its completion, even if the provider is gone by
    // then; a tunnel already up is cancelled through the host instead.
    requestSettingsRelease([weak = weak_from_this(), start = std::move(start), error] {
        if (start) {
            start(error);
        } else if (auto self = weak.lock()) {
            self->host_->cancelTunnelWithError(error);
        }
    });
}

// What a terminal failure and a stop both do, in this order, before the
// start completion and the settings release: nothing of the run may act
// afterwards, and the browser sees the tunnel go.
void PacketTunnelProvider::endRun() {
    auto& s = state_;
    cancelProbes();
    stopServiceHealth();
    s.running = false;
    s.ready = false;
    // Needed besides `running`: a reserve lookup begins before the run does and is dropped by its
    // generation.
    s.generation += 1;
    host_->setReasserting(false);
    newPacketEpoch();
    refreshBrowserState(true);
    s.retry.cancel();
    s.retry = Cancelable();
    stopPathMonitor();
    dropTransport();
}

void PacketTunnelProvider::checkStartDeadline() {
    // With the completion gone the start has been answered, and the deadline no longer applies.
    if (!state_.running || !state_.startCompletion) return;
    finishWithFailure(OstaError::message(std::string(ProviderText::noServerFound)));
}

void PacketTunnelProvider::recordEvent(const std::string& kind, const std::string& mode, const std::string& node,
                                       const std::string& code) {
    DiagnosticsRecord record;
    record.kind = kind;
    // The network is taken from the state at the time of the event; the other fields come from the
    // caller, left empty where they do not apply.
    record.network = state_.networkClass;
    record.mode = mode;
    record.node = node;
    record.code = code;
    environment_.recorder->record(record);
}

}  // namespace qm
