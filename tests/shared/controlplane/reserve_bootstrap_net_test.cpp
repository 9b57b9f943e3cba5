/*
 * Checks how ReserveBootstrap renews a device's configuration at a fake reserve host. The tests
 * give the host a reply or an edit of its configuration, send a renewal through renew() or
 * failure(), and look at the result, the error or the requests the host recorded. The device shows
 * that it holds the token through a proof in the body, computed from device ID, token and time,
 * and the answer is checked before it is returned. Host and client read the same virtual clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "platform/core/osta_error.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/reserve_bootstrap.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"
#include "devservice/peers/fake_bootstrap_host.hpp"
#include "tests/support/coroutine.hpp"

namespace qm {
namespace {

const std::string token = "tok-0123456789abcdefghijklmnopqrstuv";

test::CertificateOptions authority() {
    test::CertificateOptions options;
    options.commonName = "Quillmere Reserve Test CA";
    options.isCA = true;
    return options;
}

Date realNow() {
    using namespace std::chrono;
    return Date::fromUnix(std::floor(duration<double>(system_clock::now().time_since_epoch()).count()));
}

// A renewal against the fake reserve host, trusted through the test CA as the
// system's trust; the clock is virtual (starting at the real time, so that the
// host's certificate is within its dates).
class ReserveRenewalTest : public ::testing::Test {
protected:
    test::TestCertificate ca = test::makeSelfSigned(authority());
    test::CatalogSigner signer;
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(realNow());
    Runtime runtime{2, time};
    // Uses `ca`, `signer` and `time`, so it comes after them. The lambda lets the host read the
    // clock at the moment of a call, and so it follows advance().
    test::FakeBootstrapHost host{ca, signer, {"device-1", token, [this] { return time->now(); }}};
    ReserveBootstrap bootstrap{runtime, TrustAnchors::certificates({ca.der})};

    void TearDown() override { runtime.stop(); }

    AccessConfiguration renew(const AccessConfiguration& current) {
        return test::runCoroutine(runtime.executor(), bootstrap.refreshTicket(current, token, signer.publicKey()));
    }
    // The error a renewal of the host's own configuration ends with.
    Error failure() {
        try {
            renew(host.configuration());
        } catch (const Error& error) {
            return error;
        }
        ADD_FAILURE() << "the renewal was accepted";
        return Error("none", 0, "");
    }
};

TEST_F(ReserveRenewalTest, RenewalPostsTheProofAndReturnsTheCheckedConfiguration) {
    AccessConfiguration current = host.configuration();
    // Makes the ticket passed in recognisable: a different one in the result must come from the
    // host's answer.
    current.reserve->ticket = "old";
    const AccessConfiguration renewed = renew(current);
    EXPECT_EQ(renewed.deviceID, "device-1");
    EXPECT_NE(renewed.reserve->ticket, current.reserve->ticket);
    EXPECT_EQ(renewed.reserve->url, host.reserveURL());

    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/reserve/bootstrap");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.header("Authorization"));
    const auto body = nlohmann::json::parse(request.body);
    // The clock has not moved since the renewal, so the same whole second and the same proof can
    // be computed again here.
    const auto issuedAt = static_cast<std::int64_t>(time->now().unixSeconds());
    EXPECT_EQ(body["deviceID"], "device-1");
    EXPECT_EQ(body["issuedAt"], issuedAt);
    EXPECT_EQ(body["proof"], ReserveBootstrap::proof("device-1", token, issuedAt));
    // Three members and no more: with the header check above, this shows that the token itself is
    // in neither place.
    EXPECT_EQ(body.size(), 3u);
}

TEST_F(ReserveRenewalTest, RenewalsOneSecondApartSendDifferentTimesAndProofs) {
    renew(host.configuration());
    // The proof covers issuedAt, so one second changes both.
    time->advance(1);
    renew(host.configuration());
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto first = nlohmann::json::parse(requests[0].body);
    const auto second = nlohmann::json::parse(requests[1].body);
    EXPECT_EQ(second["issuedAt"].get<std::int64_t>(), first["issuedAt"].get<std::int64_t>() + 1);
    EXPECT_NE(first["proof"], second["proof"]);
}

TEST_F(ReserveRenewalTest, RefusalsOfTheHostKeepTheirStatusAndText) {
    host.reply(test::FakeReply::json(R"({"error":"Устройство отключено"})", 403));
    Error forbidden = failure();
    EXPECT_TRUE(AccessAPIError::isRejected(forbidden));
    EXPECT_EQ(forbidden.status(), 403);
    EXPECT_EQ(forbidden.text(), "Устройство отключено");

    // A body that is not JSON gives no text to show, so a fixed one takes its place; the status is
    // still the host's 500.
    auto html = test::FakeReply::json("<html><body>Internal error</body></html>", 500);
    html.headers = {{"Content-Type", "text/html"}};
    host.reply(html);
    Error server = failure();
    EXPECT_TRUE(AccessAPIError::isRejected(server));
    EXPECT_EQ(server.status(), 500);
    EXPECT_EQ(server.text(), ReserveBootstrap::refusedFallbackText);

    // A proof made with another token.
    host.reply(test::FakeReply::json("{}"));
    try {
        // renew() passes the right token, hence the direct call. The host checks the proof itself
        // and answers 401 in place of the "{}" set above.
        test::runCoroutine(runtime.executor(), bootstrap.refreshTicket(host.configuration(), "other-token-0123456789abcdefghijklm",
                                                                        signer.publicKey()));
        ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error.status(), 401);
        EXPECT_EQ(error.text(), "proof");
    }
}

TEST_F(ReserveRenewalTest, AnswerSizeLimitIsFortyThousandBytes) {
    // Exactly 40,000 bytes are read and decoded (and fail as a decoding error,
    // being no configuration); one byte more is the service unavailable.
    host.reply(test::FakeReply::ofSize(40'000));
    const Error decoded = failure();
    EXPECT_EQ(decoded.domain(), ErrorDomain::json);
    host.reply(test::FakeReply::ofSize(40'001));
    EXPECT_TRUE(AccessAPIError::isUnavailable(failure()));
    // What is not HTTP counts as the service unavailable, whereas the cut-off JSON below did
    // arrive and so is a decoding error.
    host.reply(test::FakeReply::notHTTP());
    EXPECT_TRUE(AccessAPIError::isUnavailable(failure()));
    host.reply(test::FakeReply::json("{\"deviceID\":"));
    EXPECT_EQ(failure().domain(), ErrorDomain::json);
}

TEST_F(ReserveRenewalTest, RenewedConfigurationPassesEveryCheckBeforeItIsAccepted) {
    const auto foreign = test::CatalogSigner();
    struct Case {
        const char* name;
        std::function<void(AccessConfiguration&)> edit;
        std::function<bool(const Error&)> expected;
    };
    const auto unavailable = [](const Error& e) { return AccessAPIError::isUnavailable(e); };
    // Keeps a view and not a copy, so the text passed in must outlive `cases`.
    const auto text = [](std::string_view t) { return [t](const Error& e) { return OstaError::isMessage(e) && e.text() == t; }; };
    // A changed device or catalog key reads as the service unavailable; faults in the content have
    // a text of their own. The catalog rows are wrong in one point each, so that the intended
    // check is what refuses them: the catalog without the reserve node, for one, is signed with
    // the right key.
    const std::vector<Case> cases = {
        {"device changed", [](auto& c) { c.deviceID = "device-2"; }, unavailable},
        {"foreign key", [&](auto& c) { c.catalogKey = foreign.publicKey(); }, unavailable},
        {"bad ticket", [](auto& c) { c.reserve->ticket = "bm90LWEtdGlja2V0.c2lnbmF0dXJl"; }, text(ReserveBootstrap::badTicketText)},
        {"missing node", [&](auto& c) {
             c.catalog = signer.sign(test::makeCatalog({test::makeNode("ordinary-node", "11.0.0.1")}, time->now()));
         }, text(ReserveBootstrap::nodeMissingText)},
        {"no reserve entry", [](auto& c) { c.reserve.reset(); }, text(ReserveBootstrap::noReserveText)},
        // A URL the entry check would pass but the next renewal could not use.
        {"query in reserve url", [](auto& c) { c.reserve->url = Url::parse(c.reserve->url->text() + "?a=1"); },
         text(ReserveBootstrap::staleEntryText)},
        {"smart catalog badly signed", [&](auto& c) {
             // The mode is right here and the key wrong; the row below has it the other way round.
             c.smartCatalog = foreign.sign(test::makeCatalog({test::makeNode("smart-node", "11.0.0.3")}, time->now(), "smart"));
         }, text(SignedNodeCatalog::badSignatureText)},
        {"smart catalog of the ordinary mode", [&](auto& c) {
             c.smartCatalog = signer.sign(test::makeCatalog({test::makeNode("smart-node", "11.0.0.3")}, time->now()));
         }, text(SignedNodeCatalog::invalidCatalogText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The edit must show in the answer alone. failure() passes host.configuration() as the
        // current one, and with device-2 on both sides the first row would have nothing to refuse.
        host.change(c.edit);
        const Error error = failure();
        EXPECT_TRUE(c.expected(error)) << error.domain() << " " << error.code() << " " << error.text();
    }

    // The counterpart of the two smart rows: right key and right mode together are accepted.
    host.change([&](AccessConfiguration& c) {
        c.smartCatalog = signer.sign(test::makeCatalog({test::makeNode("smart-node", "11.0.0.3")}, time->now(), "smart"));
    });
    EXPECT_TRUE(renew(host.configuration()).smartCatalog);
}

TEST_F(ReserveRenewalTest, UnreadableDateIsTheServiceUnavailable) {
    // Starting from a good configuration leaves the date as the one fault. The body is still valid
    // JSON, and the unreadable date ends as unavailable, not as the decoding error that cut-off
    // JSON gives.
    auto body = json::encode(host.configuration(), json::Coder::service());
    body["expiresAt"] = "tomorrow";
    host.reply(test::FakeReply::json(body.dump()));
    EXPECT_TRUE(AccessAPIError::isUnavailable(failure()));
    // Fractional seconds read too.
    body["expiresAt"] = "2099-01-01T00:00:00.250Z";
    host.reply(test::FakeReply::json(body.dump()));
    EXPECT_NO_THROW(renew(host.configuration()));
}

}  // namespace
}  // namespace qm
