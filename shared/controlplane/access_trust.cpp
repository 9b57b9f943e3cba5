/*
 * Turns an entry point's host and optional pinned certificate into the trust policy that
 * configure() writes into a request.
 */
#include "shared/controlplane/access_trust.hpp"

namespace qm {

AccessTrust::AccessTrust(std::string host, std::optional<Bytes> certificate, TrustAnchors anchors)
    : host_(std::move(host)), certificate_(std::move(certificate)), anchors_(std::move(anchors)) {}

TrustPolicy AccessTrust::serverTrust(std::string_view connectionHost) const {
    if (!certificate_) return TrustPolicy::system(std::string(connectionHost), anchors_);
    // Compared byte for byte, and only when pinned; without a pin host_ plays no part.
    if (connectionHost != host_) {
        return TrustPolicy::refusing(std::string(connectionHost), "connection to a host other than the pinned entry point");
    }
    return TrustPolicy::pinnedAnchor(host_, *certificate_);
}

void AccessTrust::configure(HttpsRequest& request) const {
    // Takes the host from the URL now, so the URL must be set before this call.
    request.trust = serverTrust(request.url.host());
    request.refuseClientCertificateRequest = certificate_.has_value();
}

}  // namespace qm
