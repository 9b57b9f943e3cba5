#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/bytes.hpp"
#include "devservice/peers/test_pki.hpp"

namespace qm::test {

// Builds signed "api-entrypoints.json" envelopes for tests. The payload is kept
// as JSON so that a test can break any field before signing.
struct EntryDirectoryDraft {
    nlohmann::ordered_json payload;

    // A valid directory issued a minute before `nowUnix`, for a day, with
    // these entry points (unpinned).
    static EntryDirectoryDraft valid(std::int64_t nowUnix, const std::vector<std::string>& urls,
                                     std::int64_t version = 1);

    // {"payload": Base64, "signature": Base64}, signed with `keys`.
    Bytes sign(const Ed25519KeyPair& keys) const;
    // The same envelope with extra padding (an ignored key) so that its text
    // is exactly `size` bytes long.
    Bytes signPaddedTo(const Ed25519KeyPair& keys, std::size_t size) const;
};

}  // namespace qm::test
