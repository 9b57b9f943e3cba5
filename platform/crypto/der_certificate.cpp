/*
 * Parses the bytes with OpenSSL and discards the result, since only success and the point where
 * parsing stopped matter.
 */
#include "platform/crypto/der_certificate.hpp"

#include <climits>

#include <openssl/x509.h>

namespace qm {

bool isDerCertificate(const Bytes& der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return false;
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!certificate) return false;
    X509_free(certificate);
    // d2i_X509 moved the cursor past what it consumed, so any other position means trailing bytes.
    return cursor == der.data() + der.size();
}

}  // namespace qm
