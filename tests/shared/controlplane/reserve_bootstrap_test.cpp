/*
 * Checks how a client renews and uses a reserve entry: deriving the bootstrap address, proving
 * knowledge of the token, and examining a granted entry before a node is taken from it. The
 * fixture signs one configuration that passes; its tests alter that configuration or a copy, then
 * hand it to reserveNode with the signer's public key and a fixed time. Refusals arrive as thrown
 * Error values and are mostly compared by text, so the tests fix which text belongs to which step.
 */
#include <gtest/gtest.h>

#include "platform/core/osta_error.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/reserve_bootstrap.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"
#include "devservice/peers/fake_bootstrap_host.hpp"

namespace qm {
namespace {

// The half second matters for tickets, whose expiry is in whole seconds: one expiring at
// 1,780,000,001 must pass, which it would not if the time were rounded up.
const Date now = Date::fromUnix(1'780'000'000.5);
const Url entry = *Url::parse("wss://reserve.example:8443/v1/reserve");

// Without a URL the whole reserve entry stays unset, which differs from an entry that has no URL.
// A text that does not parse would also leave the URL empty, so the refused texts further down
// have to parse to reach the refusal.
AccessConfiguration withReserveURL(const std::optional<std::string>& url) {
    AccessConfiguration configuration;
    configuration.deviceID = "device-1";
    if (url) {
        configuration.reserve = ReserveConfiguration{};
        configuration.reserve->url = Url::parse(*url);
    }
    return configuration;
}

// Turns the outcome into a string, success included, so one EXPECT_EQ covers both. Exceptions
// other than Error pass through and fail the test.
std::string thrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.text();
    }
    return "<nothing thrown>";
}

TEST(ReserveBootstrapRequest, BootstrapURLKeepsHostAndPortAndRefusesWhatCannotBeRenewed) {
    // The scheme changes from wss to https and the path is replaced, not extended: "/other" leaves
    // no trace in the second result. Port 8443 is carried over, and none is added where none was
    // given.
    EXPECT_EQ(ReserveBootstrap::makeRequest(withReserveURL("wss://r.example:8443/v1/reserve")).text(),
              "https://r.example:8443/v1/reserve/bootstrap");
    EXPECT_EQ(ReserveBootstrap::makeRequest(withReserveURL("wss://127.0.0.1/other")).text(),
              "https://127.0.0.1/v1/reserve/bootstrap");

    // No entry, or an entry without URL: the built-in one.
    const std::string builtIn = ReserveBootstrap::makeRequest(withReserveURL(std::nullopt)).text();
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(builtIn.rfind("https://", 0), 0u);
    // 21 is the length of "/v1/reserve/bootstrap".
    EXPECT_EQ(builtIn.substr(builtIn.size() - 21), "/v1/reserve/bootstrap");
    AccessConfiguration noURL = withReserveURL(std::nullopt);
    noURL.reserve = ReserveConfiguration{};
    EXPECT_EQ(ReserveBootstrap::makeRequest(noURL).text(), builtIn);

    // The scheme must be exactly lower-case "wss", so "WSS" is refused along with https and ws.
    // Query, fragment, user part, empty host and ports outside 1 to 65535 are refused rather than
    // dropped silently.
    for (const char* refused : {"wss://r.example/v1/reserve?x=1", "wss://r.example/v1/reserve#top",
                                "wss://user@r.example/v1/reserve", "wss://user:pw@r.example/v1/reserve",
                                "https://r.example/v1/reserve", "ws://r.example/v1/reserve", "WSS://r.example/",
                                "wss:///v1/reserve", "wss://r.example:0/v1/reserve", "wss://r.example:70000/"}) {
        SCOPED_TRACE(refused);
        // Hands the Error itself out of the catch block, because its kind is checked as well as
        // its text; thrownText would keep only the text.
        const auto error = [&] {
            try {
                ReserveBootstrap::makeRequest(withReserveURL(refused));
            } catch (const Error& e) {
                return std::optional<Error>(e);
            }
            return std::optional<Error>();
        }();
        // Has to be an ASSERT: the lines below dereference the optional, which is empty if the URL
        // was accepted.
        ASSERT_TRUE(error);
        EXPECT_TRUE(OstaError::isMessage(*error));
        EXPECT_EQ(error->text(), ReserveBootstrap::notPreparedText);
    }
}

TEST(ReserveBootstrapRequest, ProofIsHmacOfTheExactMessageKeyedWithTheTokensHexDigest) {
    // Computed independently: HMAC-SHA256(key = ASCII hex SHA-256 of the token,
    // "reserve-bootstrap-v1\ndevice-42\n1780000000").
    EXPECT_EQ(ReserveBootstrap::proof("device-42", "tok-0123456789abcdefghijklmnopqrstuv", 1'780'000'000),
              "44efb129f204881a169b0ea94e19d3ec8084fd99db80c6dae2011a1f1c6b0b29");

    // The same second goes into issuedAt and into the proof, and issuedAt is written as a JSON
    // number. The comparison is on the dumped text, so the order of the keys counts too.
    const auto body = ReserveBootstrap::bootstrapBody("device-42", "tok-0123456789abcdefghijklmnopqrstuv", 1'780'000'000);
    EXPECT_EQ(body.dump(), R"({"deviceID":"device-42","issuedAt":1780000000,"proof":")"
                           "44efb129f204881a169b0ea94e19d3ec8084fd99db80c6dae2011a1f1c6b0b29\"}");
    // One second more gives another proof, so a proof cannot be reused with a different issuedAt.
    EXPECT_NE(ReserveBootstrap::proof("device-42", "tok-0123456789abcdefghijklmnopqrstuv", 1'780'000'001),
              ReserveBootstrap::proof("device-42", "tok-0123456789abcdefghijklmnopqrstuv", 1'780'000'000));
}

// The entry check on a configuration the service would grant, broken one way
// at a time.
class ReserveNodeTest : public ::testing::Test {
protected:
    // Must be declared before `granted`, whose initializer signs with it; members are initialized
    // in declaration order. Each test gets a new fixture, so edits to `granted` do not reach other
    // tests.
    test::CatalogSigner signer;
    AccessConfiguration granted = test::reserveAccess(signer, "device-1", "reserve-node", entry, now);

    // The expected key is passed beside the configuration, which carries a catalogKey of its own.
    // That lets a test make the two disagree.
    std::string check(const AccessConfiguration& configuration) {
        return thrownText([&] { ReserveBootstrap::reserveNode(configuration, signer.publicKey(), now); });
    }
    // Signs the altered ticket with the fixture's own key, so a refusal comes from the ticket's
    // content and not from its signature.
    std::string withTicket(const ReserveBootstrap::Ticket& ticket) {
        AccessConfiguration configuration = granted;
        configuration.reserve->ticket = test::signReserveTicket(signer, ticket);
        return check(configuration);
    }
    ReserveBootstrap::Ticket ticket() const { return test::reserveTicket("device-1", "reserve-node", now); }
};

TEST_F(ReserveNodeTest, GrantedEntryLeadsToTheTicketsActiveNode) {
    // The ticket only names the node; the address comes from the entry of that id in the signed
    // catalog.
    const VPNNode node = ReserveBootstrap::reserveNode(granted, signer.publicKey(), now);
    EXPECT_EQ(node.id, "reserve-node");
    EXPECT_EQ(node.host, "11.0.0.2");

    // reservedBytes does not count here: one byte left is enough.
    granted.reserve->usedBytes = granted.reserve->limitBytes - 1;
    // ReserveConfiguration::isUsable does subtract reservedBytes, so the two checks can answer
    // differently for the same entry.
    granted.reserve->reservedBytes = granted.reserve->limitBytes;
    EXPECT_NO_THROW(ReserveBootstrap::reserveNode(granted, signer.publicKey(), now));
}

// Expired access, a missing entry and an unavailable entry have their own texts. Faults in the
// URL, the key, the entry's expiry or the ticket's presence and size share the stale text. A
// ticket that is malformed or disagrees with the entry gives badTicketText.
TEST_F(ReserveNodeTest, EachBrokenEntryFieldGivesItsStepsText) {
    using B = ReserveBootstrap;
    // Case::text is a view, and the cases below point into this string, so it has to outlive the
    // table.
    const std::string stale(B::staleEntryText);
    struct Case {
        const char* name;
        std::function<void(AccessConfiguration&)> edit;
        std::string_view text;
    };
    // Expiry equal to `now` already counts as expired. The 2,049-character ticket has no dot
    // either, yet gives the stale text, so length is looked at before form. The last case
    // overwrites the final byte of the signed catalog, its closing brace, which leaves broken
    // JSON.
    const std::vector<Case> cases = {
        {"access expired", [](auto& c) { c.expiresAt = now; }, B::accessExpiredText},
        {"no reserve entry", [](auto& c) { c.reserve.reset(); }, B::noReserveText},
        {"disabled", [](auto& c) { c.reserve->enabled = false; }, B::reserveUnavailableText},
        {"allowance used", [](auto& c) { c.reserve->usedBytes = c.reserve->limitBytes; }, B::reserveUnavailableText},
        {"no url", [](auto& c) { c.reserve->url.reset(); }, stale},
        {"ws url", [](auto& c) { c.reserve->url = Url::parse("ws://r.example/v1/reserve"); }, stale},
        {"user in url", [](auto& c) { c.reserve->url = Url::parse("wss://u@r.example/v1/reserve"); }, stale},
        {"fragment", [](auto& c) { c.reserve->url = Url::parse("wss://r.example/v1/reserve#f"); }, stale},
        {"port 0", [](auto& c) { c.reserve->url = Url::parse("wss://r.example:0/v1/reserve"); }, stale},
        // The entry could never be renewed through the bootstrap URL.
        {"query", [](auto& c) { c.reserve->url = Url::parse("wss://r.example/v1/reserve?a=b"); }, stale},
        {"foreign key in configuration", [](auto& c) { c.catalogKey = test::CatalogSigner().publicKey(); }, stale},
        {"no ticket", [](auto& c) { c.reserve->ticket.reset(); }, stale},
        {"ticket over 2048", [](auto& c) { c.reserve->ticket = std::string(2049, 'a'); }, stale},
        {"entry expiry missing", [](auto& c) { c.reserve->expiresAt.reset(); }, stale},
        {"entry expired", [](auto& c) { c.reserve->expiresAt = now; }, stale},
        {"three pieces", [](auto& c) { *c.reserve->ticket += ".AAAA"; }, B::badTicketText},
        {"empty signature", [](auto& c) { c.reserve->ticket = c.reserve->ticket->substr(0, c.reserve->ticket->find('.') + 1); }, B::badTicketText},
        {"no dot", [](auto& c) { c.reserve->ticket = std::string(40, 'A'); }, B::badTicketText},
        {"not base64", [](auto& c) { c.reserve->ticket = "ab$d.efgh"; }, B::badTicketText},
        {"control characters", [](auto& c) { *c.reserve->ticket += "\r\nX: y"; }, B::badTicketText},
        {"entry for another node", [](auto& c) { c.reserve->nodeID = "ordinary-node"; }, B::badTicketText},
        {"entry without node", [](auto& c) { c.reserve->nodeID.reset(); }, B::badTicketText},
        {"empty device", [](auto& c) { c.deviceID = ""; }, B::badTicketText},
        {"catalog refused", [](auto& c) { c.catalog.back() = ' '; }, "<decoding>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so that exactly one edit is in effect.
        AccessConfiguration configuration = granted;
        c.edit(configuration);
        // "<decoding>" is a marker in the table, not a message. A catalog that cannot be parsed
        // surfaces as an error of the json domain, so this case is judged by domain.
        if (c.text == "<decoding>") {
            try {
                ReserveBootstrap::reserveNode(configuration, signer.publicKey(), now);
                ADD_FAILURE() << "accepted";
            } catch (const Error& error) {
                EXPECT_EQ(error.domain(), ErrorDomain::json);
            }
            continue;
        }
        EXPECT_EQ(check(configuration), c.text);
    }
}

TEST_F(ReserveNodeTest, TicketContentFormAndLifetime) {
    const std::string bad(ReserveBootstrap::badTicketText);
    const auto nowSeconds = static_cast<std::int64_t>(1'780'000'000);

    // The first four checks change nothing but the expiry: 604,860 seconds past the whole second
    // is the last value accepted. Later checks start from a new ticket() so that one field at a
    // time is wrong.
    auto t = ticket();
    t.expiresAt = nowSeconds + 604'860;
    EXPECT_EQ(withTicket(t), "<nothing thrown>");
    t.expiresAt = nowSeconds + 604'861;
    EXPECT_EQ(withTicket(t), bad);
    t.expiresAt = nowSeconds;  // the present whole second
    EXPECT_EQ(withTicket(t), bad);
    t.expiresAt = nowSeconds + 1;
    EXPECT_EQ(withTicket(t), "<nothing thrown>");

    t = ticket();
    t.purpose = "reserve-v2";
    EXPECT_EQ(withTicket(t), bad);
    t = ticket();
    t.deviceID = "device-2";
    EXPECT_EQ(withTicket(t), bad);

    // Signed by another key, or signed over other bytes.
    AccessConfiguration foreign = granted;
    foreign.reserve->ticket = test::signReserveTicket(test::CatalogSigner(), ticket());
    EXPECT_EQ(check(foreign), bad);
    AccessConfiguration payloadSwapped = granted;
    // `t` still names device-2 from the check above, so this is a correctly signed ticket with a
    // different payload.
    const auto other = test::signReserveTicket(signer, t);
    // Takes the first piece up to the dot from one ticket and the rest, dot included, from the
    // other. The signature then belongs to a payload that is no longer there.
    payloadSwapped.reserve->ticket =
        other.substr(0, other.find('.')) + granted.reserve->ticket->substr(granted.reserve->ticket->find('.'));
    EXPECT_EQ(check(payloadSwapped), bad);

    // A payload that is not a ticket record, though validly signed.
    const Bytes notTicket = toBytes(R"({"purpose":"reserve-v1"})");
    AccessConfiguration undecodable = granted;
    // The signature is made over the payload bytes themselves, not over their base64 text.
    undecodable.reserve->ticket = base64::encodeURL(notTicket) + "." + base64::encodeURL(signer.keys.sign(notTicket));
    EXPECT_EQ(check(undecodable), bad);

    // A catalog key of the wrong size, given both to the check and in the
    // configuration, refuses the ticket too.
    AccessConfiguration shortKey = granted;
    // Both keys are the same 31 bytes, so they agree and the stale text for a foreign key does not
    // apply; the size is what gets refused.
    shortKey.catalogKey = Bytes(31, 1);
    EXPECT_EQ(thrownText([&] { ReserveBootstrap::reserveNode(shortKey, Bytes(31, 1), now); }), bad);
}

TEST_F(ReserveNodeTest, FillOnTicketPiecesReadsTheSame) {
    const Bytes payload = json::encodeBytes(ticket());
    const Bytes signature = signer.keys.sign(payload);
    // Adds '=' up to a multiple of four. Ten bytes, for example, encode to 14 characters without
    // fill and get two.
    auto filled = [](const Bytes& bytes) {
        std::string text = base64::encodeURL(bytes);
        while (text.size() % 4) text += '=';
        return text;
    };
    granted.reserve->ticket = filled(payload) + "." + filled(signature);
    EXPECT_EQ(check(granted), "<nothing thrown>");
}

TEST_F(ReserveNodeTest, TicketNodeMustBeActiveInTheCatalog) {
    auto drained = test::makeNode("reserve-node", "11.0.0.2", "draining");
    // The active ordinary-node keeps the catalog valid, since verification demands at least one
    // active node. Without it the refusal would be the catalog's own text rather than
    // nodeMissingText. A draining node is treated like an absent one.
    granted.catalog = signer.sign(test::makeCatalog({test::makeNode("ordinary-node", "11.0.0.1"), drained}, now));
    EXPECT_EQ(check(granted), ReserveBootstrap::nodeMissingText);
    granted.catalog = signer.sign(test::makeCatalog({test::makeNode("ordinary-node", "11.0.0.1")}, now));
    EXPECT_EQ(check(granted), ReserveBootstrap::nodeMissingText);
    // A smart catalog where the ordinary one belongs is the catalog check's refusal.
    granted.catalog = signer.sign(test::makeCatalog({test::makeNode("reserve-node", "11.0.0.2")}, now, "smart"));
    EXPECT_EQ(check(granted), SignedNodeCatalog::invalidCatalogText);
}

}  // namespace
}  // namespace qm
