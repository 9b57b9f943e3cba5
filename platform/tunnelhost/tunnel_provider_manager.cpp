/*
 * Turns a tunnel configuration into a JSON object and back. Writing leaves out optional fields
 * that are unset, and reading takes a missing key and a null alike as unset, so unset and empty
 * stay apart on a round trip. Reading is strict about the rest: the checks made here throw a
 * decoding error that names the key. A field added to one direction has to be added to the other
 * as well.
 */
#include "platform/tunnelhost/tunnel_provider_manager.hpp"

#include "platform/core/error.hpp"

namespace qm {

namespace {
using Json = nlohmann::ordered_json;

// The pointer refers into json and is valid only while json lives unchanged. A null value counts
// as absent, so {"serverAddress": null} reads like {}.
const Json* member(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& required(const Json& json, const char* key) {
    const Json* value = member(json, key);
    // An explicit null ends up here too and is reported as a missing key, not as a wrong type.
    if (!value) throw decodingError(DecodingCode::keyNotFound, std::string("missing key ") + key);
    return *value;
}

[[noreturn]] void mismatch(const char* key) {
    throw decodingError(DecodingCode::typeMismatch, std::string("wrong type for ") + key);
}

// No default is applied: a missing flag throws although the struct starts it as false, and 0 or
// "true" is a type mismatch.
bool boolean(const Json& json, const char* key) {
    const Json& value = required(json, key);
    if (!value.is_boolean()) mismatch(key);
    return value.get<bool>();
}

std::optional<std::string> optionalString(const Json& json, const char* key) {
    const Json* value = member(json, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) mismatch(key);
    return value->get<std::string>();
}

Json protocolToJson(const TunnelProviderProtocol& p) {
    Json json{{"providerBundleIdentifier", p.providerBundleIdentifier}};
    if (p.serverAddress) json["serverAddress"] = *p.serverAddress;
    if (p.passwordReference) json["passwordReference"] = base64::encode(*p.passwordReference);
    // The three flags are written even when false, because protocolFromJson refuses an object
    // without them.
    json["includeAllNetworks"] = p.includeAllNetworks;
    json["excludeLocalNetworks"] = p.excludeLocalNetworks;
    json["enforceRoutes"] = p.enforceRoutes;
    if (p.providerConfiguration) json["providerConfiguration"] = propertyListToJson(*p.providerConfiguration);
    return json;
}

TunnelProviderProtocol protocolFromJson(const Json& json) {
    if (!json.is_object()) mismatch("protocolConfiguration");
    TunnelProviderProtocol p;
    const Json& identifier = required(json, "providerBundleIdentifier");
    if (!identifier.is_string()) mismatch("providerBundleIdentifier");
    p.providerBundleIdentifier = identifier.get<std::string>();
    p.serverAddress = optionalString(json, "serverAddress");
    if (auto reference = optionalString(json, "passwordReference")) {
        auto bytes = base64::decode(*reference);
        // The value is a string, as it should be, but its content does not decode, hence
        // dataCorrupted rather than a type mismatch.
        if (!bytes) throw decodingError(DecodingCode::dataCorrupted, "passwordReference is not Base64");
        p.passwordReference = std::move(*bytes);
    }
    p.includeAllNetworks = boolean(json, "includeAllNetworks");
    p.excludeLocalNetworks = boolean(json, "excludeLocalNetworks");
    p.enforceRoutes = boolean(json, "enforceRoutes");
    if (const Json* configuration = member(json, "providerConfiguration")) {
        p.providerConfiguration = propertyListFromJson(*configuration);
    }
    return p;
}
}  // namespace

nlohmann::ordered_json TunnelProviderManager::toJson() const {
    // Written even when empty, as it is before the first save; fromJson also accepts a missing
    // identifier and leaves it empty.
    Json json{{"identifier", identifier}};
    if (protocolConfiguration) json["protocolConfiguration"] = protocolToJson(*protocolConfiguration);
    if (localizedDescription) json["localizedDescription"] = *localizedDescription;
    json["isEnabled"] = isEnabled;
    json["isOnDemandEnabled"] = isOnDemandEnabled;
    // A list that is set but empty becomes [] and reads back as an empty list, while an unset one
    // writes no key.
    if (onDemandRules) {
        auto rules = Json::array();
        for (const auto& rule : *onDemandRules) rules.push_back(propertyListToJson(rule));
        json["onDemandRules"] = std::move(rules);
    }
    return json;
}

TunnelProviderManager TunnelProviderManager::fromJson(const nlohmann::ordered_json& json) {
    if (!json.is_object()) mismatch("configuration");
    TunnelProviderManager manager;
    if (auto identifier = optionalString(json, "identifier")) manager.identifier = *identifier;
    if (const Json* protocol = member(json, "protocolConfiguration")) {
        manager.protocolConfiguration = protocolFromJson(*protocol);
    }
    manager.localizedDescription = optionalString(json, "localizedDescription");
    manager.isEnabled = boolean(json, "isEnabled");
    manager.isOnDemandEnabled = boolean(json, "isOnDemandEnabled");
    if (const Json* rules = member(json, "onDemandRules")) {
        if (!rules->is_array()) mismatch("onDemandRules");
        std::vector<PropertyList> list;
        for (const auto& rule : *rules) list.push_back(propertyListFromJson(rule));
        manager.onDemandRules = std::move(list);
    }
    return manager;
}

}  // namespace qm
