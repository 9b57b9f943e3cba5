/*
 * Declares the adapter through which the provider drives a TunnelTransport by way of the
 * ProviderTransport interface. The provider can obtain links from the factory, which wraps a newly
 * created transport for each call, or a link can be built around an existing transport.
 */
#pragma once

// The provider's transport over the real TunnelTransport.

#include <memory>

#include "platform/net/trust_verifier.hpp"
#include "tunnel/provider/provider_transport.hpp"
#include "tunnel/transport/tunnel_transport.hpp"

namespace qm {

// A forward declaration is enough, as the factory's signature only takes a reference.
class Runtime;

class TunnelTransportLink final : public ProviderTransport {
public:
    // The transport must not be null: the methods use it without a check.
    explicit TunnelTransportLink(std::shared_ptr<TunnelTransport> transport);

    // Transports of this build on `runtime`; `makeTlsStream` (tests) makes
    // their TLS connections.
    static ProviderTransportFactory factory(Runtime& runtime, TunnelTransport::TlsStreamFactory makeTlsStream = {},
                                            TrustAnchors anchors = TrustAnchors::machine());

    void setCallbacks(Callbacks callbacks) override;
    void connect(std::optional<std::uint16_t> quicPort, std::string host, std::uint16_t port, Bytes certificate,
                 std::string token, std::optional<std::string> serverName,
                 std::optional<Bytes> tlsCertificate) override;
    void connectThroughReserve(Url url, std::string ticket, std::string host, Bytes certificate,
                               std::string token) override;
    void sendBatch(PacketBatch packets, Completion completion) override;
    void ping(Completion completion) override;
    void acknowledgePolicy(std::uint64_t revision, Completion completion) override;
    void confirmPathAfterNetworkChange(std::function<void(bool)> completion) override;
    void metrics(std::function<void(std::map<std::string, std::int64_t>)> completion) override;
    void transportName(std::function<void(std::string)> completion) override;
    void stop() override;

private:
    // Shared ownership: the transport lives at least as long as the link.
    std::shared_ptr<TunnelTransport> transport_;
};

}  // namespace qm
