// Fuzzes the checks of the signed node catalog and the signed entry-point
// directory past their signatures: the input is the payload, which is signed
// here with a key made at start, so every input reaches the payload's own
// checks. Whatever either check accepts must keep the limits it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/core/error.hpp"
#include "shared/controlplane/api_entry_directory.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"
#include "devservice/peers/test_pki.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <class F>
void tolerate(F&& work) {
    try {
        work();
    } catch (const qm::Error&) {
    }
}

const qm::test::Ed25519KeyPair& signer() {
    static const auto keys = qm::test::Ed25519KeyPair::generate();
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qm::Bytes payload(data, data + size);
    const qm::Bytes signature = signer().sign(payload);
    const qm::Date now = qm::Date::fromUnix(1'780'000'000);

    const qm::Bytes catalogEnvelope = qm::json::encodeBytes(qm::SignedNodeCatalog{payload, signature});
    for (const char* mode : {"", "smart"}) {
        for (const bool allowExpired : {false, true}) {
            tolerate([&] {
                const auto catalog = qm::SignedNodeCatalog::verify(catalogEnvelope, signer().publicKey, now,
                                                                   allowExpired, mode);
                check(size <= qm::SignedNodeCatalog::maximumPayloadSize);
                check(!catalog.nodes.empty() && catalog.nodes.size() <= qm::SignedNodeCatalog::maximumNodes);
                check(catalog.mode.value_or("") == mode && catalog.version > 0);
                // What passed is exactly what the payload says.
                check(catalog == qm::json::decodeBytes<qm::NodeCatalog>(payload));
            });
        }
    }
    // A signature over other bytes never passes.
    if (size > 0) {
        qm::Bytes altered = payload;
        altered[0] ^= 1;
        try {
            qm::SignedNodeCatalog::verify(qm::json::encodeBytes(qm::SignedNodeCatalog{altered, signature}),
                                          signer().publicKey, now, true, "");
            std::abort();
        } catch (const qm::Error&) {
        }
    }

    const qm::Bytes directoryEnvelope =
        qm::json::encodeBytes(qm::APIEntryDirectory::Envelope{payload, signature});
    tolerate([&] {
        const auto directory = qm::APIEntryDirectory::verify(directoryEnvelope, signer().publicKey, now);
        check(directoryEnvelope.size() <= qm::APIEntryDirectory::maximumSize);
        check(directory.purpose == qm::APIEntryDirectory::purposeText && directory.version > 0);
        check(directory.issuedAt < directory.expiresAt && directory.expiresAt > 1'780'000'000);
        check(!directory.endpoints.empty() && directory.endpoints.size() <= qm::APIEntryDirectory::maximumEndpoints);
        std::set<std::string> urls;
        for (const auto& endpoint : directory.endpoints) check(urls.insert(endpoint.url.text()).second);
    });
    return 0;
}
