#pragma once

// The app's side of the tunnel daemon: the saved tunnel configurations of the
// calling user, the connection status of each, start, stop, the last
// disconnect error and messages to the running tunnel.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/tunnelhost/property_list_value.hpp"
#include "platform/tunnelhost/tunnel_host_protocol.hpp"
#include "platform/tunnelhost/tunnel_provider_manager.hpp"

namespace qm {

// One connection to the daemon, opened on the first call and again after it
// was lost. Every operation may be awaited from any executor (the app's Qt
// executor included) and resumes there; cancelling the awaiting coroutine
// ends the wait at once with cancelledError() (a late reply is dropped).
// Failures are Errors: the daemon's own (domain "com.quillmere.ferrowin"),
// or hostError(unreachable | versionMismatch | connectionLost).
class TunnelManagerClient {
public:
    using StatusHandler = std::function<void(const std::string& identifier, tunnelhost::TunnelStatus status)>;

    // `executor` runs the socket (the runtime's); `socketPath` defaults to
    // FERROWIN_SOCKET or the standard path.
    explicit TunnelManagerClient(boost::asio::any_io_executor executor,
                                 std::string socketPath = tunnelhost::socketPath());
    // Closes the connection; pending operations fail with connectionLost.
    ~TunnelManagerClient();
    TunnelManagerClient(const TunnelManagerClient&) = delete;
    TunnelManagerClient& operator=(const TunnelManagerClient&) = delete;

    // Connects and checks the protocol version; the other operations do this
    // on their own. Usable as the "daemon is installed and ours" check.
    boost::asio::awaitable<void> connect();

    // The calling user's configurations, in the order they were first saved.
    boost::asio::awaitable<std::vector<TunnelProviderManager>> loadAllFromPreferences();
    // Saves `manager`; a new one (empty identifier) gets its identifier here.
    // Returns the configuration as stored.
    boost::asio::awaitable<TunnelProviderManager> saveToPreferences(TunnelProviderManager manager);
    boost::asio::awaitable<TunnelProviderManager> loadFromPreferences(std::string identifier);
    boost::asio::awaitable<void> removeFromPreferences(std::string identifier);

    // The last status known for `identifier`, at once and from any thread:
    // kept current by the daemon's events and by the replies of start, stop
    // and fetchStatus. Invalid until something was heard of it.
    tunnelhost::TunnelStatus status(const std::string& identifier) const;
    // Asks the daemon.
    boost::asio::awaitable<tunnelhost::TunnelStatus> fetchStatus(std::string identifier);

    // Throws when the daemon refuses the start at once; the status is
    // connecting (or already further) when it returns.
    boost::asio::awaitable<void> startVPNTunnel(std::string identifier, std::optional<PropertyList> options);
    boost::asio::awaitable<void> stopVPNTunnel(std::string identifier);
    // The error that ended the last session of `identifier`; none after a
    // clean stop.
    boost::asio::awaitable<std::optional<Error>> fetchLastDisconnectError(std::string identifier);
    // Throws hostError(noSession) at once when no session of `identifier`
    // runs. The reply may be none, which differs from empty data.
    boost::asio::awaitable<std::optional<Bytes>> sendProviderMessage(std::string identifier, Bytes message);

    // Status changes, in order, on `executor` (a serial one, or each handler
    // call is made serial here). Each handler sees every event after it was
    // added. A lost connection reports every known configuration as invalid.
    void onStatusChange(boost::asio::any_io_executor executor, StatusHandler handler);

private:
    boost::asio::awaitable<nlohmann::ordered_json> request(nlohmann::ordered_json message);

    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm
