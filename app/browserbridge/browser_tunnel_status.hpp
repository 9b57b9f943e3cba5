#pragma once

// Whether the tunnel is up and carries a site, for the bridge's "status",
// "add" and "remove" replies. Two ways, chosen by the program: the browser
// handler (identifier ending ".Safari") rates the tunnel state the app last
// stored under "browser-tunnel-state"; the app asks the tunnel daemon for its
// configuration's status and, when connected, the running tunnel itself with
// the provider message "browser-site-status".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/json_codec.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/timer_service.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

class BrowserTunnelStatus {
public:
    // The tunnel's answer to the provider message counts only within this.
    static constexpr double providerReplySeconds = 3.0;
    // Every other call to the daemon on this path ends after this; a daemon
    // that does not answer counts as a failed load.
    static constexpr double daemonCallSeconds = 3.0;
    // The information key of the program identifier; the browser handler's
    // ends with ".Safari".
    static constexpr std::string_view identifierKey = "CFBundleIdentifier";
    static constexpr std::string_view handlerSuffix = ".Safari";

    // In the browser handler (`inBrowserHandler`) the tunnel's state is read
    // from `sharedStore`, elsewhere the daemon at `daemonSocket` is asked.
    BrowserTunnelStatus(boost::asio::any_io_executor executor, TimerService& timers, std::shared_ptr<const Clock> clock,
                        std::string daemonSocket, SharedSecureStore sharedStore, bool inBrowserHandler);

    // The status keys for a normalised domain, or none when nothing can be
    // said (the reply then keeps "unknown"). Never throws.
    boost::asio::awaitable<std::optional<json::Json>> tunnelStatus(std::string domain) const;

    // True when the program of `identity` is the browser handler.
    static bool isBrowserHandler(const ProcessIdentity& identity);

private:
    boost::asio::awaitable<std::optional<json::Json>> storedStatus(std::string domain) const;
    boost::asio::awaitable<std::optional<json::Json>> daemonStatus(std::string domain) const;

    boost::asio::any_io_executor executor_;
    TimerService& timers_;
    std::shared_ptr<const Clock> clock_;
    std::string daemonSocket_;
    SharedSecureStore sharedStore_;
    bool inBrowserHandler_;
};

}  // namespace qm
