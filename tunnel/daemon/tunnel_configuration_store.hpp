#pragma once

// The saved tunnel configurations of every user, kept by the daemon: one
// root-only file per uid ("configurations/<uid>.json", 0600 in a 0700
// folder), replaced atomically on each save. Used only from the host's queue.

#include <filesystem>
#include <map>
#include <vector>

#include <sys/types.h>

#include "platform/tunnelhost/tunnel_provider_manager.hpp"

namespace qm {

class TunnelConfigurationStore {
public:
    // How many configurations one user may keep (the app keeps one).
    static constexpr std::size_t maxPerUser = 8;

    explicit TunnelConfigurationStore(std::filesystem::path stateDirectory);

    // The user's configurations in the order they were first saved. Throws
    // hostError(configurationReadWriteFailed) when the file cannot be read
    // or decoded (it is left as it is).
    const std::vector<TunnelProviderManager>& load(uid_t uid);
    // Replaces the user's list on disk, then in memory. Throws like load.
    void store(uid_t uid, std::vector<TunnelProviderManager> configurations);

    const std::filesystem::path& directory() const noexcept { return directory_; }

private:
    std::filesystem::path directory_;
    std::map<uid_t, std::vector<TunnelProviderManager>> cache_;
};

}  // namespace qm
