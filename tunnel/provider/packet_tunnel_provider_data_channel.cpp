// The provider's network settings and data channel: the welcome of a
// checked channel goes through the settings pump, the data channel is
// confirmed by a ping over the new routes (then the start completes and
// packets flow), policy revisions are applied and acknowledged, and the
// packet loop runs between the device and the transport.

#include "tunnel/provider/packet_tunnel_provider.hpp"

#include "platform/runtime/runtime.hpp"

namespace qm {

// The provider as its settings pump and packet loop see it. Held by the
// provider; the pump and the loop hold it weakly.
class PacketTunnelProvider::DataChannelHooks final : public TunnelSettingsOwner, public TunnelPacketLoopOwner {
public:
    explicit DataChannelHooks(PacketTunnelProvider& provider) : provider_(provider) {}

    // Both.
    void handleInterruption(const Error& error, std::int64_t generation) override {
        provider_.handleInterruption(error, generation);
    }

    // The settings pump.
    bool settingsRunning() const override { return provider_.state_.running; }
    std::int64_t settingsGeneration() const override { return provider_.state_.generation; }
    std::string settingsRemoteAddress() const override { return provider_.state_.host; }
    std::string settingsNetworkClass() const override { return provider_.state_.networkClass; }
    std::string settingsNodeId() const override {
        // An empty id stands for no node chosen yet; dataChannelConfirmed uses the same
        // convention.
        return provider_.state_.currentNode ? provider_.state_.currentNode->id : "";
    }
    // The known endpoints and the address the channel actually reached: a
    // node named by a host name, or a reserve entry whose name now resolves
    // to another address, would otherwise carry its own connection into the
    // tunnel.
    std::set<std::string> settingsKnownEndpoints() const override {
        // Works on a copy, so the reached address is added for this answer only and
        // state_.knownEndpoints keeps just what the catalog gave. The set also absorbs an address
        // that is already listed.
        auto endpoints = provider_.state_.knownEndpoints;
        if (provider_.state_.connectedAddress) endpoints.insert(*provider_.state_.connectedAddress);
        return endpoints;
    }
    void confirmSettings(const TunnelWelcome& welcome, std::optional<std::uint64_t> revision,
                         std::int64_t generation) override {
        provider_.confirmSettings(welcome, revision, generation);
    }
    void sampleStatus(bool urgent) override { provider_.sampleStatus(urgent); }
    void recordSettingsEvent(const std::string& kind, const std::string& code, const std::string& node,
                             double duration) override {
        DiagnosticsRecord record;
        record.kind = kind;
        record.network = provider_.state_.networkClass;
        record.duration = duration;
        record.node = node;
        record.code = code;
        provider_.environment_.recorder->record(record);
    }

