/*
 * Builds a function that creates and starts one probe per call and returns the handle that cancels
 * it. The runtime is captured by reference and must outlive that function; the stream factory and
 * the anchors are its own and serve every probe.
 */
#include "tunnel/provider/node_probe_starter.hpp"

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qm {

NodeProbeStarter tlsNodeProbes(Runtime& runtime, NodeProbe::StreamFactory makeStream, TrustAnchors anchors) {
    return [&runtime, makeStream = std::move(makeStream), anchors = std::move(anchors)](
               const VPNNode& node, double timeoutSeconds,
               std::function<void(std::optional<double>)> completion) -> Cancelable {
        auto probe = NodeProbe::create(SerialQueue(runtime, "Quillmere.TunnelProbe." + node.id),
                                       runtime.sharedClock(), makeStream, anchors);
        probe->start(node, std::move(completion), timeoutSeconds);
        // The handle's state is the probe's only owner.
        return Cancelable([probe] { probe->cancel(); });
    };
}

}  // namespace qm
