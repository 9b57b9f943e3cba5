#pragma once

// How the provider measures a node during a probe pass: a probe of the node
// limited to a number of seconds, answering the elapsed seconds or none.
//
// The returned handle owns the probe until it has answered. Cancelling the
// handle ends the probe: its connection is closed at once and it never
// answers. Dropping the handle (and every copy) without cancelling ends the
// probe the same way, since nothing else keeps it. The provider cancels each
// probe of a pass it abandons (cancelProbes).

#include <functional>
#include <memory>
#include <optional>

#include "platform/net/tls_stream.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/timer_service.hpp"
#include "shared/controlplane/node_probe.hpp"
#include "shared/controlplane/vpn_node.hpp"

namespace qm {

class Runtime;

// The completion may run on any thread.
using NodeProbeStarter = std::function<Cancelable(
    const VPNNode& node, double timeoutSeconds, std::function<void(std::optional<double> seconds)> completion)>;

// Real TLS probes (NodeProbe), each on a queue of its own; `makeStream`
// (tests) makes their connections; domain identities lead to `anchors`.
NodeProbeStarter tlsNodeProbes(Runtime& runtime, NodeProbe::StreamFactory makeStream = {},
                               TrustAnchors anchors = TrustAnchors::machine());

}  // namespace qm
