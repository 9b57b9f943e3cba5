/*
 * Records the client's actions in steps and answers from public fields, so a test can set a token
 * or a failure beforehand and check the order of actions afterwards. Fetching a token or setting a
 * device token does not run the token handler; refresh() does, synchronously.
 */
#pragma once

// A push-messaging client whose tokens and failures a test gives.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/system/push_client.hpp"
#include "platform/core/error.hpp"

namespace qm {

class ScriptedPushClient final : public PushClient {
public:
    bool configured() const override { return configured_; }
    void configure() override {
        configured_ = true;
        steps.push_back("configure");
    }
    void setTokenHandler(std::function<void(std::optional<std::string>)> handler) override {
        tokenHandler_ = std::move(handler);
    }
    void setAutoInit(bool on) override {
        autoInit = on;
        steps.push_back(on ? "auto-init on" : "auto-init off");
    }
    std::optional<Bytes> deviceToken() const override { return deviceToken_; }
    void setDeviceToken(Bytes token) override {
        deviceToken_ = std::move(token);
        steps.push_back("device token");
    }
    // The coroutine's body starts when it is awaited, so "fetch" is recorded and the fields are
    // read then, not at the call. The step goes in before the throw, so a failed fetch is recorded
    // too.
    boost::asio::awaitable<std::string> fetchToken() override {
        steps.push_back("fetch");
        if (fetchFailure) throw *fetchFailure;
        co_return registrationToken;
    }
    boost::asio::awaitable<void> deleteToken() override {
        steps.push_back("delete");
        if (deleteFailure) throw *deleteFailure;
        co_return;
    }

    // The client reports a new registration token (or none).
    void refresh(std::optional<std::string> token) const {
        if (tokenHandler_) tokenHandler_(std::move(token));
    }

    std::string registrationToken = "registration-token";
    std::optional<Error> fetchFailure;
    std::optional<Error> deleteFailure;
    // Empty until the first setAutoInit(), which tells "not set" from "switched off".
    std::optional<bool> autoInit;
    // "configure", "auto-init on|off", "device token", "fetch", "delete".
    std::vector<std::string> steps;

private:
    bool configured_ = false;
    std::optional<Bytes> deviceToken_;
    std::function<void(std::optional<std::string>)> tokenHandler_;
};

}  // namespace qm
