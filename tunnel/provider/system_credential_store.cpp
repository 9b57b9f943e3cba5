/*
 * Saves and loads device tokens as items of a SecureFileStore, one for each pair of owner uid and
 * password reference. Both directions first require a keychain directory, then build the same key
 * through query(), and turn any failure into an Error carrying the status code.
 */
#include "tunnel/provider/system_credential_store.hpp"

#include <algorithm>

#include "platform/crypto/sha256.hpp"
#include "tunnel/provider/provider_texts.hpp"

namespace qm {

SystemCredentialStore::SystemCredentialStore(std::filesystem::path keychainDirectory, uid_t owner)
    : directory_(std::move(keychainDirectory)), owner_(owner) {}

bool SystemCredentialStore::isValidToken(std::string_view token) {
    // Both bounds are inclusive: 32 and 512 bytes pass, 31 and 513 fail, and so does an empty
    // token.
    if (token.size() < minimumTokenBytes || token.size() > maximumTokenBytes) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

Error SystemCredentialStore::makeError(std::int64_t status) {
    return Error(std::string(errorDomain), status,
                 std::string(ProviderText::credentialErrorPrefix) + std::to_string(status) +
                     std::string(ProviderText::credentialErrorSuffix));
}

SecureItemKey SystemCredentialStore::query(const Bytes& passwordReference) const {
    // For uid 501 the account is "501-" followed by 64 hex digits. Changing this format would
    // leave items already saved under the old names unfound.
    return SecureItemKey{std::string(keychainGroup), std::string(service),
                         std::to_string(owner_) + "-" + sha256Hex(passwordReference)};
}

void SystemCredentialStore::requireKeychain() const {
    // No keychain, with no status of its own.
    if (directory_.empty()) throw makeError(success);
}

void SystemCredentialStore::save(const std::string& token, const Bytes& passwordReference) const {
    requireKeychain();
    // Checked before anything is written, so save() never stores a token that load() would reject.
    if (!isValidToken(token)) throw makeError(badParameter);
    SecureFileStore store(directory_);
    const int status = store.save(query(passwordReference), toBytes(token));
    if (status != SecureFileStore::success) throw makeError(status);
}

std::string SystemCredentialStore::load(const Bytes& passwordReference) const {
    requireKeychain();
    const SecureFileStore store(directory_);
    auto loaded = store.load(query(passwordReference));
    if (loaded.status != SecureFileStore::success) throw makeError(loaded.status);
    // The token's bytes are checked as ASCII, which is also valid UTF-8.
    std::string token = toString(loaded.data);
    // The stored bytes are checked again because the file's content may not be what save() wrote.
    if (!isValidToken(token)) throw makeError(decodeFailed);
    return token;
}

}  // namespace qm
