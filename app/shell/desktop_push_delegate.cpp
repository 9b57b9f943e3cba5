#include "app/shell/desktop_push_delegate.hpp"

namespace qm {

boost::asio::awaitable<void> DesktopPushDelegate::enablePush(bool) { co_return; }

boost::asio::awaitable<void> DesktopPushDelegate::disablePush() { co_return; }

}  // namespace qm
