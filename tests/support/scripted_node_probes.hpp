#pragma once

// Node probes for provider tests: each answers at once with the latency the
// test set for its node (none: no answer), or is held when the test says so.
// Records which nodes were probed and with what limit, and which probes were
// cancelled. Safe from any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/provider/node_probe_starter.hpp"

namespace qm::test {

class ScriptedNodeProbes {
public:
    void setAnswer(const std::string& nodeID, std::optional<double> seconds) {
        std::lock_guard guard(state_->lock);
        state_->answers[nodeID] = seconds;
    }
    // Probes started from now on wait for answerHeld().
    void hold(bool held) {
        std::lock_guard guard(state_->lock);
        state_->hold = held;
    }
    // Answers every held probe with its node's latency.
    void answerHeld() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard guard(state_->lock);
            held.swap(state_->held);
        }
        for (auto& answer : held) answer();
    }
    NodeProbeStarter starter() {
        return [state = state_](const VPNNode& node, double timeout,
                                std::function<void(std::optional<double>)> completion) -> Cancelable {
            std::optional<double> answer;
            bool hold = false;
            {
                std::lock_guard guard(state->lock);
                state->started.push_back(node.id);
                state->timeouts.push_back(timeout);
                if (auto it = state->answers.find(node.id); it != state->answers.end()) answer = it->second;
                hold = state->hold;
                if (hold) state->held.push_back([completion, answer] { completion(answer); });
            }
            if (!hold) completion(answer);
            return Cancelable([state, id = node.id] {
                std::lock_guard guard(state->lock);
                state->cancelled.push_back(id);
            });
        };
    }
    // The nodes whose probes were cancelled, in order.
    std::vector<std::string> cancelled() const {
        std::lock_guard guard(state_->lock);
        return state_->cancelled;
    }
    std::vector<std::string> started() const {
        std::lock_guard guard(state_->lock);
        return state_->started;
    }
    std::vector<double> timeouts() const {
        std::lock_guard guard(state_->lock);
        return state_->timeouts;
    }

private:
    struct State {
        std::mutex lock;
        std::map<std::string, std::optional<double>> answers;
        bool hold = false;
        std::vector<std::function<void()>> held;
        std::vector<std::string> started;
        std::vector<double> timeouts;
        std::vector<std::string> cancelled;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qm::test
