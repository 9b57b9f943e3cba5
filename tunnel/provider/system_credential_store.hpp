#pragma once

// The daemon's root-only store of device tokens: one item per tunnel
// configuration's password reference, as the tunnel's stand-in for a system
// keychain item. Only the reference's bytes are used, hashed, to name the
// item; the item the reference points to is never read.
//
// Several users share the daemon, so an item is keyed by the uid of the user
// whose configuration started the tunnel as well as by the digest: one user's
// configuration can never read or replace another user's token, even with
// the same reference bytes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/store/secure_file_store.hpp"

namespace qm {

class SystemCredentialStore {
public:
    static constexpr std::string_view service = "com.quillmere.Ferrowin.Credentials";
    // The folder of the store's items under the daemon's keychain directory.
    static constexpr std::string_view keychainGroup = "system";
    static constexpr std::string_view errorDomain = "com.quillmere.direct.credentials";

    // Status codes of the platform's keychain that the store answers with.
    static constexpr int success = 0;
    static constexpr int badParameter = -50;
    static constexpr int itemNotFound = -25300;
    static constexpr int decodeFailed = -26275;
    static constexpr int missingEntitlement = -34018;

    static constexpr std::size_t minimumTokenBytes = 32;
    static constexpr std::size_t maximumTokenBytes = 512;

    // The store under `keychainDirectory` (the daemon's, root-only), for the
    // configurations of `owner`. An empty directory stands for a machine
    // without a system keychain.
    SystemCredentialStore(std::filesystem::path keychainDirectory, uid_t owner);

    // 32 to 512 bytes of ASCII letters, digits, "_" and "-".
    static bool isValidToken(std::string_view token);
    // The error of `status`, in the store's domain, with its user text.
    static Error makeError(std::int64_t status);

    // The item of `passwordReference`: this store's group and service, and
    // the account "<owner uid>-<lower-case hex SHA-256 of the reference>".
    SecureItemKey query(const Bytes& passwordReference) const;
    // Throws makeError(-50) for an invalid token, makeError(status) when the
    // item cannot be written.
    void save(const std::string& token, const Bytes& passwordReference) const;
    // Throws makeError(status) when the item cannot be read (-25300 when
    // there is none), makeError(-26275) when its bytes are not a valid token.
    std::string load(const Bytes& passwordReference) const;
    // Throws makeError(0) when there is no keychain at all.
    void requireKeychain() const;

private:

    std::filesystem::path directory_;
    uid_t owner_;
};

}  // namespace qm
