#pragma once

#include <filesystem>
#include <string>

#include "platform/core/process_identity.hpp"

namespace qm::test {

// The access group the secure store of a test process uses.
inline constexpr const char* sharedGroup = "QMTEAM0001.com.quillmere.shared";

// The identity of a program of `role` whose places lie under `home`, in the
// shared access group. Callers add what else they need, then give it to what
// they make.
inline ProcessIdentity identityUnder(const std::filesystem::path& home, ProcessRole role = ProcessRole::app) {
    ProcessIdentity identity;
    identity.role = role;
    identity.places = Places::under(home);
    identity.infoKeys[std::string(InfoKey::keychainGroup)] = sharedGroup;
    return identity;
}

}  // namespace qm::test
