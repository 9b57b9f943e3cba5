/*
 * Exercises trust decisions for HTTPS connections against a fake control plane on loopback. The
 * fixture opens listeners with different certificates; a test builds an `AccessTrust` from a host,
 * an optional pinned certificate and a set of roots, lets it configure a request, and sends that
 * through the fixture's client. The outcome is read as an HTTP status or an error code, and the
 * plane's request log shows which attempts got past the handshake.
 */
#include <gtest/gtest.h>

#include "platform/core/error.hpp"
#include "platform/net/https_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/controlplane/access_trust.hpp"
#include "devservice/peers/fake_control_plane.hpp"
#include "tests/support/coroutine.hpp"

namespace qm {
namespace {

using test::FakeControlPlane;
using test::FakeReply;
using test::ServerIdentity;

test::CertificateOptions authority(const char* name) {
    test::CertificateOptions options;
    options.commonName = name;
    options.isCA = true;
    return options;
}

// A negative `notAfter` makes a leaf that is already out of date: -60 gives a validity from 86,460
// to 60 seconds ago. Otherwise the validity began an hour ago.
test::TestCertificate leafUnder(const test::TestCertificate& ca, std::vector<std::string> ips, long notAfter = 86400) {
    test::CertificateOptions options;
    options.ipAddresses = std::move(ips);
    options.notBeforeOffset = notAfter < 0 ? notAfter - 86400 : -3600;
    options.notAfterOffset = notAfter;
    return test::makeSigned(options, ca);
}

// Entry points of every kind on loopback, each answering "/v1/billing/plans".
class AccessTrustTest : public ::testing::Test {
protected:
    // Members are initialised in the order written. The listeners below take their certificates
    // from these authorities and are opened on `plane`, so all three must stay above them.
    test::TestCertificate ca = test::makeSelfSigned(authority("Quillmere Test CA"));
    test::TestCertificate foreignCa = test::makeSelfSigned(authority("Foreign CA"));
    FakeControlPlane plane;
    FakeControlPlane::Listener& selfSigned = plane.listen("127.0.0.1", ServerIdentity::selfSigned({"127.0.0.1"}));
    FakeControlPlane::Listener& underCa = plane.listen("127.0.0.2", ServerIdentity::under(ca, {"127.0.0.2"}));
    FakeControlPlane::Listener& wrongHost = plane.listen("127.0.0.1", ServerIdentity::under(ca, {"127.0.0.2"}));
    FakeControlPlane::Listener& foreign = plane.listen("127.0.0.1", ServerIdentity::under(foreignCa, {"127.0.0.1"}));
    FakeControlPlane::Listener& expired = plane.listen("127.0.0.1", ServerIdentity::of(leafUnder(ca, {"127.0.0.1"}, -60)));
    // Declared before the client that uses it, so it is destroyed after it.
    Runtime runtime{2};
    HttpsClient client{runtime};

    // Both authorities count as the system's trusted roots, so a refusal of
    // the foreign one shows that a pinned certificate is the only anchor.
    const TrustAnchors roots = TrustAnchors::certificates({ca.der, foreignCa.der});
    // An empty `certificate` leaves the decision to the roots; a given one takes their place.
    AccessTrust trusting(std::string host, std::optional<Bytes> certificate) const {
        return AccessTrust(std::move(host), std::move(certificate), roots);
    }

    void SetUp() override { plane.route("/v1/billing/plans", FakeReply::json(R"({"plans":[]})")); }

