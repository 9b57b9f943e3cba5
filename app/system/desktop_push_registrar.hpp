#pragma once

// The registrar of the Linux desktop. No remote push service addresses a
// desktop program, so every registration fails at once, without a byte on the
// network; support replies reach the user through the support chat's unread
// poll instead. A push channel of our own would replace this class.

#include <boost/asio/any_io_executor.hpp>

#include "app/system/push_registrar.hpp"

namespace qm {

class DesktopPushRegistrar final : public PushRegistrar {
public:
    // The error domain and code of the failure.
    static constexpr const char* errorDomain = "QuillmerePush";
    static constexpr int unavailableCode = 1;

    explicit DesktopPushRegistrar(boost::asio::any_io_executor mainExecutor) : mainExecutor_(std::move(mainExecutor)) {}

    void setHandlers(Handlers handlers) override { handlers_ = std::move(handlers); }
    // Answers `failed` on the main executor.
    void registerForRemoteNotifications() override;
    void unregisterForRemoteNotifications() override {}

private:
    boost::asio::any_io_executor mainExecutor_;
    Handlers handlers_;
};

}  // namespace qm
