// The provider configuration's keys: types, defaults and checks, as a start
// reads them.

#include <gtest/gtest.h>

#include "platform/core/osta_error.hpp"
#include "tunnel/provider/provider_configuration.hpp"

namespace qm {
namespace {

using Key = ProviderConfiguration::Key;

// Builds a protocol that read() accepts when `values` is empty, so a test spells out just the keys
// it is about. emplace() does not overwrite, so a "certificate" already in `values` would be kept.
TunnelProviderProtocol protocolWith(PropertyList values) {
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
    protocol.serverAddress = "203.0.113.5";
    protocol.passwordReference = Bytes{1, 2, 3};
    values.emplace(std::string(Key::certificate), Bytes{0x30, 0x82});
    protocol.providerConfiguration = std::move(values);
    return protocol;
}

// The error a read threw, or none.
std::optional<Error> readError(const TunnelProviderProtocol& protocol) {
    // The configuration itself is dropped here. An exception of another type than Error is not
    // caught and fails the running test.
    try {
        ProviderConfiguration::read(protocol);
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// A value of the wrong type is neither converted nor reported: the key is treated as if it were
// not there. Each such key here must therefore end at the same value as in the test of the
// defaults.
TEST(ProviderConfiguration, KeysOfTheirTypeAreReadAndOthersCountAsAbsent) {
    const auto configuration = ProviderConfiguration::read(protocolWith({
        {"port", std::string("8443")},
        {"uiProgressReference", Bytes{7}},
        {"uiProgressAttempt", std::string("attempt-1")},
        {"fullTunnelExpected", std::int64_t{1}},
        {"smartMode", std::string("true")},
        {"smartNodeOrder", std::vector<std::string>{"a", "b"}},
        {"preferredNodeID", std::string("nl-1")},
        {"nodeCatalog", std::string("{}")},
        {"catalogKey", Bytes{1}},
        {"unknown", std::string("ignored")},
    }));
    EXPECT_EQ(configuration.serverAddress, "203.0.113.5");
    EXPECT_EQ(configuration.passwordReference, (Bytes{1, 2, 3}));
    EXPECT_EQ(configuration.certificate, (Bytes{0x30, 0x82}));
    // The text "8443" is not parsed as a number, so the port falls back to 443.
    EXPECT_EQ(configuration.port, 443);
    EXPECT_EQ(configuration.uiProgressReference, Bytes{7});
    EXPECT_EQ(configuration.uiProgressAttempt, "attempt-1");
    // The integer 1 does not stand in for true.
    EXPECT_EQ(configuration.fullTunnelExpected, std::nullopt);
    EXPECT_FALSE(configuration.smartMode);
    // Read only in the smart mode.
    EXPECT_TRUE(configuration.smartNodeOrder.empty());
    EXPECT_EQ(configuration.preferredNodeID, "nl-1");
    // The catalog given as text is dropped while the key beside it is kept: each of the two is
    // judged by its own type.
    EXPECT_EQ(configuration.nodeCatalog, std::nullopt);
    EXPECT_EQ(configuration.catalogKey, Bytes{1});
    EXPECT_EQ(configuration.reserve, std::nullopt);
}

// The configuration is empty but for the certificate that protocolWith() adds, as a read without
// one fails. Absent texts come out as empty strings, absent data and the absent flag as nullopt.
TEST(ProviderConfiguration, DefaultsOfAnEmptyConfiguration) {
    const auto configuration = ProviderConfiguration::read(protocolWith({}));
    EXPECT_EQ(configuration.port, 443);
    EXPECT_EQ(configuration.uiProgressReference, std::nullopt);
    EXPECT_EQ(configuration.uiProgressAttempt, "");
    EXPECT_EQ(configuration.fullTunnelExpected, std::nullopt);
    EXPECT_FALSE(configuration.smartMode);
    EXPECT_EQ(configuration.preferredNodeID, "");
    EXPECT_EQ(configuration.reserve, std::nullopt);
}

// A list that is too long is cut, not refused: of n0 to n11, n0 to n7 remain in their order. The
// smart mode is a real bool here, since without it the list would stay empty.
TEST(ProviderConfiguration, SmartNodeOrderKeepsItsFirstEightIds) {
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back("n" + std::to_string(i));
    const auto configuration =
        ProviderConfiguration::read(protocolWith({{"smartMode", true}, {"smartNodeOrder", twelve}}));
    EXPECT_TRUE(configuration.smartMode);
    EXPECT_EQ(configuration.smartNodeOrder, std::vector<std::string>(twelve.begin(), twelve.begin() + 8));
}

TEST(ProviderConfiguration, PortRange) {
    // Both ends of 1 to 65535 and their neighbours. The values are 64-bit because the check has to
    // come before any narrowing: cut to 16 bits, 70000 would become 4464 and -1 would become
    // 65535, and both would pass.
    const struct {
        std::int64_t port;
        bool accepted;
    } cases[] = {{0, false}, {1, true}, {443, true}, {65535, true}, {65536, false}, {70000, false}, {-1, false}};
    for (const auto& c : cases) {
        const auto protocol = protocolWith({{"port", c.port}});
        // A number out of range is an error, unlike a port of the wrong type, which gives the
        // default.
        const auto error = readError(protocol);
        if (c.accepted) {
            EXPECT_FALSE(error) << c.port;
            EXPECT_EQ(ProviderConfiguration::read(protocol).port, c.port);
        } else {
            // ASSERT rather than EXPECT, as the next lines dereference the error. A failure here
            // ends the test and leaves the later rows unchecked.
            ASSERT_TRUE(error) << c.port;
            EXPECT_TRUE(OstaError::isPermanent(*error));
            EXPECT_EQ(error->text(), "Нет конфигурации доступа");
        }
    }
}

// Each case starts from a protocol that would be accepted and spoils one part of it, so the error
// can come from that part alone.
TEST(ProviderConfiguration, AccessPartsAreRequired) {
    std::vector<std::pair<std::string, TunnelProviderProtocol>> cases;
    auto noAddress = protocolWith({});
    noAddress.serverAddress.reset();
    cases.emplace_back("no server address", noAddress);
    auto noReference = protocolWith({});
    noReference.passwordReference.reset();
    cases.emplace_back("no password reference", noReference);
    auto noConfiguration = protocolWith({});
    noConfiguration.providerConfiguration.reset();
    cases.emplace_back("no provider configuration", noConfiguration);
    auto noCertificate = protocolWith({});
    // Removed afterwards, because protocolWith() puts a certificate into whatever it is given.
    noCertificate.providerConfiguration->erase("certificate");
    cases.emplace_back("no certificate", noCertificate);
    // A certificate of the wrong type counts as absent too, and for a required key that means the
    // same permanent error as a missing one.
    auto textCertificate = protocolWith({});
    (*textCertificate.providerConfiguration)["certificate"] = std::string("MIIB");
    cases.emplace_back("certificate as text", textCertificate);
    for (const auto& [name, protocol] : cases) {
        const auto error = readError(protocol);
        ASSERT_TRUE(error) << name;
        EXPECT_TRUE(OstaError::isPermanent(*error)) << name;
        EXPECT_EQ(error->text(), "Нет конфигурации доступа") << name;
    }
}

TEST(ProviderConfiguration, ReserveEntryChecks) {
    // 2,048 characters is the longest ticket accepted; a row below adds one more "t" to go past
    // it.
    const std::string ticket2048(2048, 't');
    // A flag is one character of two code points (eight bytes).
    std::string flags;
    // 2,048 flags are 4,096 code points and 16,384 bytes, yet the row with them is accepted. The
    // limit therefore counts characters as a reader sees them, and a check on size() would refuse
    // this ticket.
    for (int i = 0; i < 2048; ++i) flags += "🇳🇱";
    const struct {
        const char* name;
        PropertyList values;
        bool accepted;
    } cases[] = {
        {"wss", {{"reserveURL", std::string("wss://reserve.example.net/v1/reserve")}, {"reserveTicket", ticket2048}, {"reserveNodeID", std::string("nl-1")}}, true},
        {"2,048 flags", {{"reserveURL", std::string("wss://reserve.example.net/")}, {"reserveTicket", flags}, {"reserveNodeID", std::string("nl-1")}}, true},
        {"WSS", {{"reserveURL", std::string("WSS://reserve.example.net/")}, {"reserveTicket", std::string("t")}, {"reserveNodeID", std::string("nl-1")}}, false},
        {"https", {{"reserveURL", std::string("https://reserve.example.net/")}, {"reserveTicket", std::string("t")}, {"reserveNodeID", std::string("nl-1")}}, false},
        {"user info", {{"reserveURL", std::string("wss://user@reserve.example.net/")}, {"reserveTicket", std::string("t")}, {"reserveNodeID", std::string("nl-1")}}, false},
        {"no host", {{"reserveURL", std::string("wss:///v1/reserve")}, {"reserveTicket", std::string("t")}, {"reserveNodeID", std::string("nl-1")}}, false},
        {"not a URL", {{"reserveURL", std::string("wss://exa mple/")}, {"reserveTicket", std::string("t")}, {"reserveNodeID", std::string("nl-1")}}, false},
        {"2,049 characters", {{"reserveURL", std::string("wss://reserve.example.net/")}, {"reserveTicket", ticket2048 + "t"}, {"reserveNodeID", std::string("nl-1")}}, false},
        {"control character", {{"reserveURL", std::string("wss://reserve.example.net/")}, {"reserveTicket", std::string("t\r\nX-Other: 1")}, {"reserveNodeID", std::string("nl-1")}}, false},
        {"no ticket", {{"reserveURL", std::string("wss://reserve.example.net/")}, {"reserveNodeID", std::string("nl-1")}}, false},
        {"ticket as data", {{"reserveURL", std::string("wss://reserve.example.net/")}, {"reserveTicket", Bytes{1}}, {"reserveNodeID", std::string("nl-1")}}, false},
        {"no node", {{"reserveURL", std::string("wss://reserve.example.net/")}, {"reserveTicket", std::string("t")}}, false},
    };
    // Once reserveURL is a text, the entry must be complete and valid. A bad one fails the whole
    // read with a message of its own; it does not quietly switch the reserve off.
    for (const auto& c : cases) {
        const auto error = readError(protocolWith(c.values));
        if (c.accepted) {
            EXPECT_FALSE(error) << c.name;
        } else {
            ASSERT_TRUE(error) << c.name;
            EXPECT_TRUE(OstaError::isPermanent(*error)) << c.name;
            EXPECT_EQ(error->text(), "Некорректный запасной вход") << c.name;
        }
    }
    // Uses the first row, so the plain "wss" case has to stay at the top of the table. Its three
    // values must come through unchanged.
    const auto entry = ProviderConfiguration::read(protocolWith(cases[0].values)).reserve;
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->url.text(), "wss://reserve.example.net/v1/reserve");
    EXPECT_EQ(entry->ticket, ticket2048);
    EXPECT_EQ(entry->nodeID, "nl-1");
    // A reserve URL that is not a String means no reserve mode at all.
    EXPECT_EQ(ProviderConfiguration::read(protocolWith({{"reserveURL", Bytes{1}}})).reserve, std::nullopt);
}

}  // namespace
}  // namespace qm