    // The status, or the network error code when the attempt failed.
    std::int64_t attempt(const FakeControlPlane::Listener& entry, const AccessTrust& trust) {
        HttpsRequest request(*Url::parse(entry.url("/v1/billing/plans")));
        // Must come before the send, because the trust settings travel inside the request, which
        // is moved away there.
        trust.configure(request);
        try {
            return test::runCoroutine(runtime.executor(), client.send(std::move(request))).status;
        } catch (const Error& e) {
            return e.code();
        }
    }
};

// Widened to the type `attempt` returns, so that a status and an error code share one expected
// value.
constexpr std::int64_t untrusted = static_cast<std::int64_t>(NetCode::serverCertificateUntrusted);

TEST_F(AccessTrustTest, DecidesServerTrustPerEntryPoint) {
    struct Case {
        const char* name;
        const FakeControlPlane::Listener& entry;
        // Its host is set apart from the entry's address, which lets a case pin the right
        // certificate for the wrong host.
        AccessTrust trust;
        std::int64_t outcome;
    };
    // A pin narrows trust without lifting the other checks: under the pinned CA, a leaf for
    // another host or an expired one is still refused, and bytes that are no certificate do not
    // fall back to the roots. One entry can flip with the trust: `foreign` is refused with a pin
    // and accepted without, `selfSigned` the other way round.
    const Case cases[] = {
        {"pinned self-signed leaf", selfSigned, trusting("127.0.0.1", selfSigned.identity().leafDer), 200},
        {"pinned CA, leaf under it", underCa, trusting("127.0.0.2", ca.der), 200},
        {"pinned leaf issued by the CA", underCa, trusting("127.0.0.2", underCa.identity().leafDer), 200},
        {"pinned CA, leaf for another host", wrongHost, trusting("127.0.0.1", ca.der), untrusted},
        {"pinned CA, leaf from a trusted foreign CA", foreign, trusting("127.0.0.1", ca.der), untrusted},
        {"pinned CA, expired leaf", expired, trusting("127.0.0.1", ca.der), untrusted},
        {"pin that is no DER certificate", selfSigned, trusting("127.0.0.1", toBytes("not a certificate")), untrusted},
        {"pinned for another host than the one reached", selfSigned, trusting("127.0.0.2", selfSigned.identity().leafDer), untrusted},
        {"no pin, leaf under a system root", underCa, trusting("127.0.0.2", std::nullopt), 200},
        {"no pin, foreign but system-trusted CA", foreign, trusting("127.0.0.1", std::nullopt), 200},
        {"no pin, self-signed leaf", selfSigned, trusting("127.0.0.1", std::nullopt), untrusted},
        {"no pin, leaf for another host", wrongHost, trusting("127.0.0.1", std::nullopt), untrusted},
        {"no pin, expired leaf", expired, trusting("127.0.0.1", std::nullopt), untrusted},
    };
    // Five rows expect 200, which is the count of logged requests checked after the loop; a
    // refused handshake adds nothing to the log.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attempt(c.entry, c.trust), c.outcome);
    }
    // Only the accepted attempts reached the service.
    EXPECT_EQ(plane.requests().size(), 5u);
}

// The leaf is good in both attempts, so the listener's request is the sole obstacle: with a pin it
// ends the attempt under its own code, without one the exchange carries on.
TEST_F(AccessTrustTest, ClientCertificateRequestFailsOnlyPinnedAttempts) {
    test::ListenOptions asking;
    asking.requestClientCertificate = true;
    auto& entry = plane.listen("127.0.0.2", ServerIdentity::under(ca, {"127.0.0.2"}), asking);
    EXPECT_EQ(attempt(entry, trusting("127.0.0.2", ca.der)), static_cast<std::int64_t>(NetCode::clientCertificateRequired));
    EXPECT_EQ(attempt(entry, trusting("127.0.0.2", std::nullopt)), 200);
}

TEST_F(AccessTrustTest, RedirectIsDeliveredNotFollowed) {
    // The target is another live listener of the same plane, so a followed redirect could show up
    // in the request log.
    plane.route("/v1/access/config", FakeReply::redirect(underCa.url("/v1/access/config"), 301));
    HttpsRequest request(*Url::parse(selfSigned.url("/v1/access/config")));
    trusting("127.0.0.1", selfSigned.identity().leafDer).configure(request);
    const auto response = test::runCoroutine(runtime.executor(), client.send(std::move(request)));
    EXPECT_EQ(response.status, 301);
    // Stops the test before the log is indexed if it does not hold exactly one request.
    ASSERT_EQ(plane.requests().size(), 1u);
    EXPECT_EQ(plane.requests()[0].listener, selfSigned.authority());
}

}  // namespace
}  // namespace qm
