#pragma once

// A notifier for tests: a set authorization and answer to the permission
// question, a record of what was asked, and clicks on demand.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/system/user_notifier.hpp"
#include "platform/core/error.hpp"

namespace qm {

class RecordingUserNotifier final : public UserNotifier {
public:
    boost::asio::awaitable<NotificationAuthorization> authorizationStatus() override { co_return authorization; }
    // Asks only while nothing is decided: then `answer` decides. With
    // `askFailure` the question fails with that text.
    boost::asio::awaitable<bool> requestAuthorization() override {
        steps.push_back("ask");
        if (askFailure) throw Error("notifications", 1, *askFailure);
        if (authorization == NotificationAuthorization::notDetermined) {
            authorization = answer ? NotificationAuthorization::authorized : NotificationAuthorization::denied;
        }
        co_return authorization == NotificationAuthorization::authorized ||
            authorization == NotificationAuthorization::provisional;
    }
    void openSettings() override { steps.push_back("settings"); }
    void add(NotificationRequest request) override {
        steps.push_back("add " + request.identifier);
        added.push_back(std::move(request));
    }
    void removePending(const std::string& identifier) override { steps.push_back("remove " + identifier); }
    void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override {
        responseHandler = std::move(handler);
    }

    // A click on a notification, as the desktop reports it.
    void click(NotificationResponse response) const {
        if (responseHandler) responseHandler(response);
    }

    NotificationAuthorization authorization = NotificationAuthorization::authorized;
    // The user's answer to the permission question.
    bool answer = true;
    std::optional<std::string> askFailure;
    std::vector<NotificationRequest> added;
    // "ask", "settings", "add <identifier>" and "remove <identifier>", in order.
    std::vector<std::string> steps;
    std::function<void(const NotificationResponse&)> responseHandler;
};

}  // namespace qm
