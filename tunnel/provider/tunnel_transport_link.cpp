/*
 * Adapts a TunnelTransport to the ProviderTransport interface by forwarding each call with its
 * arguments moved along. The link adds no queueing, checks or state of its own. Events take the
 * opposite way without touching the link, because setCallbacks stores the provider's handlers
 * directly in the transport.
 */
#include "tunnel/provider/tunnel_transport_link.hpp"

namespace qm {

TunnelTransportLink::TunnelTransportLink(std::shared_ptr<TunnelTransport> transport)
    : transport_(std::move(transport)) {}

ProviderTransportFactory TunnelTransportLink::factory(Runtime& runtime,
                                                      TunnelTransport::TlsStreamFactory makeTlsStream,
                                                      TrustAnchors anchors) {
    // The runtime is captured by reference and must outlive the factory. The TLS stream maker and
    // the anchors are held by value and not moved out, so the factory can be called repeatedly,
    // each time giving a new transport in a new link.
    return [&runtime, makeTlsStream = std::move(makeTlsStream),
            anchors = std::move(anchors)]() -> std::shared_ptr<ProviderTransport> {
        return std::make_shared<TunnelTransportLink>(TunnelTransport::create(runtime, makeTlsStream, {}, anchors));
    };
}

// Replaces all the handlers listed here together. Events raised before this call do not reach
// them, so it belongs before connect.
void TunnelTransportLink::setCallbacks(Callbacks callbacks) {
    transport_->onRemoteAddress = std::move(callbacks.onRemoteAddress);
    transport_->onWelcome = std::move(callbacks.onWelcome);
    transport_->onPolicy = std::move(callbacks.onPolicy);
    transport_->onPackets = std::move(callbacks.onPackets);
    transport_->onSentBytes = std::move(callbacks.onSentBytes);
    transport_->onDiagnostic = std::move(callbacks.onDiagnostic);
    transport_->onFailure = std::move(callbacks.onFailure);
    transport_->onCatalog = std::move(callbacks.onCatalog);
}

void TunnelTransportLink::connect(std::optional<std::uint16_t> quicPort, std::string host, std::uint16_t port,
                                  Bytes certificate, std::string token, std::optional<std::string> serverName,
                                  std::optional<Bytes> tlsCertificate) {
    // An absent quicPort is passed on as absent; the link makes no choice between ports itself.
    transport_->connect(quicPort, std::move(host), port, std::move(certificate), std::move(token),
                        std::move(serverName), std::move(tlsCertificate));
}

void TunnelTransportLink::connectThroughReserve(Url url, std::string ticket, std::string host, Bytes certificate,
                                                std::string token) {
    transport_->connectThroughReserve(std::move(url), std::move(ticket), std::move(host), std::move(certificate),
                                      std::move(token));
}

// The batch is moved through, so its packet buffer is not copied on the way.
void TunnelTransportLink::sendBatch(PacketBatch packets, Completion completion) {
    transport_->sendBatch(std::move(packets), std::move(completion));
}

void TunnelTransportLink::ping(Completion completion) { transport_->ping(std::move(completion)); }

void TunnelTransportLink::acknowledgePolicy(std::uint64_t revision, Completion completion) {
    transport_->acknowledgePolicy(revision, std::move(completion));
}

void TunnelTransportLink::confirmPathAfterNetworkChange(std::function<void(bool)> completion) {
    transport_->confirmPathAfterNetworkChange(std::move(completion));
}

void TunnelTransportLink::metrics(std::function<void(std::map<std::string, std::int64_t>)> completion) {
    transport_->metrics(std::move(completion));
}

void TunnelTransportLink::transportName(std::function<void(std::string)> completion) {
    transport_->transportName(std::move(completion));
}

// The link keeps its transport after a stop, so later calls are still forwarded to it.
void TunnelTransportLink::stop() { transport_->stop(); }

}  // namespace qm
