#pragma once

// The server list's latency measurement: every node of a list probed at
// once, each by a NodeProbe on a serial queue of its own, the results handed
// back together when the last probe has answered.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared/controlplane/node_probe.hpp"
#include "shared/controlplane/vpn_node.hpp"

namespace qm {

class Runtime;

class NodeProbeGroup {
public:
    // Node id → latency in whole milliseconds, none when the node was not
    // measured.
    using Results = std::map<std::string, std::optional<int>>;

    // How long one probe may take, in seconds.
    static constexpr double timeoutSeconds = 3;
    // Each probe's queue is this label followed by the node's id.
    static constexpr std::string_view queuePrefix = "Quillmere.UIProbe.";

    // Seconds × 1000, rounded to the nearest whole number with halves away
    // from zero; none stays none.
    static std::optional<int> latencyMilliseconds(std::optional<double> seconds);

    // Starts one probe per node before any answer is taken, with no limit on
    // how many run together, and completes (on the awaiting coroutine's
    // executor) once every probe has answered. A later answer for an id seen
    // before replaces the earlier one. The wait is not cancellable: each
    // probe ends by itself within its time limit.
    static boost::asio::awaitable<Results> probe(Runtime& runtime, const std::vector<VPNNode>& nodes,
                                                 NodeProbe::StreamFactory makeStream = {});
};

}  // namespace qm
