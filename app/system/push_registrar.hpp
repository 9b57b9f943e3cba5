#pragma once

// The system's registration for remote notifications: it asks the push
// service for a device token and answers through the delegate.

#include <functional>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"

namespace qm {

// Called on the Qt thread; the answer comes later, on the Qt thread, through
// the handlers that setHandlers installed (never inside registerForRemote).
class PushRegistrar {
public:
    struct Handlers {
        // The device token the push service gave this device.
        std::function<void(Bytes)> registered;
        // Why no device token could be had.
        std::function<void(Error)> failed;
    };

    virtual ~PushRegistrar() = default;
    virtual void setHandlers(Handlers handlers) = 0;
    // Asks for a device token; the answer goes to the handlers.
    virtual void registerForRemoteNotifications() = 0;
    // Stops receiving remote notifications.
    virtual void unregisterForRemoteNotifications() = 0;
};

}  // namespace qm
