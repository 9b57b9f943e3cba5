#pragma once

// The shared secure store a test program of a given identity would have.

#include <memory>

#include "platform/core/process_identity.hpp"
#include "platform/store/secure_file_store.hpp"
#include "shared/controlplane/runtime_value_store.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm::test {

// The store of `identity`, with its items in its keychain directory.
inline SharedSecureStore sharedStoreOf(const ProcessIdentity& identity) {
    return SharedSecureStore(identity, SecureFileStore(identity.places.keychainDirectory));
}

// The tunnel's store: its accounts live in `runtime`.
inline SharedSecureStore tunnelStore(std::shared_ptr<RuntimeValueStore> runtime) {
    ProcessIdentity identity;
    identity.role = ProcessRole::tunnel;
    return SharedSecureStore(identity, SecureFileStore({}), std::move(runtime));
}

}  // namespace qm::test
