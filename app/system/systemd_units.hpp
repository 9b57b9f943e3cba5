#pragma once

// What the activator asks of the service manager: whether a unit is
// installed, and to start it (the manager asks the user's authorisation).

#include <string>

#include <boost/asio/awaitable.hpp>

namespace qm {

class SystemdUnits {
public:
    virtual ~SystemdUnits() = default;
    // The unit's load state as the service manager reports it ("loaded",
    // "not-found", "masked", ...). Throws an Error when the manager cannot be
    // asked.
    virtual boost::asio::awaitable<std::string> loadState(std::string unit) = 0;
    // Starts the unit, letting the manager ask the user for authorisation.
    // Returns once the manager has accepted the start; throws an Error whose
    // text says why it refused.
    virtual boost::asio::awaitable<void> startUnit(std::string unit) = 0;
};

}  // namespace qm
