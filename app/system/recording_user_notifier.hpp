#pragma once

// A notifier for tests: a set authorization, and a record of what was asked.

#include <string>
#include <vector>

#include "app/system/user_notifier.hpp"

namespace qm {

class RecordingUserNotifier final : public UserNotifier {
public:
    boost::asio::awaitable<NotificationAuthorization> authorizationStatus() override { co_return authorization; }
    void add(NotificationRequest request) override {
        steps.push_back("add " + request.identifier);
        added.push_back(std::move(request));
    }
    void removePending(const std::string& identifier) override { steps.push_back("remove " + identifier); }

    NotificationAuthorization authorization = NotificationAuthorization::authorized;
    std::vector<NotificationRequest> added;
    // "add <identifier>" and "remove <identifier>", in order.
    std::vector<std::string> steps;
};

}  // namespace qm
