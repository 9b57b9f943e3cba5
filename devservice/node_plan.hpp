#pragma once

// The nodes of the development service's catalog and where each one lives.
// The service makes the plan (with the nodes' certificates, made at start)
// and writes it into the run folder; the network part reads it there and
// starts what it names. Both sides take every address from here.
//
// Two network namespaces of their own, made by the network part:
//   the daemon's   ferrowin, and every node's listener on its address on the
//                  loopback: pinned TLS on TCP and QUIC on UDP, one port number;
//   the far side   a TUN device per node and carrier, and the page address on
//                  the loopback. What a node takes from a tunnel comes out
//                  here, so the node's page answers only through a tunnel.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/peers/test_pki.hpp"
#include "shared/controlplane/vpn_node.hpp"

namespace qm::devservice {

struct NodePlan {
    enum class Carrier { tls, quic };

    struct Node {
        std::string id;
        // A documentation address, on the loopback of the daemon's namespace.
        std::string address;
        std::uint16_t port = 443;
        test::TestCertificate certificate;
        // 1, 2, ...: the tunnels' networks are 10.77.<index>.0/24 (TLS) and
        // 10.78.<index>.0/24 (QUIC).
        int index = 0;

        // "10.77.<index>." or "10.78.<index>.", to which 1 (the node's side)
        // or 2 (the device's) is added.
        std::string network(Carrier carrier) const;
        // The entry of the node catalog.
        VPNNode catalogEntry() const;
        // The welcome the node sends on `carrier`: the device's address in the
        // carrier's network, the page's network as the services' route.
        std::string welcome(Carrier carrier) const;
    };

    std::vector<Node> nodes;

    static constexpr std::string_view pageAddress = "203.0.113.80";
    static constexpr std::uint16_t pagePort = 80;
    // What the page says; the end-to-end test looks for it.
    static constexpr std::string_view pageGreeting = "Квиллмир: вы в туннеле";

    // Three nodes with certificates made now.
    static NodePlan make();

    // The plan as the run folder keeps it, private keys included (a 0600
    // file), and back. fromJson throws an Error on anything malformed.
    std::string toJson() const;
    static NodePlan fromJson(std::string_view text);
};

}  // namespace qm::devservice
