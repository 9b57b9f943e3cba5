/*
 * Turns the platform's stored tunnel settings into one checked configuration value, or stops the
 * start with a permanent error. The access part is read first and the reserve entry second, so
 * when both are bad the access error is the one reported. A missing required value throws, while
 * other absent values fall back to a default or stay empty. Nothing is kept between calls.
 */
#include "tunnel/provider/provider_configuration.hpp"

#include <algorithm>

#include "platform/core/osta_error.hpp"
#include "platform/text/characters.hpp"
#include "tunnel/provider/provider_texts.hpp"

namespace qm {

namespace {

Error noAccess() { return OstaError::permanent(std::string(ProviderText::noAccessConfiguration)); }
Error badReserve() { return OstaError::permanent(std::string(ProviderText::badReserveEntry)); }

bool hasControlCharacter(std::string_view text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xD0 would be -48 there, compare
    // below 0x20 and make ordinary non-ASCII text count as control characters.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

ProviderConfiguration ProviderConfiguration::read(const TunnelProviderProtocol& protocol) {
    auto configuration = readAccess(protocol);
    // The dereference relies on readAccess having thrown when the provider configuration is
    // absent, so the two reads can't be swapped.
    configuration.reserve = readReserve(*protocol.providerConfiguration);
    return configuration;
}

ProviderConfiguration ProviderConfiguration::readAccess(const TunnelProviderProtocol& protocol) {
    if (!protocol.serverAddress || !protocol.providerConfiguration || !protocol.passwordReference) throw noAccess();
    const PropertyList& values = *protocol.providerConfiguration;
    auto certificate = propertyListGet<Bytes>(values, Key::certificate);
    if (!certificate) throw noAccess();

    ProviderConfiguration configuration;
    configuration.serverAddress = *protocol.serverAddress;
    configuration.passwordReference = *protocol.passwordReference;
    configuration.certificate = std::move(*certificate);
    if (auto port = propertyListGet<std::int64_t>(values, Key::port)) {
        // Checked while still 64 bits wide: narrowed first, 65537 would become 1 and pass. Without
        // a port value the default of 443 stays.
        if (*port < 1 || *port > 65535) throw noAccess();
        configuration.port = static_cast<std::uint16_t>(*port);
    }
    configuration.uiProgressReference = propertyListGet<Bytes>(values, Key::uiProgressReference);
    configuration.uiProgressAttempt = propertyListGet<std::string>(values, Key::uiProgressAttempt).value_or("");
    // Left optional, so that an absent expectation can be told from an explicit false.
    configuration.fullTunnelExpected = propertyListGet<bool>(values, Key::fullTunnelExpected);
    configuration.smartMode = propertyListGet<bool>(values, Key::smartMode).value_or(false);
    if (configuration.smartMode) {
        auto order = propertyListGet<std::vector<std::string>>(values, Key::smartNodeOrder).value_or(
            std::vector<std::string>{});
        // A longer list is cut, not refused: of ten ids the first eight stay, in their order.
        if (order.size() > maximumSmartNodeOrder) order.resize(maximumSmartNodeOrder);
        configuration.smartNodeOrder = std::move(order);
    }
    configuration.preferredNodeID = propertyListGet<std::string>(values, Key::preferredNodeID).value_or("");
    configuration.nodeCatalog = propertyListGet<Bytes>(values, Key::nodeCatalog);
    configuration.catalogKey = propertyListGet<Bytes>(values, Key::catalogKey);
    return configuration;
}

std::optional<ProviderReserveEntry> ProviderConfiguration::readReserve(const PropertyList& configuration) {
    auto urlText = propertyListGet<std::string>(configuration, Key::reserveURL);
    // Only a missing URL means there is no reserve entry. Once one is given, a bad or missing
    // ticket or node id is an error.
    if (!urlText) return std::nullopt;
    auto url = Url::parse(*urlText);
    // A URL without a host could never be dialled: refused here, once and for
    // good, instead of failing every attempt later.
    if (!url || url->scheme() != "wss" || url->hasUserInfo() || !url->hasHost() || url->host().empty()) {
        throw badReserve();
    }
    auto ticket = propertyListGet<std::string>(configuration, Key::reserveTicket);
    // The ticket travels in a request header: a control character there
    // could end the header early and write others.
    if (!ticket || characterCount(*ticket) > maximumTicketCharacters || hasControlCharacter(*ticket)) {
        throw badReserve();
    }
    auto nodeID = propertyListGet<std::string>(configuration, Key::reserveNodeID);
    if (!nodeID) throw badReserve();
    return ProviderReserveEntry{std::move(*url), std::move(*ticket), std::move(*nodeID)};
}

}  // namespace qm
