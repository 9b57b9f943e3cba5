#pragma once

// Local notifications of the app: permission, one-shot scheduled requests
// and their removal.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace qm {

enum class NotificationAuthorization { notDetermined, denied, authorized, provisional };

// One notification, shown once after `delaySeconds`.
struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    double delaySeconds = 0;
};

// Called on the Qt thread. A scheduled request lives as long as the notifier
// (the app's process): it is not shown if the app quits first.
class UserNotifier {
public:
    virtual ~UserNotifier() = default;
    // Whether notifications may be shown now.
    virtual boost::asio::awaitable<NotificationAuthorization> authorizationStatus() = 0;
    // Schedules `request`, replacing a pending one of the same identifier.
    // A failure to show it later is dropped.
    virtual void add(NotificationRequest request) = 0;
    // Drops the pending requests of `identifier`; one already shown stays.
    virtual void removePending(const std::string& identifier) = 0;
};

}  // namespace qm
