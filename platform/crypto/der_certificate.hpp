#pragma once

#include "platform/core/bytes.hpp"

namespace qm {

// True when the bytes are exactly one DER-encoded X.509 certificate. Only the
// form is checked: no chain, no dates, no purpose. Bytes after the certificate
// are refused, so a pinned certificate is always exactly what was parsed.
bool isDerCertificate(const Bytes& der);

}  // namespace qm
