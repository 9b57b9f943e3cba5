#pragma once

// The service manager on the system bus (org.freedesktop.systemd1).

#include "app/system/systemd_units.hpp"

namespace qm {

// Calls run asynchronously on the Qt thread: await them from a coroutine on
// the Qt executor. Starting a unit allows interactive authorisation, so
// polkit may put up its prompt while the call waits.
class DBusSystemdUnits final : public SystemdUnits {
public:
    boost::asio::awaitable<std::string> loadState(std::string unit) override;
    boost::asio::awaitable<void> startUnit(std::string unit) override;
};

}  // namespace qm
