#pragma once

// Which node the next connection attempt goes to: per node, how often it
// failed, until when it must not be tried and what the last probe pass
// measured. A value inside the provider, used only on its state queue.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/date.hpp"
#include "shared/controlplane/vpn_node.hpp"

namespace qm {

struct NodeSelector {
    static constexpr int maximumFailures = 6;
    static constexpr double firstWindow = 5;
    static constexpr double longestWindow = 60;
    static constexpr double permanentWindow = 300;
    static constexpr double shortestDelay = 0.25;
    static constexpr double delayWithoutActiveNodes = 5;

    // All keyed by node id.
    std::map<std::string, Date> retryAfter;
    std::map<std::string, int> failures;
    std::map<std::string, int> attempts;
    std::map<std::string, double> latencies;
    std::set<std::string> measured;

    // The best eligible candidate (active, its window over at `now`), or none.
    // Ties are broken by fewer attempts, then the probe tier (answered, never
    // probed, probed without answer), then the position in `order` when it is
    // not empty, then the smaller latency, then `preferred`; among equals the
    // earlier candidate wins.
    std::optional<VPNNode> nextNode(const std::vector<VPNNode>& candidates, const std::optional<std::string>& preferred,
                                    Date now, const std::vector<std::string>& order) const;
    // One more attempt and failure; the window is 5, 10, 20, 40, 60 s for 1 to
    // 5 failures and beyond, 300 s for a permanent one.
    void recordFailure(const std::string& nodeID, Date at, bool permanent);
    // The node's data channel was confirmed.
    void recordSuccess(const std::string& nodeID);
    void recordProbePass(std::map<std::string, double> answered, std::set<std::string> probed);
    void reset();
    // Seconds until the earliest window of an active node ends (0 for one
    // without a window), at least 0.25; 5 without an active node.
    double retryDelay(const std::vector<VPNNode>& nodes, Date now) const;

    bool operator==(const NodeSelector&) const = default;

private:
    int probeTier(const std::string& nodeID) const;
    bool isEligible(const VPNNode& node, Date now) const;
};

inline bool isActiveNode(const VPNNode& node) { return node.state == "active"; }

// False without an active node; else whether every active node's id is in
// `rejected`.
bool allActiveRejected(const std::vector<VPNNode>& nodes, const std::set<std::string>& rejected);
// The whole list for an empty id, else only the nodes of that id.
std::vector<VPNNode> preferredNodes(const std::vector<VPNNode>& nodes, const std::string& preferredID);

}  // namespace qm
