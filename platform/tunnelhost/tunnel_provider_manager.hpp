#pragma once

// A saved tunnel configuration as the app writes it and the daemon keeps it:
// the fields of the platform's tunnel provider manager, with the identity the
// daemon gives it on its first save.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/bytes.hpp"
#include "platform/tunnelhost/property_list_value.hpp"

namespace qm {

// The only tunnel provider this system has.
inline constexpr std::string_view ferrowinProviderIdentifier = "com.quillmere.Ferrowin";

struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::optional<std::string> serverAddress;
    // A reference to the tunnel secret; the daemon stores it and hands it to
    // the tunnel, which only hashes it.
    std::optional<Bytes> passwordReference;
    bool includeAllNetworks = false;
    bool excludeLocalNetworks = false;
    bool enforceRoutes = false;
    std::optional<PropertyList> providerConfiguration;

    bool operator==(const TunnelProviderProtocol&) const = default;
};

struct TunnelProviderManager {
    // Empty until the daemon saved it once.
    std::string identifier;
    std::optional<TunnelProviderProtocol> protocolConfiguration;
    std::optional<std::string> localizedDescription;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    // Kept and handed back; Linux has no on-demand connecting.
    std::optional<std::vector<PropertyList>> onDemandRules;

    bool operator==(const TunnelProviderManager&) const = default;

    nlohmann::ordered_json toJson() const;
    // Strict: throws a decoding Error for a missing key or a wrong type.
    static TunnelProviderManager fromJson(const nlohmann::ordered_json& json);
};

}  // namespace qm
