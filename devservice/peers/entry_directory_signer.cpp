/*
 * Builds an entry point directory as editable JSON and signs it on request. valid() gives a draft
 * that a test may alter, and both signing methods serialise the payload as it stands at that
 * moment, so changes must come first.
 */
#include "devservice/peers/entry_directory_signer.hpp"

#include <stdexcept>

namespace qm::test {

EntryDirectoryDraft EntryDirectoryDraft::valid(std::int64_t nowUnix, const std::vector<std::string>& urls,
                                               std::int64_t version) {
    EntryDirectoryDraft draft;
    draft.payload = nlohmann::ordered_json::object();
    draft.payload["purpose"] = "quillmere-api-entrypoints-v1";
    draft.payload["version"] = version;
    draft.payload["issuedAt"] = nowUnix - 60;
    draft.payload["expiresAt"] = nowUnix + 86'400;
    auto endpoints = nlohmann::ordered_json::array();
    for (const auto& url : urls) endpoints.push_back({{"url", url}});
    draft.payload["endpoints"] = endpoints;
    return draft;
}

namespace {
nlohmann::ordered_json envelope(const nlohmann::ordered_json& payload, const Ed25519KeyPair& keys) {
    // Serialised once: the same text is signed and encoded, so the signature matches the decoded
    // payload byte for byte.
    const std::string text = payload.dump();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["payload"] = base64::encode(text);
    out["signature"] = base64::encode(keys.sign(text));
    return out;
}
}  // namespace

Bytes EntryDirectoryDraft::sign(const Ed25519KeyPair& keys) const { return toBytes(envelope(payload, keys).dump()); }

Bytes EntryDirectoryDraft::signPaddedTo(const Ed25519KeyPair& keys, std::size_t size) const {
    auto out = envelope(payload, keys);
    out["padding"] = "";
    // Measured with the key present but empty, so each 'x' adds exactly one byte: a base of 300
    // and a size of 1000 need 700.
    const std::size_t base = out.dump().size();
    // Without this check the unsigned subtraction below would wrap to a huge length.
    if (base > size) throw std::runtime_error("directory already larger than the padded size");
    out["padding"] = std::string(size - base, 'x');
    return toBytes(out.dump());
}

}  // namespace qm::test
