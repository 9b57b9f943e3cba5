/*
 * Answers every registration with a failure.
 */
#include "app/system/desktop_push_registrar.hpp"

#include <boost/asio/post.hpp>

namespace qm {

void DesktopPushRegistrar::registerForRemoteNotifications() {
    // The handler is copied, so the posted call needs neither this object nor its later handlers.
    boost::asio::post(mainExecutor_, [failed = handlers_.failed] {
        if (failed) failed(Error(errorDomain, unavailableCode, "No remote push service serves this desktop"));
    });
}

}  // namespace qm
