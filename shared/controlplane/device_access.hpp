#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "platform/core/json_codec.hpp"
#include "shared/controlplane/access_configuration.hpp"

namespace qm {

// The signed-in or guest device's token with its last configuration; kept in
// the shared secure store under the account "active".
struct DeviceAccess {
    std::string token;
    AccessConfiguration configuration;
    std::optional<std::string> appleUserID;
    std::optional<bool> guest;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("token", &DeviceAccess::token),
                          json::field("configuration", &DeviceAccess::configuration),
                          json::field("appleUserID", &DeviceAccess::appleUserID),
                          json::field("guest", &DeviceAccess::guest)};
    }
    bool operator==(const DeviceAccess&) const = default;
};

}  // namespace qm
