#pragma once

// What the provider asks of the data channel of one connection attempt: the
// tunnel transport's operations and callbacks, behind one interface so the
// connect loop runs the same over the real transport
// (TunnelTransportLink) and over a scripted one in tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/core/url.hpp"
#include "platform/netconfig/packet_batch.hpp"
#include "tunnel/transport/tunnel_channel.hpp"
#include "tunnel/transport/tunnel_policy_update.hpp"
#include "tunnel/transport/tunnel_welcome.hpp"

namespace qm {

// One attempt's data channel. Operations return at once and run on the
// transport's own queue; callbacks and completions arrive there (or, for a
// scripted transport, on the test's thread), so the provider hops to its
// state queue inside each of them.
class ProviderTransport {
public:
    using Completion = std::function<void(const std::optional<Error>& error)>;
    // IP packets handed over together, each a view of bytes the transport
    // owns, valid only during the call.
    using PacketViews = std::span<const std::span<const std::uint8_t>>;

    struct Callbacks {
        // The numeric address the connection reached (the node's, or the
        // reserve entry's), before the welcome, when known.
        std::function<void(const std::string& address)> onRemoteAddress;
        std::function<void(const TunnelWelcome& welcome)> onWelcome;
        std::function<void(const TunnelPolicyUpdate& update)> onPolicy;
        // The IP packets of one delivery from the node, in order: one call
        // for a burst of the stream, with no copy per packet.
        std::function<void(PacketViews packets)> onPackets;
        std::function<void(std::int64_t bytes)> onSentBytes;
        std::function<void(const std::string& line)> onDiagnostic;
        // At most once per transport.
        std::function<void(const Error& error)> onFailure;
        // Set only when the provider has a catalog key: the node is then
        // asked for catalogs.
        std::function<void(Bytes catalogJson)> onCatalog;
    };

    virtual ~ProviderTransport() = default;

    // Before connecting.
    virtual void setCallbacks(Callbacks callbacks) = 0;
    // A QUIC port makes the QUIC channel the first try. Results arrive only
    // through onWelcome and onFailure.
    virtual void connect(std::optional<std::uint16_t> quicPort, std::string host, std::uint16_t port,
                         Bytes certificate, std::string token, std::optional<std::string> serverName,
                         std::optional<Bytes> tlsCertificate) = 0;
    virtual void connectThroughReserve(Url url, std::string ticket, std::string host, Bytes certificate,
                                       std::string token) = 0;
    // Sends the packets of one read of the device, in the stream's frame
    // layout (a stream channel writes the buffer as it is). The completion
    // paces the caller's packet loop.
    virtual void sendBatch(PacketBatch packets, Completion completion) = 0;
    // The most one send carries, frames included: a channel sends no more of
    // a batch than this and leaves the rest unsent.
    static constexpr std::size_t maxSendBytes = TunnelChannel::maxSendBytes;
    virtual void ping(Completion completion) = 0;
    virtual void acknowledgePolicy(std::uint64_t revision, Completion completion) = 0;
    virtual void confirmPathAfterNetworkChange(std::function<void(bool)> completion) = 0;
    virtual void metrics(std::function<void(std::map<std::string, std::int64_t>)> completion) = 0;
    virtual void transportName(std::function<void(std::string)> completion) = 0;
    // Ends the attempt without further callbacks; repeated calls do nothing.
    virtual void stop() = 0;
};

// A new transport for each attempt.
using ProviderTransportFactory = std::function<std::shared_ptr<ProviderTransport>()>;

}  // namespace qm
