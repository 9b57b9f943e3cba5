#pragma once

// A push delegate for tests: a record of what was asked, in order.

#include <string>
#include <vector>

#include "app/shell/push_delegate.hpp"

namespace qm {

class RecordingPushDelegate final : public PushDelegate {
public:
    boost::asio::awaitable<void> enablePush(bool askPermission) override {
        steps.push_back(askPermission ? "enable asking" : "enable");
        co_return;
    }
    boost::asio::awaitable<void> disablePush() override {
        steps.push_back("disable");
        co_return;
    }

    // "enable asking", "enable" and "disable".
    std::vector<std::string> steps;
};

}  // namespace qm
