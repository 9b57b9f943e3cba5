/*
 * Checks how a pushed, signed catalog is judged against the state in use. The tests build a
 * catalog, sign it and pass the bytes to CatalogUpdate::evaluate with a current state and a time;
 * the result carries an outcome, a log line and, after adoption, the nodes, endpoints and store
 * key. The fixture's signer ties the two sides together, as it signs the catalog and also lends
 * its public key to the state. In reserve mode evaluation takes two steps: the first may ask for
 * addresses, the second is given them.
 */
#include <gtest/gtest.h>

#include "shared/controlplane/signed_node_catalog.hpp"
#include "devservice/peers/catalog_fixture.hpp"
#include "tunnel/provider/catalog_update.hpp"

namespace qm {
namespace {

using Outcome = CatalogUpdate::Outcome;

class CatalogUpdateTest : public ::testing::Test {
protected:
    // A fixed time both dates the catalogs and serves as the clock, so expiry depends only on what
    // a test adds to it.
    const Date now = *iso8601::parse("2026-03-01T08:00:00Z");
    test::CatalogSigner signer;
    const VPNNode a = test::makeNode("de-1", "203.0.113.10");
    const VPNNode b = test::makeNode("nl-1", "203.0.113.20");
    const VPNNode c = test::makeNode("fi-1", "203.0.113.30", "draining");