    // The packet loop.
    bool packetsRunning() const override { return provider_.state_.running; }
    bool packetsReady() const override { return provider_.state_.ready; }
    std::int64_t packetsGeneration() const override { return provider_.state_.generation; }
    std::shared_ptr<PacketFlow> packetFlow() const override { return provider_.host_->packetFlow(); }
    bool sendBatch(PacketBatch packets, SendCompletion completion) override {
        // False tells the loop that the batch was not handed over; in that case the completion is
        // dropped without being called.
        if (!provider_.state_.transport) return false;
        provider_.state_.transport->sendBatch(std::move(packets), std::move(completion));
        return true;
    }
    void observeServicePacket(PacketView packet, bool inbound) override {
        provider_.observeServicePacket(packet, inbound);
    }
    void inspectInboundPacket(PacketView packet) override { provider_.inspectInboundPacket(packet); }

private:
    PacketTunnelProvider& provider_;
};

// Must run before the other methods here that use settings_ or packets_, since they dereference
// both without a check. The hooks come first because the pump and the loop are each built around a
// weak pointer to them.
void PacketTunnelProvider::attachDataChannel() {
    hooks_ = std::make_shared<DataChannelHooks>(*this);
    settings_ = std::make_shared<TunnelSettingsPump>(
        stateQueue_, environment_.runtime->sharedClock(), environment_.logger,
        [host = host_](std::optional<TunnelNetworkSettings> settings, NetworkSettingsApplier::Completion completion) {
            host->setTunnelNetworkSettings(std::move(settings), std::move(completion));
        },
        std::weak_ptr<TunnelSettingsOwner>(std::shared_ptr<TunnelSettingsOwner>(hooks_, hooks_.get())));
    packets_ = std::make_shared<TunnelPacketLoop>(
        stateQueue_, std::weak_ptr<TunnelPacketLoopOwner>(std::shared_ptr<TunnelPacketLoopOwner>(hooks_, hooks_.get())));
}

void PacketTunnelProvider::newPacketEpoch() {
    packets_->newEpoch();
    settings_->clearQueue();
}

void PacketTunnelProvider::enqueueSettings(const TunnelWelcome& welcome, std::optional<std::uint64_t> revision,
                                           std::int64_t generation) {
    settings_->enqueue({welcome, revision, generation});
}

void PacketTunnelProvider::requestSettingsRelease(std::function<void()> completion) {
    settings_->requestSettingsRelease(std::move(completion));
}

// Reached from the pump through the hooks. The revision picks the path: without one this is the
// welcome of a new channel, which has to prove itself by a ping that ends in dataChannelConfirmed;
// with one it is a policy update on a running channel, which is only acknowledged.
void PacketTunnelProvider::confirmSettings(const TunnelWelcome& welcome, std::optional<std::uint64_t> revision,
                                           std::int64_t generation) {
    refreshBrowserState(true);
    auto transport = state_.transport;
    if (!transport) return;
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    // The queue is copied so that the transport's callback can post without touching the provider;
    // the provider is locked only once the work runs on the state queue.
    auto queue = stateQueue_;
    // Tests for absence, not for zero: a revision of 0 is still acknowledged.
    if (!revision) {
        transport->ping([weak, queue, welcome, generation](const std::optional<Error>& error) {
            queue.post([weak, welcome, generation, error] {
                if (auto self = weak.lock()) self->dataChannelConfirmed(welcome, generation, error);
            });
        });
        return;
    }
    transport->acknowledgePolicy(*revision, [weak, queue, generation](const std::optional<Error>& error) {
        // Success needs no follow-up, as the channel is already ready; only a failed
        // acknowledgement goes back to the state queue, as an interruption.
        if (!error) return;
        queue.post([weak, generation, error] {
            if (auto self = weak.lock()) self->handleInterruption(*error, generation);
        });
    });
}

void PacketTunnelProvider::dataChannelConfirmed(const TunnelWelcome& welcome, std::int64_t generation,
                                                const std::optional<Error>& error) {
    auto& s = state_;
    // Drops late ping results, errors included: a reply for generation 4 that arrives in
    // generation 5 must neither mark the new channel ready nor interrupt it.
    if (!s.running || s.generation != generation) return;
    if (error) {
        handleInterruption(*error, generation);
        return;
    }
    // Set before the steps below because the browser state reads it, and receivePolicy refuses
    // updates until it is true.
    s.ready = true;
    host_->setReasserting(false);
    refreshBrowserState(true);
    const std::string nodeID = s.currentNode ? s.currentNode->id : "";
    const double uptime = environment_.runtime->clock().uptime();
    // Only a recovery gets this record. With a start at uptime 120.0 and confirmation at 123.5 the
    // duration is 3.5; the reset keeps the next confirmation from counting from the same start.
    if (s.recoveryStarted) {
        DiagnosticsRecord record;
        record.kind = "ready";
        record.network = s.networkClass;
        record.duration = uptime - *s.recoveryStarted;
        record.node = nodeID;
        record.code = "recovery_confirmed";
        environment_.recorder->record(record);
        s.recoveryStarted.reset();
    }
    sampleStatus(true);
    s.connectionReadyAt = now().unixSeconds();
    if (s.currentNode) {
        s.rejectedNodes.clear();
        s.selector.recordSuccess(nodeID);
        // Stored twice, per network class and overall: for a class "wifi" the keys are
        // "lastNode.wifi" and "lastNode".
        defaults_.setString("lastNode." + s.networkClass, nodeID);
        defaults_.setString("lastNode", nodeID);
        if (s.transport) {
            std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
            // The name arrives later through a callback, so the generation travels with it to
            // setServiceTransport.
            s.transport->transportName([weak, queue = stateQueue_, generation](std::string name) {
                queue.post([weak, generation, name = std::move(name)] {
                    if (auto self = weak.lock()) self->setServiceTransport(generation, name);
                });
            });
        }
        // After a recovery this is a second "ready" record, timed from the attempt instead of the
        // recovery and carrying mode and policy version.
        DiagnosticsRecord record;
        record.kind = "ready";
        record.network = s.networkClass;
        record.mode = modeLabel();
        record.duration = now() - s.diagnosticAttempt;
        record.node = nodeID;
        record.policy = welcome.policyVersion;
        environment_.recorder->record(record);
        environment_.logger.notice("Node ready id=" + nodeID + " network=" + s.networkClass);
    }
    auto start = std::move(s.startCompletion);
    // A moved-from function is not guaranteed to be empty, so it is cleared explicitly, and before
    // the call. Later confirmations then do not complete the start again, and evaluateCatalog
    // takes the empty value to mean that the start is over.
    s.startCompletion = nullptr;
    if (start) start(std::nullopt);
    packets_->startPacketReads();
    environment_.logger.info("Data channel confirmed, generation=" + std::to_string(generation) +
                             ", routes=" + std::to_string(welcome.routes.size()));
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    // The timer is never cancelled; the generation it carries makes it harmless after a reconnect.
    stateQueue_.postAfter(stableConnectionSeconds, [weak, generation] {
        if (auto self = weak.lock()) self->resetRetriesIfStable(generation);
    });
}

void PacketTunnelProvider::resetRetriesIfStable(std::int64_t generation) {
    // Looks only at the moment the timer fires: if the channel is not ready then, or belongs to
    // another generation, the retry count stays.
    if (state_.ready && state_.generation == generation) state_.retries = 0;
}

void PacketTunnelProvider::receivePolicy(const TunnelPolicyUpdate& update, std::int64_t generation) {
    // An update that comes before the channel is ready is dropped, not kept for later.
    if (!state_.running || state_.generation != generation || !state_.ready) return;
    enqueueSettings(update.welcome, update.revision, generation);
}

void PacketTunnelProvider::addSentBytes(std::int64_t bytes, std::int64_t generation) {
    packets_->addSentBytes(bytes, generation);
}

void PacketTunnelProvider::deliverPackets(const PacketBatch& packets, std::int64_t generation) {
    packets_->deliverPackets(packets, generation);
}

void PacketTunnelProvider::logTransportDiagnostic(const std::string& line) {
    // These lines stay out of the log; the byte counts in the snapshot come from the packet loop.
    if (isReceivedBytesLine(line)) return;
    environment_.logger.info("Transport: " + line);
}

}  // namespace qm
