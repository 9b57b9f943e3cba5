#pragma once

#include <filesystem>
#include <string>

#include "platform/core/process_identity.hpp"

namespace qm::test {

// The access group the secure store of a test process uses.
inline constexpr const char* sharedGroup = "QMTEAM0001.com.quillmere.shared";

// A process identity of `role` whose places lie under `home`, in the shared
// access group. Callers add what else they need, then set it.
inline ProcessIdentity identityUnder(const std::filesystem::path& home, ProcessRole role = ProcessRole::app) {
    ProcessIdentity identity;
    identity.role = role;
    identity.places = Places::under(home);
    identity.infoKeys[std::string(InfoKey::keychainGroup)] = sharedGroup;
    return identity;
}

}  // namespace qm::test
