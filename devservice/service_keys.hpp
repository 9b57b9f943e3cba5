#pragma once

// The keys and certificates of one run of the development service, all made
// at start-up and kept nowhere but in memory and the run folder: a
// certificate authority (the app trusts it besides the machine's roots, for
// the directory's unpinned entry point), the entry points' certificates under
// it, the signing key of the entry-point directory and the node-catalog key.
// The nodes' own certificates are in the node plan.

#include "devservice/peers/catalog_fixture.hpp"
#include "devservice/peers/fake_control_plane.hpp"
#include "devservice/peers/test_pki.hpp"

namespace qm::devservice {

struct ServiceKeys {
    test::TestCertificate authority;
    // 127.0.0.1: pinned in "Control.json".
    test::ServerIdentity pinnedEntry;
    // 127.0.0.2: listed by the signed directory, checked against the roots.
    test::ServerIdentity directoryEntry;
    test::Ed25519KeyPair directoryKey;
    test::CatalogSigner catalog;

    static ServiceKeys make();
};

}  // namespace qm::devservice
