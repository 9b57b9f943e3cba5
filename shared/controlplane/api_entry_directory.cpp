#include "shared/controlplane/api_entry_directory.hpp"

#include <set>

#include <boost/url/parse.hpp>

#include "platform/crypto/ed25519.hpp"
#include "shared/controlplane/access_api_error.hpp"

namespace qm {
namespace {

// A directory entry point: https with a host, nothing but a plain path, not
// ending in "/", and never pinned (its trust is the system's).
bool isUsableDirectoryEndpoint(const AccessAPI::Endpoint& endpoint) {
    if (endpoint.certificate) return false;
    const std::string& text = endpoint.url.text();
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return false;
    const auto& url = *parsed;
    if (url.scheme() != "https") return false;
    if (!url.has_authority() || url.encoded_host().empty()) return false;
    if (url.has_userinfo() || url.has_query() || url.has_fragment()) return false;
    // Escaped dots ("%2E%2E") are dots once the path is read, so the decoded
    // path is checked as well as the text.
    if (url.encoded_path().find("..") != std::string_view::npos || url.path().find("..") != std::string::npos) {
        return false;
    }
    if (!text.empty() && text.back() == '/') return false;
    return true;
}

}  // namespace

APIEntryDirectory APIEntryDirectory::verify(const Bytes& raw, const Bytes& publicKey, Date now) {
    if (raw.size() > maximumSize) throw AccessAPIError::unavailable();
    const auto envelope = json::decodeBytes<Envelope>(raw);
    const auto key = Ed25519PublicKey::fromRaw(publicKey);
    if (!key.isValidSignature(envelope.signature, envelope.payload)) throw AccessAPIError::unavailable();
    auto directory = json::decodeBytes<APIEntryDirectory>(envelope.payload);

    // Whole seconds, the fraction cut off.
    const auto nowSeconds = static_cast<std::int64_t>(now.unixSeconds());
    if (directory.purpose != purposeText) throw AccessAPIError::unavailable();
    if (directory.version <= 0) throw AccessAPIError::unavailable();
    if (directory.issuedAt > nowSeconds + allowedClockSkew) throw AccessAPIError::unavailable();
    if (directory.expiresAt <= nowSeconds) throw AccessAPIError::unavailable();
    if (directory.issuedAt >= directory.expiresAt) throw AccessAPIError::unavailable();
    // A lifetime too long for 64 bits is too long.
    std::int64_t lifetime = 0;
    if (__builtin_sub_overflow(directory.expiresAt, directory.issuedAt, &lifetime) || lifetime > longestLifetime) {
        throw AccessAPIError::unavailable();
    }
    if (directory.endpoints.empty() || directory.endpoints.size() > maximumEndpoints) {
        throw AccessAPIError::unavailable();
    }
    std::set<std::string> seen;
    for (const auto& endpoint : directory.endpoints) {
        if (!seen.insert(endpoint.url.text()).second) throw AccessAPIError::unavailable();
    }
    for (const auto& endpoint : directory.endpoints) {
        if (!isUsableDirectoryEndpoint(endpoint)) throw AccessAPIError::unavailable();
    }
    return directory;
}

}  // namespace qm
