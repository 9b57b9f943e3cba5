#pragma once

// The push delegate of the Linux desktop. The desktop has no remote push
// service the control plane could address, so there is nothing to register
// or unregister: both operations end at once. A push channel of our own
// would replace this class, not its callers.

#include "app/shell/push_delegate.hpp"

namespace qm {

class DesktopPushDelegate final : public PushDelegate {
public:
    boost::asio::awaitable<void> enablePush(bool askPermission) override;
    boost::asio::awaitable<void> disablePush() override;
};

}  // namespace qm
