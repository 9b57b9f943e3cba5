#include "app/connection/node_probe_group.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/shared_outcome.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace {

// What the probes of one group share: their answers so far and the outcome
// the awaiting coroutine takes. The probes themselves stay alive here until
// the group is dropped, after the last answer.
struct GroupState {
    std::mutex mutex;
    NodeProbeGroup::Results results;
    std::size_t pending = 0;
    std::vector<std::shared_ptr<NodeProbe>> probes;
    SharedOutcome<NodeProbeGroup::Results> outcome;

    void answer(const std::string& id, std::optional<int> latency) {
        NodeProbeGroup::Results finished;
        {
            std::lock_guard lock(mutex);
            results[id] = latency;
            if (--pending != 0) return;
            finished = results;
        }
        outcome.finish(nullptr, std::move(finished));
    }
};

}  // namespace

std::optional<int> NodeProbeGroup::latencyMilliseconds(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    const double milliseconds = std::round(*seconds * 1000.0);
    // A probe lasts at most a few seconds; anything outside int is no measurement.
    if (!std::isfinite(milliseconds) || milliseconds > std::numeric_limits<int>::max() ||
        milliseconds < std::numeric_limits<int>::min()) {
        return std::nullopt;
    }
    return static_cast<int>(milliseconds);
}

boost::asio::awaitable<NodeProbeGroup::Results> NodeProbeGroup::probe(Runtime& runtime,
                                                                      const std::vector<VPNNode>& nodes,
                                                                      NodeProbe::StreamFactory makeStream) {
    if (nodes.empty()) co_return Results{};
    auto state = std::make_shared<GroupState>();
    state->pending = nodes.size();
    for (const auto& node : nodes) {
        state->probes.push_back(NodeProbe::create(SerialQueue(runtime, std::string(queuePrefix) + node.id),
                                                  runtime.sharedClock(), makeStream));
    }
    // `pending` counts every node before the first probe starts, so a probe
    // that answers at once (an unusable certificate) cannot end the group early.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        state->probes[i]->start(
            nodes[i],
            [state, id = nodes[i].id](std::optional<double> seconds) { state->answer(id, latencyMilliseconds(seconds)); },
            timeoutSeconds);
    }
    Results results = co_await state->outcome.asyncWait(boost::asio::use_awaitable);
    co_return results;
}

}  // namespace qm
