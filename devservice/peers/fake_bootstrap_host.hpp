#pragma once

// A fake reserve host for ticket renewals: an HTTPS server on 127.0.0.1 with a
// leaf under the test's CA (the client reaches it with the system's trust),
// answering "/v1/reserve/bootstrap" the way the service does.
//
// For every request it reads {"deviceID","issuedAt","proof"}, recomputes the
// proof for the token it knows and answers 401 {"error":"proof"} when it
// differs. Otherwise it answers 200 with a fresh AccessConfiguration (ISO 8601
// dates): the device's id, a catalog signed with the test's catalog key that
// holds the reserve node, and a reserve entry at reserveURL() with a freshly
// signed ticket. A test changes that answer with change() or replaces it with
// any reply (403 with an error, HTML, oversize bodies) with reply().
//
//     test::FakeBootstrapHost host(ca, signer, {"device-1", token, clock});
//     host.change([](AccessConfiguration& c) { c.deviceID = "other"; });
//     auto renewed = co_await bootstrap.refreshTicket(host.configuration(), token, signer.publicKey());

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/date.hpp"
#include "platform/core/url.hpp"
#include "shared/controlplane/access_configuration.hpp"
#include "shared/controlplane/reserve_bootstrap.hpp"
#include "devservice/peers/fake_control_plane.hpp"
#include "devservice/peers/catalog_fixture.hpp"

namespace qm::test {

// A ticket as the service signs it: "<payload>.<signature>", URL-safe Base64
// without fill, signed with the catalog key.
std::string signReserveTicket(const CatalogSigner& signer, const ReserveBootstrap::Ticket& ticket);
// A ticket for this device and node that runs out seven days after `now`.
ReserveBootstrap::Ticket reserveTicket(std::string deviceID, std::string nodeID, Date now);
// A configuration as the service grants it at `now` (whole seconds): the
// device, a catalog with an ordinary node and the reserve node, and a reserve
// entry at `url` with a fresh ticket.
AccessConfiguration reserveAccess(const CatalogSigner& signer, const std::string& deviceID,
                                  const std::string& nodeID, const Url& url, Date now);

struct FakeBootstrapOptions {
    std::string deviceID;
    std::string token;
    // The host's idea of the present (the test's clock).
    std::function<Date()> now;
    std::string nodeID = "reserve-node";
};

class FakeBootstrapHost {
public:
    FakeBootstrapHost(const TestCertificate& ca, const CatalogSigner& signer, FakeBootstrapOptions options);

    // "wss://127.0.0.1:<port>/v1/reserve": the reserve entry this host serves.
    Url reserveURL() const;
    // A fresh configuration as the host would answer it now (also what a
    // device holds before renewing).
    AccessConfiguration configuration() const;
    // Changes applied to every later fresh answer.
    void change(std::function<void(AccessConfiguration&)> edit);
    // Replaces every later answer with this reply.
    void reply(FakeReply reply);

    std::vector<ReceivedRequest> requests() const;

private:
    FakeReply answer(const ReceivedRequest& request);

    const CatalogSigner& signer_;
    FakeBootstrapOptions options_;
    FakeControlPlane plane_;
    FakeControlPlane::Listener* listener_ = nullptr;
    mutable std::mutex mutex_;
    std::function<void(AccessConfiguration&)> edit_;
    std::optional<FakeReply> reply_;
};

}  // namespace qm::test
