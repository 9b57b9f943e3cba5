/*
 * Sorts a message sent to the tunnel into one of four kinds by trying each form in turn: the JSON
 * settings, the JSON site status request, then two fixed texts. The settings or the domain decoded
 * on the way are kept in the result, so the receiver need not parse again.
 */
#include "shared/connectionstate/provider_app_message.hpp"

#include "shared/connectionstate/browser_service_bridge.hpp"
#include "shared/connectionstate/connection_snapshot.hpp"

namespace qm {

namespace {

bool equals(const Bytes& message, std::string_view literal) {
    return message.size() == literal.size() &&
           std::equal(message.begin(), message.end(), literal.begin(),
                      [](auto byte, char c) { return static_cast<unsigned char>(byte) == static_cast<unsigned char>(c); });
}

std::optional<std::string> siteStatusDomain(const Bytes& message) {
    // The size is checked before parsing, so an oversized message costs no JSON work.
    if (message.size() > ProviderAppMessage::maximumSiteStatusBytes) return std::nullopt;
    json::Json request;
    try {
        request = json::parse(message);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!request.is_object()) return std::nullopt;
    const auto type = request.find("type");
    if (type == request.end() || !type->is_string() ||
        type->get_ref<const std::string&>() != ProviderAppMessage::siteStatusType) {
        return std::nullopt;
    }
    // A missing domain is handed on as null, and an Error from normalizedDomain means the message
    // is not taken as a site status request.
    const auto domain = request.find("domain");
    try {
        return BrowserServiceBridge::normalizedDomain(domain == request.end() ? nullptr : &*domain);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

ProviderAppMessage ProviderAppMessage::classify(const Bytes& message) {
    ProviderAppMessage result;
    if (auto settings = FerrowinRuntime::acceptSettings(message)) {
        result.kind = Kind::directSync;
        result.settings = std::move(settings);
    } else if (auto domain = siteStatusDomain(message)) {
        result.kind = Kind::siteStatus;
        result.domain = std::move(*domain);
    } else if (equals(message, connectionSnapshotMessage)) {
        result.kind = Kind::snapshot;
    } else if (equals(message, diagnosticsChangedMessage)) {
        result.kind = Kind::diagnosticsChanged;
    }
    // A message that matched nothing leaves with the kind a new ProviderAppMessage starts with.
    return result;
}

}  // namespace qm
