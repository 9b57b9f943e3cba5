/*
 * Fails a token fetch with the registrar's own error domain and code.
 */
#include "app/system/desktop_push_client.hpp"

#include "app/system/desktop_push_registrar.hpp"
#include "platform/core/error.hpp"

namespace qm {

boost::asio::awaitable<std::string> DesktopPushClient::fetchToken() {
    throw Error(DesktopPushRegistrar::errorDomain, DesktopPushRegistrar::unavailableCode,
                "No remote push service serves this desktop");
    // This co_return makes the function a coroutine, so the error surfaces at the await.
    co_return std::string();
}

}  // namespace qm
