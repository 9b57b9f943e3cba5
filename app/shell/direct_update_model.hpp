#pragma once

// What the updater asks of the connection model (VPNModel) around an update
// or a quit: stop the tunnel and wait until it is down, say whether the VPN
// is in use, and forget a stop when the update is given up.

#include <boost/asio/awaitable.hpp>

namespace qm {

class DirectUpdateModel {
public:
    virtual ~DirectUpdateModel() = default;
    // Stops the tunnel; with `resume`, leaves the record from which the next
    // build reconnects. Throws when the tunnel does not stop.
    virtual boost::asio::awaitable<void> stopForUpdate(bool resume) = 0;
    virtual bool connected() const noexcept = 0;
    virtual bool busy() const noexcept = 0;
    // The update was given up: connecting is allowed again and no reconnect
    // follows the next start.
    virtual void updateAborted() = 0;
};

}  // namespace qm
