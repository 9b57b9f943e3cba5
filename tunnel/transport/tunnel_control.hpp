#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "platform/core/json_codec.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"

namespace qm {

// The header every JSON control frame after the welcome is first read as;
// "type" chooses the handling. Known inside the transport as
// TunnelTransport::Control.
struct TunnelTransportControl {
    std::string type;
    std::optional<std::string> nonce;
    std::optional<std::string> code;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("type", &TunnelTransportControl::type),
                          json::field("nonce", &TunnelTransportControl::nonce),
                          json::field("code", &TunnelTransportControl::code)};
    }
};

// The body of a "catalog" control frame: a signed node catalog for the
// provider to verify and adopt. Known inside the transport as
// TunnelTransport::Message.
struct TunnelTransportMessage {
    SignedNodeCatalog catalog;

    static constexpr auto jsonFields() { return std::tuple{json::field("catalog", &TunnelTransportMessage::catalog)}; }
};

}  // namespace qm
