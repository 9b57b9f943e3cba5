#pragma once

// The tunnel configuration as the provider reads it at each start: the typed
// keys of the provider configuration written by the app, with their defaults
// and checks. A value of another type than its key's counts as absent. Plain
// values and functions, usable without a daemon (the app checks its own
// configurations against this reader).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/url.hpp"
#include "platform/tunnelhost/property_list_value.hpp"
#include "platform/tunnelhost/tunnel_provider_manager.hpp"

namespace qm {

// The reserve entry of a reserve-mode configuration.
struct ProviderReserveEntry {
    Url url;
    std::string ticket;
    std::string nodeID;

    bool operator==(const ProviderReserveEntry&) const = default;
};

struct ProviderConfiguration {
    // The keys of the provider configuration.
    struct Key {
        static constexpr std::string_view certificate = "certificate";
        static constexpr std::string_view port = "port";
        static constexpr std::string_view uiProgressReference = "uiProgressReference";
        static constexpr std::string_view uiProgressAttempt = "uiProgressAttempt";
        static constexpr std::string_view fullTunnelExpected = "fullTunnelExpected";
        static constexpr std::string_view smartMode = "smartMode";
        static constexpr std::string_view smartNodeOrder = "smartNodeOrder";
        static constexpr std::string_view reserveURL = "reserveURL";
        static constexpr std::string_view reserveTicket = "reserveTicket";
        static constexpr std::string_view reserveNodeID = "reserveNodeID";
        static constexpr std::string_view preferredNodeID = "preferredNodeID";
        static constexpr std::string_view nodeCatalog = "nodeCatalog";
        static constexpr std::string_view catalogKey = "catalogKey";
    };

    static constexpr std::uint16_t defaultPort = 443;
    static constexpr std::size_t maximumSmartNodeOrder = 8;
    // User-perceived characters.
    static constexpr std::size_t maximumTicketCharacters = 2048;

    // The protocol configuration's server address: the legacy node's host.
    std::string serverAddress;
    // Only its bytes are used: they name the credential item.
    Bytes passwordReference;
    Bytes certificate;
    std::uint16_t port = defaultPort;
    std::optional<Bytes> uiProgressReference;
    std::string uiProgressAttempt;
    std::optional<bool> fullTunnelExpected;
    bool smartMode = false;
    // At most 8 ids; empty unless smartMode.
    std::vector<std::string> smartNodeOrder;
    std::string preferredNodeID;
    // Both present, or the provider runs the one legacy node.
    std::optional<Bytes> nodeCatalog;
    std::optional<Bytes> catalogKey;
    // Set in the reserve mode only.
    std::optional<ProviderReserveEntry> reserve;

    // Every check, in the order the start makes them: readAccess, then
    // readReserve.
    static ProviderConfiguration read(const TunnelProviderProtocol& protocol);

    // The access settings: a server address, a provider configuration with a
    // "certificate" Data, a password reference and a port of 1 to 65535 (when
    // "port" is an Int) are required, else OstaError::permanent("Нет
    // конфигурации доступа"); then every other key but the reserve ones.
    static ProviderConfiguration readAccess(const TunnelProviderProtocol& protocol);

    // The reserve entry when "reserveURL" is a String, else none. The URL must
    // be of scheme exactly "wss", with a host and without user info; the
    // ticket a String of at most 2,048 characters with no control character;
    // the node id a String. Any failure: OstaError::permanent("Некорректный
    // запасной вход").
    static std::optional<ProviderReserveEntry> readReserve(const PropertyList& configuration);
};

}  // namespace qm
