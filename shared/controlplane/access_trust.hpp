#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"
#include "platform/net/https_client.hpp"
#include "platform/net/trust_verifier.hpp"

namespace qm {

// The trust of one control-plane exchange with one entry point: made per
// attempt from the entry point's host and pinned certificate, it decides the
// server's certificate and how the attempt's HTTPS client behaves.
//
// - With a pinned certificate it is the only anchor: the server's chain must
//   lead to it and the server's certificate must name `host` and be within its
//   dates; the system's roots play no part. A connection to any other host is
//   refused, and a request for a client certificate fails the attempt.
// - Without one, the system's ordinary checks apply (the roots of `anchors`,
//   host name)
//   and a request for a client certificate is answered without one.
// - Every redirect is refused: HttpsClient never follows one, so a 3xx answer
//   is delivered to the caller as the answer.
//
// A refused server fails the attempt with the network error
// serverCertificateUntrusted (-1202); a refused client-certificate request
// with clientCertificateRequired (-1206). Immutable; usable from any thread.
class AccessTrust {
public:
    AccessTrust(std::string host, std::optional<Bytes> certificate,
                TrustAnchors anchors = TrustAnchors::machine());

    // The host of the entry point's URL, exactly as the URL gives it.
    const std::string& host() const noexcept { return host_; }
    const std::optional<Bytes>& certificate() const noexcept { return certificate_; }

    // The decision for a connection to `connectionHost` (the host the attempt
    // actually reaches).
    TrustPolicy serverTrust(std::string_view connectionHost) const;

    // Sets the request's trust and client-certificate answer for its URL.
    void configure(HttpsRequest& request) const;

private:
    std::string host_;
    std::optional<Bytes> certificate_;
    TrustAnchors anchors_;
};

}  // namespace qm
