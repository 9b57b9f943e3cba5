#pragma once

// One pass of node probes before a node is chosen: which candidates answered
// and how fast, how many probes still run, and the progress line each finished
// probe shows. One record is shared by the completions of one pass; the
// provider drops completions of an older generation before they reach it, so
// a pass cut short by a reconnect never completes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/controlplane/vpn_node.hpp"

namespace qm {

class ProbePass {
public:
    // Seconds a probe may take before its node counts as silent.
    static constexpr double probeTimeout = 3.0;

    ProbePass(std::vector<VPNNode> candidates, std::int64_t generation);

    // What one finished probe asks of the provider.
    struct Step {
        // "Node probe id=<id> milliseconds=<ms>" (-1 without an answer).
        std::string logLine;
        // "Проверено <k> из <n> · <label> отвечает" / " не отвечает".
        std::string progress;
        // True for the last probe: record the pass and connect.
        bool complete = false;
    };

    // Counts the probe of `node`, with its latency in seconds when it
    // answered; `label` is the node's display label. On the owner's queue.
    Step finish(const VPNNode& node, std::optional<double> latency, const std::string& label);

    std::int64_t generation() const noexcept { return generation_; }
    const std::vector<VPNNode>& candidates() const noexcept { return candidates_; }
    std::size_t remaining() const noexcept { return remaining_; }
    // Node id to latency in seconds, for the nodes that answered.
    const std::map<std::string, double>& answers() const noexcept { return answers_; }
    // The ids of every candidate of the pass, answered or not.
    std::set<std::string> measured() const;

private:
    std::vector<VPNNode> candidates_;
    std::int64_t generation_;
    std::map<std::string, double> answers_;
    std::size_t remaining_;
};

}  // namespace qm
