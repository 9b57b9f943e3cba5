#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>

#include "platform/core/json_codec.hpp"
#include "shared/controlplane/node_catalog.hpp"

namespace qm {

// A node catalog as delivered: the JSON text of a NodeCatalog and the Ed25519
// signature over exactly those bytes.
struct SignedNodeCatalog {
    Bytes payload;
    Bytes signature;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("payload", &SignedNodeCatalog::payload),
                          json::field("signature", &SignedNodeCatalog::signature)};
    }

    // Limits, in bytes.
    static constexpr std::size_t maximumSignedSize = 30000;
    static constexpr std::size_t maximumPayloadSize = 20000;
    static constexpr std::size_t maximumNodes = 8;
    static constexpr std::size_t maximumCertificateSize = 2048;
    // How far ahead a catalog may claim to be fresh: 30 days.
    static constexpr std::int64_t maximumLifetime = 2592000;

    static constexpr std::string_view tooLargeText = "Слишком большой список серверов";
    static constexpr std::string_view badSignatureText = "Подпись списка серверов недействительна";
    static constexpr std::string_view invalidCatalogText = "Некорректный список серверов";
    static constexpr std::string_view invalidDomainIdentityText = "Некорректная доменная идентичность сервера";
    static constexpr std::string_view invalidNodeText = "Некорректный адрес или сертификат сервера";

    // The one gate every catalog passes before its nodes are used. `signedCatalog`
    // is the JSON text of a SignedNodeCatalog, `publicKey` the raw Ed25519 key of
    // the signer, `mode` the mode the caller expects ("" or "smart"); with
    // `allowExpired` the freshness window is skipped. Returns the catalog exactly
    // as the payload gives it, or throws: OstaError::message with one of the five
    // texts above, a JSON decoding error of the envelope or the payload, or
    // CryptoError::incorrectKeySize() for a key that is not 32 bytes.
    static NodeCatalog verify(const Bytes& signedCatalog, const Bytes& publicKey, Date now, bool allowExpired,
                              std::string_view mode);
};

}  // namespace qm
