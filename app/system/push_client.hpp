#pragma once

// The push-messaging client: turns the device token of the system's push
// service into the registration token that the control plane's push back end
// addresses, and keeps that token fresh.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "platform/core/bytes.hpp"

namespace qm {

// Called on the Qt thread. The token handler runs on the Qt thread whenever
// the client has a new registration token (or none).
class PushClient {
public:
    virtual ~PushClient() = default;

    // Whether configure() has run in this process.
    virtual bool configured() const = 0;
    virtual void configure() = 0;
    virtual void setTokenHandler(std::function<void(std::optional<std::string>)> handler) = 0;
    // While on, the client gets and refreshes the registration token by itself.
    virtual void setAutoInit(bool on) = 0;
    virtual std::optional<Bytes> deviceToken() const = 0;
    virtual void setDeviceToken(Bytes token) = 0;
    // The current registration token; throws when there is none to be had.
    virtual boost::asio::awaitable<std::string> fetchToken() = 0;
    // Deletes the registration token; throws when that fails.
    virtual boost::asio::awaitable<void> deleteToken() = 0;
};

}  // namespace qm
