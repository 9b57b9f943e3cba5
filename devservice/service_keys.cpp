/*
 * Makes one run's authority first, because both entry-point certificates are issued under it, then
 * a directory key that does not depend on it.
 */
#include "devservice/service_keys.hpp"

namespace qm::devservice {

ServiceKeys ServiceKeys::make() {
    ServiceKeys keys;
    test::CertificateOptions authority;
    authority.commonName = "Quillmere development service CA";
    authority.isCA = true;
    keys.authority = test::makeSelfSigned(authority);
    keys.pinnedEntry = test::ServerIdentity::under(keys.authority, {"127.0.0.1"}, {"localhost"});
    keys.directoryEntry = test::ServerIdentity::under(keys.authority, {"127.0.0.2"}, {}, true);
    keys.directoryKey = test::Ed25519KeyPair::generate();
    // catalog is not assigned above; it keeps what its default construction gave it.
    return keys;
}

}  // namespace qm::devservice
