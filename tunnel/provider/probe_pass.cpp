#include "tunnel/provider/probe_pass.hpp"

namespace qm {

ProbePass::ProbePass(std::vector<VPNNode> candidates, std::int64_t generation)
    : candidates_(std::move(candidates)), generation_(generation), remaining_(candidates_.size()) {}

ProbePass::Step ProbePass::finish(const VPNNode& node, std::optional<double> latency, const std::string& label) {
    Step step;
    if (latency) answers_[node.id] = *latency;
    const long milliseconds = latency ? static_cast<long>(*latency * 1000) : -1;
    step.logLine = "Node probe id=" + node.id + " milliseconds=" + std::to_string(milliseconds);
    // A probe reports once; a stray extra report must neither wrap the count
    // nor complete the pass a second time.
    if (remaining_ > 0) {
        --remaining_;
        step.complete = remaining_ == 0;
    }
    step.progress = "Проверено " + std::to_string(candidates_.size() - remaining_) + " из " +
                    std::to_string(candidates_.size()) + " · " + label + (latency ? " отвечает" : " не отвечает");
    return step;
}

std::set<std::string> ProbePass::measured() const {
    std::set<std::string> ids;
    for (const auto& node : candidates_) ids.insert(node.id);
    return ids;
}

}  // namespace qm
