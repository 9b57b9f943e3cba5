#pragma once

// Local notifications of the app: permission, one-shot scheduled requests,
// their removal, and what a click on a shown one reports.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>

namespace qm {

enum class NotificationAuthorization { notDetermined, denied, authorized, provisional };

// One notification, shown once after `delaySeconds`. `userInfo` travels with
// it and comes back with a click on it.
struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    double delaySeconds = 0;
    std::map<std::string, std::string> userInfo;
};

// A click on a notification this notifier showed: its request's identifier
// and user information.
struct NotificationResponse {
    std::string identifier;
    std::map<std::string, std::string> userInfo;
};

// Called on the Qt thread. A scheduled request lives as long as the notifier
// (the app's process): it is not shown if the app quits first. Every
// notification is shown the same way, in front or not: a banner with sound.
class UserNotifier {
public:
    virtual ~UserNotifier() = default;
    // Whether notifications may be shown now.
    virtual boost::asio::awaitable<NotificationAuthorization> authorizationStatus() = 0;
    // Asks the user to allow notifications when nothing is decided yet; true
    // when they are allowed afterwards. May throw when the question cannot
    // be asked.
    virtual boost::asio::awaitable<bool> requestAuthorization() = 0;
    // Shows the place where the user changes the decision.
    virtual void openSettings() = 0;
    // Schedules `request`, replacing a pending one of the same identifier.
    // A failure to show it later is dropped.
    virtual void add(NotificationRequest request) = 0;
    // Drops the pending requests of `identifier`; one already shown stays.
    virtual void removePending(const std::string& identifier) = 0;
    // The app's handler of clicks on shown notifications, called on the Qt
    // thread; replaces an earlier one (empty: clicks are dropped).
    virtual void setResponseHandler(std::function<void(const NotificationResponse&)> handler) = 0;
};

}  // namespace qm
