/*
 * Chooses the next node to try from what earlier attempts and probe passes have shown. The caller
 * reports each outcome through recordFailure, recordSuccess or recordProbePass, and nextNode only
 * reads the maps these leave behind. A failure closes a node for a window; when nextNode finds no
 * eligible node, retryDelay tells how long until one opens. The time is passed in, so results
 * depend only on the state and the arguments.
 */
#include "tunnel/provider/node_selector.hpp"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

template <class Value>
Value valueOr(const std::map<std::string, Value>& map, const std::string& key, Value fallback) {
    auto it = map.find(key);
    return it == map.end() ? fallback : it->second;
}

}  // namespace

// A lower tier is tried first: nodes that answered, then nodes not yet measured, then nodes that
// were probed in the last pass and stayed silent.
int NodeSelector::probeTier(const std::string& nodeID) const {
    if (latencies.contains(nodeID)) return 0;
    if (!measured.contains(nodeID)) return 1;
    return 2;
}

bool NodeSelector::isEligible(const VPNNode& node, Date now) const {
    if (!isActiveNode(node)) return false;
    auto window = retryAfter.find(node.id);
    return window == retryAfter.end() || window->second <= now;
}

std::optional<VPNNode> NodeSelector::nextNode(const std::vector<VPNNode>& candidates,
                                              const std::optional<std::string>& preferred, Date now,
                                              const std::vector<std::string>& order) const {
    // An id missing from `order` gets order.size(), which places it after all listed ones.
    auto position = [&](const std::string& id) {
        auto it = std::find(order.begin(), order.end(), id);
        return static_cast<std::size_t>(it - order.begin());
    };
    // Whether `c` is strictly better than `best` by the first rule that tells
    // them apart.
    auto better = [&](const VPNNode& c, const VPNNode& best) {
        // Attempts outrank speed, so a node tried once at 0.02 s loses to an untried one at 0.09 s
        // and every eligible node gets its turn.
        const int ca = valueOr(attempts, c.id, 0), ba = valueOr(attempts, best.id, 0);
        if (ca != ba) return ca < ba;
        const int ct = probeTier(c.id), bt = probeTier(best.id);
        if (ct != bt) return ct < bt;
        if (!order.empty()) {
            const auto cp = position(c.id), bp = position(best.id);
            if (cp != bp) return cp < bp;
        }
        auto cl = latencies.find(c.id), bl = latencies.find(best.id);
        if (cl != latencies.end() && bl != latencies.end() && cl->second != bl->second) {
            return cl->second < bl->second;
        }
        if (preferred) {
            const bool cPreferred = c.id == *preferred, bPreferred = best.id == *preferred;
            if (cPreferred != bPreferred) return cPreferred;
        }
        // On a full tie the earlier candidate stays.
        return false;
    };
    const VPNNode* best = nullptr;
    for (const auto& candidate : candidates) {
        if (!isEligible(candidate, now)) continue;
        if (!best || better(candidate, *best)) best = &candidate;
    }
    if (!best) return std::nullopt;
    return *best;
}

void NodeSelector::recordFailure(const std::string& nodeID, Date at, bool permanent) {
    attempts[nodeID] = valueOr(attempts, nodeID, 0) + 1;
    // The first failure waits firstWindow, the second twice and the third four times that, up to
    // longestWindow. A permanent failure is counted too but uses its own window.
    const int count = std::min(maximumFailures, valueOr(failures, nodeID, 0) + 1);
    failures[nodeID] = count;
    const double window =
        permanent ? permanentWindow : std::min(firstWindow * std::pow(2.0, count - 1), longestWindow);
    retryAfter[nodeID] = at + window;
}

void NodeSelector::recordSuccess(const std::string& nodeID) {
    retryAfter.erase(nodeID);
    failures.erase(nodeID);
    // Cleared for all nodes, so the next round starts level; the windows and failure counts of
    // other nodes remain.
    attempts.clear();
}

// Replaces the previous pass whole, so a node left out of this one counts as not measured again.
void NodeSelector::recordProbePass(std::map<std::string, double> answered, std::set<std::string> probed) {
    latencies = std::move(answered);
    measured = std::move(probed);
}

void NodeSelector::reset() { *this = NodeSelector{}; }

double NodeSelector::retryDelay(const std::vector<VPNNode>& nodes, Date now) const {
    std::optional<double> soonest;
    for (const auto& node : nodes) {
        if (!isActiveNode(node)) continue;
        auto window = retryAfter.find(node.id);
        // Negative once the window has passed; the floor at the end lifts waits of 3 s and -2 s to
        // shortestDelay.
        const double wait = window == retryAfter.end() ? 0 : window->second - now;
        soonest = soonest ? std::min(*soonest, wait) : wait;
    }
    if (!soonest) return delayWithoutActiveNodes;
    return std::max(*soonest, shortestDelay);
}

// False when no node is active, so an empty list does not count as rejected.
bool allActiveRejected(const std::vector<VPNNode>& nodes, const std::set<std::string>& rejected) {
    bool anyActive = false;
    for (const auto& node : nodes) {
        if (!isActiveNode(node)) continue;
        anyActive = true;
        if (!rejected.contains(node.id)) return false;
    }
    return anyActive;
}

// A preferred node that is not in the list gives an empty result, not a fallback to the others.
std::vector<VPNNode> preferredNodes(const std::vector<VPNNode>& nodes, const std::string& preferredID) {
    if (preferredID.empty()) return nodes;
    std::vector<VPNNode> kept;
    std::copy_if(nodes.begin(), nodes.end(), std::back_inserter(kept),
                 [&](const VPNNode& node) { return node.id == preferredID; });
    return kept;
}

}  // namespace qm
