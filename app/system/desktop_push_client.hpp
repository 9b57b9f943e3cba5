#pragma once

// The push-messaging client of the Linux desktop. With no remote push
// service there is no back end to turn a device token into a registration
// token: fetching one fails, and deleting one has nothing to do.

#include "app/system/push_client.hpp"

namespace qm {

class DesktopPushClient final : public PushClient {
public:
    bool configured() const override { return configured_; }
    void configure() override { configured_ = true; }
    void setTokenHandler(std::function<void(std::optional<std::string>)>) override {}
    void setAutoInit(bool) override {}
    std::optional<Bytes> deviceToken() const override { return deviceToken_; }
    void setDeviceToken(Bytes token) override { deviceToken_ = std::move(token); }
    // Throws: no registration token is to be had here.
    boost::asio::awaitable<std::string> fetchToken() override;
    boost::asio::awaitable<void> deleteToken() override { co_return; }

private:
    bool configured_ = false;
    std::optional<Bytes> deviceToken_;
};

}  // namespace qm
