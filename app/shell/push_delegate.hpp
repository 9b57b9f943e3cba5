#pragma once

// The app's registration for pushes of the control plane. Signing in turns
// it on, signing out and deleting the account turn it off; the connection
// model reaches it through this interface, handed down from the app's main.

#include <boost/asio/awaitable.hpp>

namespace qm {

// Both operations run on the Qt thread and never throw: a failure is the
// delegate's own to show.
class PushDelegate {
public:
    virtual ~PushDelegate() = default;

    // Registers for pushes; needs the VPN-data consent and a stored access.
    // With `askPermission` it asks the user first when nothing is decided yet.
    virtual boost::asio::awaitable<void> enablePush(bool askPermission) = 0;
    // Forgets the stored push state and undoes a registration.
    virtual boost::asio::awaitable<void> disablePush() = 0;
};

}  // namespace qm
