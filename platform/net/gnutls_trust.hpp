#pragma once

// The server-certificate checks of trust_verifier.hpp, made with GnuTLS for
// the QUIC channel (whose TLS runs on GnuTLS). The same TrustPolicy decides
// the same way: the pinned certificate as the only anchor (it may be the
// server's own certificate or an authority above it), the system's anchors
// (the policy's TrustAnchors, shared with the OpenSSL side), or the system's anchors plus a
// key pin; in every case the server's certificate must be within its dates,
// fit for TLS server use and carry the host in its subject alternative names
// (a DNS name, or the address for a numeric host; the subject's common name
// never counts). Both sides are tested on one table of certificates.

#include <vector>

#include <gnutls/gnutls.h>

#include "platform/core/bytes.hpp"
#include "platform/net/trust_verifier.hpp"

namespace qm::GnuTLSTrust {

// Checks a presented chain: the server's certificate first, each DER.
TrustDecision evaluate(const TrustPolicy& policy, const std::vector<Bytes>& presentedChain);

// Checks the chain the server of a TLS handshake in progress presented
// (call it from the session's verify function).
TrustDecision evaluate(const TrustPolicy& policy, gnutls_session_t session);

}  // namespace qm::GnuTLSTrust
