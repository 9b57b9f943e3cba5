#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/json_codec.hpp"
#include "shared/controlplane/daily_free_status.hpp"
#include "shared/controlplane/ordinary_traffic_status.hpp"
#include "shared/controlplane/reserve_configuration.hpp"

namespace qm {

// The access state the control plane grants a device. Decoded from answers in
// the service form (AccessAPI::serviceCoder()) and kept in the secure store in
// the platform form; the two are never mixed.
struct AccessConfiguration {
    std::optional<OrdinaryTrafficStatus> ordinaryTraffic;
    std::optional<bool> dailyFreeActive;
    std::optional<DailyFreeStatus> dailyFree;
    std::optional<bool> smartMode;
    // The JSON of a SignedNodeCatalog for smart mode (verified with mode "smart").
    std::optional<Bytes> smartCatalog;
    std::optional<std::vector<std::string>> smartNodeIDs;
    std::optional<ReserveConfiguration> reserve;
    // Absent counts as allowed.
    std::optional<bool> connectionAllowed;
    std::optional<std::string> connectionError;
    std::string deviceID;
    Date expiresAt;
    // The JSON of the ordinary SignedNodeCatalog (verified with the empty mode).
    Bytes catalog;
    // The raw Ed25519 key that signs both catalogs.
    Bytes catalogKey;
    std::int64_t readyNodes = 0;
    std::optional<Date> fullTunnelUntil;
    std::optional<bool> fullTunnelPaid;

    static constexpr auto jsonFields() {
        using C = AccessConfiguration;
        return std::tuple{json::field("ordinaryTraffic", &C::ordinaryTraffic),
                          json::field("dailyFreeActive", &C::dailyFreeActive),
                          json::field("dailyFree", &C::dailyFree),
                          json::field("smartMode", &C::smartMode),
                          json::field("smartCatalog", &C::smartCatalog),
                          json::field("smartNodeIDs", &C::smartNodeIDs),
                          json::field("reserve", &C::reserve),
                          json::field("connectionAllowed", &C::connectionAllowed),
                          json::field("connectionError", &C::connectionError),
                          json::field("deviceID", &C::deviceID),
                          json::field("expiresAt", &C::expiresAt),
                          json::field("catalog", &C::catalog),
                          json::field("catalogKey", &C::catalogKey),
                          json::field("readyNodes", &C::readyNodes),
                          json::field("fullTunnelUntil", &C::fullTunnelUntil),
                          json::field("fullTunnelPaid", &C::fullTunnelPaid)};
    }
    bool operator==(const AccessConfiguration&) const = default;
};

}  // namespace qm
