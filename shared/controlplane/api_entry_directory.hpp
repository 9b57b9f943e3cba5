#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"
#include "shared/controlplane/access_api.hpp"

namespace qm {

// The signed list of entry points that every entry point serves as
// "api-entrypoints.json". Its entries are added to (and put before) the ones
// built into "Control.json"; they are never pinned.
struct APIEntryDirectory {
    std::string purpose;
    std::int64_t version = 0;
    std::int64_t issuedAt = 0;   // Unix seconds
    std::int64_t expiresAt = 0;  // Unix seconds
    std::vector<AccessAPI::Endpoint> endpoints;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("purpose", &APIEntryDirectory::purpose),
                          json::field("version", &APIEntryDirectory::version),
                          json::field("issuedAt", &APIEntryDirectory::issuedAt),
                          json::field("expiresAt", &APIEntryDirectory::expiresAt),
                          json::field("endpoints", &APIEntryDirectory::endpoints)};
    }

    // The directory as served: the payload's JSON text and its Ed25519
    // signature, both as Base64 text.
    struct Envelope {
        Bytes payload;
        Bytes signature;

        static constexpr auto jsonFields() {
            return std::tuple{json::field("payload", &Envelope::payload),
                              json::field("signature", &Envelope::signature)};
        }
    };

    static constexpr std::size_t maximumSize = 16'384;
    static constexpr std::string_view purposeText = "quillmere-api-entrypoints-v1";
    static constexpr std::int64_t allowedClockSkew = 300;
    static constexpr std::int64_t longestLifetime = 2'592'000;
    static constexpr std::size_t maximumEndpoints = 8;

    // Checks the raw envelope bytes against the 32-byte signing key at `now`
    // and returns the signed directory. Its own refusals are
    // AccessAPIError::unavailable(); a JSON decoding error or an unusable key
    // is thrown as that error. Callers treat every error alike: no directory.
    static APIEntryDirectory verify(const Bytes& raw, const Bytes& publicKey, Date now);
};

}  // namespace qm
