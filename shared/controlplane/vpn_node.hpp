#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/core/json_codec.hpp"

namespace qm {

// One tunnel server of a node catalog.
struct VPNNode {
    std::string id;
    // A public IPv4 address in dotted-decimal form; never a host name.
    std::string host;
    // TCP port of the node's TLS service.
    std::uint16_t port = 0;
    // The node's DER certificate, pinned by the transport and the probe.
    Bytes certificate;
    // "active" (used) or "draining".
    std::string state;
    // UDP port of the node's QUIC service.
    std::optional<std::uint16_t> quicPort;
    // The optional domain identity: a DNS name used as the TLS server name, and
    // the DER certificate that belongs to it; both present or both absent.
    std::optional<std::string> serverName;
    std::optional<Bytes> tlsCertificate;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &VPNNode::id),
                          json::field("host", &VPNNode::host),
                          json::field("port", &VPNNode::port),
                          json::field("certificate", &VPNNode::certificate),
                          json::field("state", &VPNNode::state),
                          json::field("quicPort", &VPNNode::quicPort),
                          json::field("serverName", &VPNNode::serverName),
                          json::field("tlsCertificate", &VPNNode::tlsCertificate)};
    }
    bool operator==(const VPNNode&) const = default;
};

}  // namespace qm
