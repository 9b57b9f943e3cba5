/*
 * Sends property lists and tunnel configurations through JSON and back, and compares the result
 * with what went in. Values carry a tag for their kind on the wire, so reading one as another kind
 * gives nothing, and decoding a value whose tag and content disagree throws. The manager tests
 * build on the same encoding for their nested lists.
 */
#include "platform/tunnelhost/property_list_value.hpp"

#include <gtest/gtest.h>

#include "platform/core/error.hpp"

#include "platform/tunnelhost/tunnel_provider_manager.hpp"

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

TEST(PropertyListValue, KindsSurviveTheWireAndAWrongKindReadsAsAbsent) {
    // The two text entries look like a number and like Base64 but are strings, so a decoder that
    // guessed the kind from the content would fail here.
    const PropertyList list{
        {"port", std::int64_t{443}},
        {"portText", std::string("443")},
        {"smartMode", true},
        {"certificate", Bytes{0x30, 0x82, 0x00}},
        {"certificateText", std::string("MIIB")},
        {"smartNodeOrder", std::vector<std::string>{"a", "b"}},
        {"empty", std::vector<std::string>{}},
        {"big", std::int64_t{INT64_MIN}},
    };
    // Going through dump() and parse() tests the text form too, not just the JSON tree in memory.
    const auto back = propertyListFromJson(Json::parse(propertyListToJson(list).dump()));
    EXPECT_EQ(back, list);
    EXPECT_EQ(propertyListGet<std::int64_t>(back, "port"), 443);
    EXPECT_EQ(propertyListGet<std::int64_t>(back, "portText"), std::nullopt);
    EXPECT_EQ(propertyListGet<std::string>(back, "port"), std::nullopt);
    EXPECT_EQ(propertyListGet<Bytes>(back, "certificateText"), std::nullopt);
    EXPECT_EQ(propertyListGet<bool>(back, "smartMode"), true);
    EXPECT_EQ(propertyListGet<bool>(back, "missing"), std::nullopt);
}

TEST(PropertyListValue, StrictDecodingRefusesUntaggedOrMistypedValues) {
    // Among these are a bare value without a tag, 9223372036854775808, which is one more than an
    // int64 can hold, Base64 without its padding, an unknown tag, a missing value and an array in
    // place of the object.
    const char* bad[] = {
        R"({"k": 5})",
        R"({"k": {"t": "int", "v": "5"}})",
        R"({"k": {"t": "int", "v": 1.5}})",
        R"({"k": {"t": "int", "v": 9223372036854775808}})",
        R"({"k": {"t": "bool", "v": 1}})",
        R"({"k": {"t": "data", "v": "not base64!"}})",
        R"({"k": {"t": "data", "v": "QQ"}})",
        R"({"k": {"t": "strings", "v": ["a", 1]}})",
        R"({"k": {"t": "date", "v": 0}})",
        R"({"k": {"t": "string"}})",
        R"([])",
    };
    for (const char* text : bad) {
        // Each text is valid JSON, so parse() succeeds and the Error has to come from the decoder.
        EXPECT_THROW(propertyListFromJson(Json::parse(text)), Error) << text;
    }
}

TEST(TunnelProviderManager, EveryFieldTheAppWritesRoundTrips) {
    TunnelProviderManager manager;
    manager.identifier = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
    protocol.serverAddress = "203.0.113.7";
    // Zero and 255 are in here because an encoding that treated the bytes as text would damage
    // them.
    protocol.passwordReference = Bytes{1, 2, 3, 0, 255};
    protocol.includeAllNetworks = true;
    protocol.excludeLocalNetworks = true;
    protocol.enforceRoutes = false;
    // The empty string must come back as a present, empty value and not as a missing key.
    protocol.providerConfiguration = PropertyList{{"port", std::int64_t{8443}}, {"preferredNodeID", std::string()}};
    manager.protocolConfiguration = protocol;
    manager.localizedDescription = "Квиллмир";
    manager.isEnabled = true;
    manager.isOnDemandEnabled = true;
    manager.onDemandRules = std::vector<PropertyList>{{{"action", std::int64_t{1}}}};
    EXPECT_EQ(TunnelProviderManager::fromJson(Json::parse(manager.toJson().dump())), manager);

    // A new manager: no identity, no protocol, no rules (none, not an empty list).
    TunnelProviderManager fresh;
    EXPECT_EQ(TunnelProviderManager::fromJson(fresh.toJson()), fresh);
    // A string where a boolean belongs is refused, not converted.
    EXPECT_THROW(TunnelProviderManager::fromJson(Json{{"isEnabled", "yes"}, {"isOnDemandEnabled", false}}), Error);
}

}  // namespace
}  // namespace qm
