#pragma once

// What one connection attempt to one node needs, whichever channel carries it.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/bytes.hpp"
#include "platform/core/url.hpp"
#include "platform/net/trust_verifier.hpp"

namespace qm {

struct TunnelAttempt {
    // The node's address: where a direct channel connects, and the name its
    // pinned certificate must carry.
    std::string host;
    // The node's TLS port.
    std::uint16_t port = 0;
    // The node's QUIC port, when it offers one.
    std::optional<std::uint16_t> quicPort;
    // The node's pinned DER certificate.
    Bytes certificate;
    // The node's domain identity: the name sent as SNI and Host, and the
    // certificate whose key is pinned under the system's trust.
    std::optional<std::string> serverName;
    std::optional<Bytes> tlsCertificate;
    // The device's access token.
    std::string token;
    // Reserve attempts only: the reserve entry (wss) and the ticket for it.
    std::optional<Url> reserveUrl;
    std::optional<std::string> ticket;
    // The roots a domain identity and the reserve entry must lead to.
    TrustAnchors systemAnchors = TrustAnchors::machine();
};

}  // namespace qm