    // The version is set on the finished catalog, so this must come before signing: a change after
    // that would no longer match the signature.
    NodeCatalog catalog(std::int64_t version, std::vector<VPNNode> nodes, std::optional<std::string> mode = {}) {
        auto made = test::makeCatalog(std::move(nodes), now, std::move(mode));
        made.version = version;
        return made;
    }
    // Passing nullopt as the catalog means that none is in use yet, and leaving out the node means
    // that the tunnel has no current one.
    CatalogUpdate::Current current(std::optional<NodeCatalog> inUse, std::optional<VPNNode> node = {}) {
        CatalogUpdate::Current state;
        state.catalog = std::move(inUse);
        state.catalogKey = signer.publicKey();
        state.currentNode = std::move(node);
        return state;
    }
};

// A version must be greater than the one in use: with 4 in use, 5 is adopted while 4 and 3 are
// not. With no catalog in use, version 1 is enough.
TEST_F(CatalogUpdateTest, VersionRuleTakesOnlyStrictlyNewerCatalogs) {
    struct Case {
        std::optional<std::int64_t> inUse;
        std::int64_t pushed;
        Outcome outcome;
    };
    const Case cases[] = {
        // (A version of 0 or less never passes verification.)
        {std::nullopt, 1, Outcome::adopted},
        {4, 4, Outcome::notNewer},
        {4, 3, Outcome::notNewer},
        {4, 5, Outcome::adopted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inUse.value_or(-1)) + " -> " + std::to_string(c.pushed));
        std::optional<NodeCatalog> inUse;
        if (c.inUse) inUse = catalog(*c.inUse, {a});
        const auto update = CatalogUpdate::evaluate(signer.sign(catalog(c.pushed, {a, b})), current(inUse), now);
        EXPECT_EQ(update.outcome, c.outcome);
        if (c.outcome == Outcome::notNewer) {
            // A repeated or older push is no error, so it leaves nothing to log.
            EXPECT_EQ(update.logLine, "");
        }
    }
}

TEST_F(CatalogUpdateTest, AdoptsEveryNodeAndKeepsTheCurrentEndpoint) {
    // The node in use left the catalog: its host stays outside the tunnel and
    // the tunnel must move.
    const auto update = CatalogUpdate::evaluate(signer.sign(catalog(2, {b, c})), current(catalog(1, {a}), a), now);
    ASSERT_EQ(update.outcome, Outcome::adopted);
    EXPECT_EQ(update.logLine, "Catalog accepted version=2 nodes=2");
    EXPECT_EQ(update.nodes, (std::vector<VPNNode>{b, c}));  // draining ones too
    // The known endpoints join the current node's host, .10, with the hosts of the new catalog,
    // .20 and .30.
    EXPECT_EQ(update.knownEndpoints, (std::set<std::string>{"203.0.113.10", "203.0.113.20", "203.0.113.30"}));
    EXPECT_EQ(update.storeKey, "nodeCatalog");
    EXPECT_EQ(update.catalog.version, 2);
    EXPECT_TRUE(update.currentNodeGone);
}

// The current node counts as gone when its id comes back with another host, port or certificate.
// Changes to its state, QUIC port, server name or TLS certificate leave the connection as it is.
TEST_F(CatalogUpdateTest, CurrentNodeStaysUnlessItsConnectionChanged) {
    auto drained = a;
    drained.state = "draining";
    drained.quicPort = 4433;
    drained.serverName = "node.example.com";
    drained.tlsCertificate = test::nodeCertificate();
    auto moved = a;
    moved.host = "203.0.113.11";
    auto otherPort = a;
    otherPort.port = 8443;
    auto otherCert = a;
    // Flipping the lowest bit of the last byte gives a certificate of the same length that is
    // certain to differ.
    otherCert.certificate.back() ^= 1;
    struct Case {
        const char* name;
        VPNNode pushed;
        bool gone;
    };
    const Case cases[] = {
        {"state, QUIC port and server name changed", drained, false},
        {"host changed", moved, true},
        {"port changed", otherPort, true},
        {"certificate changed", otherCert, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pushed node set is the one to judge; a bad certificate is the
        // verifier's business and would hide the rule, so only the bytes differ.
        const auto update = CatalogUpdate::evaluate(signer.sign(catalog(2, {c.pushed, b})), current(std::nullopt, a), now);
        // Only the certificate row may be turned down by verification, and then there is no flag
        // to check. A refusal in another row fails here and prints its log line.
        if (update.outcome != Outcome::adopted) {
            EXPECT_EQ(std::string(c.name), "certificate changed") << update.logLine;
            continue;
        }
        EXPECT_EQ(update.currentNodeGone, c.gone);
    }
    // With no current node there is nothing to lose, even though node a is not in the catalog.
    const auto without = CatalogUpdate::evaluate(signer.sign(catalog(2, {b})), current(std::nullopt), now);
    EXPECT_FALSE(without.currentNodeGone);
}

// In smart mode the catalog must carry the mode "smart". One without a mode is ignored although
// its signature and version would do, and the adopted one gets its own store key, so the two kinds
// do not overwrite each other.
TEST_F(CatalogUpdateTest, SmartModeVerifiesTheModeAndStoresUnderItsKey) {
    auto state = current(std::nullopt);
    state.smartMode = true;
    const auto smart = CatalogUpdate::evaluate(signer.sign(catalog(1, {a}, "smart")), state, now);
    ASSERT_EQ(smart.outcome, Outcome::adopted);
    EXPECT_EQ(smart.storeKey, "smartNodeCatalog");
    const auto plain = CatalogUpdate::evaluate(signer.sign(catalog(1, {a})), state, now);
    EXPECT_EQ(plain.outcome, Outcome::ignored);
    EXPECT_EQ(plain.logLine, "Catalog ignored: " + std::string(SignedNodeCatalog::invalidCatalogText));
}

TEST_F(CatalogUpdateTest, VerificationFailuresAreIgnoredWithTheirText) {
    // This signer has its own key, while the state still holds the fixture's, so the signature
    // check fails whatever the version.
    test::CatalogSigner stranger;
    const auto foreign = CatalogUpdate::evaluate(stranger.sign(catalog(9, {a})), current(std::nullopt), now);
    EXPECT_EQ(foreign.outcome, Outcome::ignored);
    EXPECT_EQ(foreign.logLine, "Catalog ignored: " + std::string(SignedNodeCatalog::badSignatureText));
    // Expired: the check is on for pushed catalogs.
    const auto expired = CatalogUpdate::evaluate(signer.sign(catalog(9, {a})), current(std::nullopt), now + 2 * 86400);
    EXPECT_EQ(expired.outcome, Outcome::ignored);
    const auto garbage = CatalogUpdate::evaluate(toBytes("{"), current(std::nullopt), now);
    EXPECT_EQ(garbage.outcome, Outcome::ignored);
    EXPECT_TRUE(garbage.logLine.starts_with("Catalog ignored: "));
}

// Reserve mode narrows the adopted nodes to reserveNodeID and needs the addresses of the entry
// host. The order of the checks matters: verification and the version come first, so a lookup is
// asked for only when the catalog could be adopted.
TEST_F(CatalogUpdateTest, ReserveModeKeepsOnlyTheReserveNodeAndItsEntryAddresses) {
    auto state = current(catalog(1, {a}), a);
    state.reserveURL = Url::parse("wss://reserve.example.com/v1/relay");
    state.reserveNodeID = "de-1";
    state.reserveTicket = "ticket";
    using Addresses = std::set<std::string>;

    // Without the entry's addresses a verified, newer catalog waits for them;
    // one that is older or does not verify needs no lookup.
    EXPECT_EQ(CatalogUpdate::evaluate(signer.sign(catalog(2, {a, b})), state, now).outcome,
              Outcome::needsReserveAddresses);
    EXPECT_EQ(CatalogUpdate::evaluate(signer.sign(catalog(1, {a, b})), state, now).outcome, Outcome::notNewer);
    EXPECT_EQ(CatalogUpdate::evaluate(toBytes("{"), state, now).outcome, Outcome::ignored);
    // The record for the lookup is made from the state alone: URL, ticket and node id are copied,
    // the limit is 1 byte and it expires 60 seconds after now.
    const auto asked = CatalogUpdate::reserveRecord(state, now);
    EXPECT_EQ(asked.url, state.reserveURL);
    EXPECT_TRUE(asked.enabled);
    EXPECT_EQ(asked.limitBytes, 1);
    EXPECT_EQ(asked.ticket, "ticket");
    EXPECT_EQ(asked.nodeID, "de-1");
    EXPECT_EQ(asked.expiresAt, now + 60);

    const auto update = CatalogUpdate::evaluate(signer.sign(catalog(2, {a, b})), state, now, Addresses{"198.51.100.7"});
    ASSERT_EQ(update.outcome, Outcome::adopted);
    EXPECT_EQ(update.nodes, std::vector<VPNNode>{a});
    // The filter does not touch the endpoints: b is missing from the nodes but its .20 address is
    // still listed, beside the entry's address and node a's.
    EXPECT_EQ(update.knownEndpoints, (std::set<std::string>{"198.51.100.7", "203.0.113.10", "203.0.113.20"}));
    EXPECT_EQ(update.logLine, "Catalog accepted version=2 nodes=2");  // counted before the filter
    EXPECT_FALSE(update.currentNodeGone);

    const auto missing = CatalogUpdate::evaluate(signer.sign(catalog(2, {b})), state, now, Addresses{"198.51.100.7"});
    EXPECT_EQ(missing.outcome, Outcome::ignored);
    EXPECT_EQ(missing.logLine, "Catalog ignored: Резервный сервер отсутствует в каталоге");
    // An empty set means that the lookup was made and found nothing, which ends in a refusal.
    // Leaving the argument out, as above, asks for the lookup.
    const auto unresolved = CatalogUpdate::evaluate(signer.sign(catalog(2, {a})), state, now, Addresses{});
    EXPECT_EQ(unresolved.outcome, Outcome::ignored);
    EXPECT_EQ(unresolved.logLine, "Catalog ignored: Не удалось найти адрес запасного входа");
}

}  // namespace
}  // namespace qm
