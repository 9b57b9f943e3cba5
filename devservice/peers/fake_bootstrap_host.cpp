/*
 * Plays the host that hands a device a fresh access configuration with a reserve entry. A request
 * must first carry a valid proof; then answer() returns either a fixed reply or a configuration
 * built for that request and passed through the test's edit. The free functions build and sign the
 * same records without a host.
 */
#include "devservice/peers/fake_bootstrap_host.hpp"

#include <cmath>

#include "platform/core/json_codec.hpp"

namespace qm::test {

ReserveBootstrap::Ticket reserveTicket(std::string deviceID, std::string nodeID, Date now) {
    ReserveBootstrap::Ticket ticket;
    ticket.purpose = std::string(ReserveBootstrap::ticketPurpose);
    ticket.deviceID = std::move(deviceID);
    ticket.nodeID = std::move(nodeID);
    // Rounded down before seven days (604800 seconds) are added, just as reserveAccess() computes
    // the reserve's own expiry, so for the same `now` the two agree.
    ticket.expiresAt = static_cast<std::int64_t>(std::floor(now.unixSeconds())) + 7 * 86400;
    return ticket;
}

std::string signReserveTicket(const CatalogSigner& signer, const ReserveBootstrap::Ticket& ticket) {
    const Bytes payload = json::encodeBytes(ticket);
    // The signature is made over the raw JSON bytes, not over their Base64 text; a dot separates
    // the two encoded parts.
    return base64::encodeURL(payload) + "." + base64::encodeURL(signer.keys.sign(payload));
}

AccessConfiguration reserveAccess(const CatalogSigner& signer, const std::string& deviceID,
                                  const std::string& nodeID, const Url& url, Date now) {
    // Whole seconds, as the service's dates travel.
    const auto at = [&](double offset) { return Date::fromUnix(std::floor(now.unixSeconds()) + offset); };
    AccessConfiguration configuration;
    configuration.deviceID = deviceID;
    configuration.expiresAt = at(30 * 86400);
    // The catalog is signed here and lists the reserve node second; readyNodes below matches its
    // two entries.
    configuration.catalog =
        signer.sign(makeCatalog({makeNode("ordinary-node", "11.0.0.1"), makeNode(nodeID, "11.0.0.2")}, now));
    configuration.catalogKey = signer.publicKey();
    configuration.readyNodes = 2;
    ReserveConfiguration reserve;
    reserve.enabled = true;
    reserve.limitBytes = 1'000'000'000;
    reserve.url = url;
    reserve.nodeID = nodeID;
    reserve.ticket = signReserveTicket(signer, reserveTicket(deviceID, nodeID, now));
    reserve.expiresAt = at(7 * 86400);
    configuration.reserve = reserve;
    return configuration;
}

FakeBootstrapHost::FakeBootstrapHost(const TestCertificate& ca, const CatalogSigner& signer,
                                     FakeBootstrapOptions options)
    : signer_(signer), options_(std::move(options)) {
    // reserveURL() reads the port from this listener, so it must exist before any configuration is
    // built.
    listener_ = &plane_.listen("127.0.0.1", ServerIdentity::under(ca, {"127.0.0.1"}));
    plane_.route(std::string(ReserveBootstrap::bootstrapPath),
                 [this](const ReceivedRequest& request) { return answer(request); });
}

Url FakeBootstrapHost::reserveURL() const {
    return *Url::parse("wss://127.0.0.1:" + std::to_string(listener_->port()) + "/v1/reserve");
}

// Reads the clock on each call, so the expiry dates move with options_.now().
AccessConfiguration FakeBootstrapHost::configuration() const {
    return reserveAccess(signer_, options_.deviceID, options_.nodeID, reserveURL(), options_.now());
}

// The edit runs in answer() with mutex_ held, so it must not call change() or reply(). It sees a
// catalog and a ticket that are already signed; altering their content means signing again.
void FakeBootstrapHost::change(std::function<void(AccessConfiguration&)> edit) {
    std::lock_guard lock(mutex_);
    edit_ = std::move(edit);
}

// Takes precedence over the edit and is repeated for each proven request.
void FakeBootstrapHost::reply(FakeReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

std::vector<ReceivedRequest> FakeBootstrapHost::requests() const {
    return plane_.requests(std::string(ReserveBootstrap::bootstrapPath));
}

FakeReply FakeBootstrapHost::answer(const ReceivedRequest& request) {
    // With exceptions turned off, a body that is not JSON becomes a discarded value, which fails
    // is_object() and ends in the 401 below.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    // The type checks come before each get(), which would throw on a wrong type. The proof is
    // recomputed from the deviceID and issuedAt in the body together with the token from the
    // options.
    const bool proven = body.is_object() && body.contains("deviceID") && body["deviceID"].is_string() &&
                        body.contains("issuedAt") && body["issuedAt"].is_number_integer() &&
                        body.contains("proof") && body["proof"].is_string() &&
                        body["proof"].get<std::string>() ==
                            ReserveBootstrap::proof(body["deviceID"].get<std::string>(), options_.token,
                                                    body["issuedAt"].get<std::int64_t>());
    // Checked before the fixed reply, so even a reply set by the test reaches only a caller with a
    // valid proof.
    if (!proven) return FakeReply::json(R"({"error":"proof"})", 401);

    std::lock_guard lock(mutex_);
    if (reply_) return *reply_;
    AccessConfiguration fresh = configuration();
    if (edit_) edit_(fresh);
    return FakeReply::json(json::encodeText(fresh, json::Coder::service()));
}

}  // namespace qm::test
