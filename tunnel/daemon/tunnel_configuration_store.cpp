/*
 * Keeps each user's configurations as one JSON list in a file of its own, behind a cache in
 * memory. The first load of a uid reads and decodes the file; later loads answer from the cache. A
 * store writes the whole list to disk and updates the cache only after that succeeded, so after a
 * failed save the cache still holds the old list.
 */
#include "tunnel/daemon/tunnel_configuration_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/core/json_codec.hpp"
#include "platform/store/atomic_file.hpp"
#include "platform/tunnelhost/tunnel_host_protocol.hpp"

namespace qm {

namespace {
using tunnelhost::HostErrorCode;
// A file holds at most maxPerUser configurations of at most one message each.
constexpr std::size_t maxFileSize = TunnelConfigurationStore::maxPerUser * tunnelhost::maxMessageSize * 2;

std::string fileName(uid_t uid) { return std::to_string(uid) + ".json"; }
}  // namespace

TunnelConfigurationStore::TunnelConfigurationStore(std::filesystem::path stateDirectory)
    : directory_(std::move(stateDirectory) / "configurations") {}

const std::vector<TunnelProviderManager>& TunnelConfigurationStore::load(uid_t uid) {
    if (auto it = cache_.find(uid); it != cache_.end()) return it->second;
    Bytes data;
    const int status = atomicfile::readFile(directory_ / fileName(uid), data, maxFileSize);
    std::vector<TunnelProviderManager> configurations;
    // No file means nothing was saved yet. The empty list is cached too, so the next load skips
    // the disk.
    if (status == -ENOENT) {
        return cache_[uid] = std::move(configurations);
    }
    if (status != 0) throw tunnelhost::hostError(HostErrorCode::configurationReadWriteFailed);
    try {
        const auto json = json::parse(data);
        if (!json.is_array()) throw decodingError(DecodingCode::typeMismatch, "not a list");
        for (const auto& item : json) configurations.push_back(TunnelProviderManager::fromJson(item));
    } catch (const std::exception&) {
        // One bad item fails the whole load. Nothing is cached, so the next load reads the file
        // again.
        throw tunnelhost::hostError(HostErrorCode::configurationReadWriteFailed);
    }
    return cache_[uid] = std::move(configurations);
}

void TunnelConfigurationStore::store(uid_t uid, std::vector<TunnelProviderManager> configurations) {
    if (atomicfile::ensureDirectory(directory_, 0700, true) != 0) {
        throw tunnelhost::hostError(HostErrorCode::configurationReadWriteFailed);
    }
    auto json = nlohmann::ordered_json::array();
    for (const auto& configuration : configurations) json.push_back(configuration.toJson());
    const std::string text = json.dump();
    const int directory = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) throw tunnelhost::hostError(HostErrorCode::configurationReadWriteFailed);
    int status = 0;
    {
        // The result leaves the block as a status instead of a throw, so the descriptor is closed
        // on failure too.
        atomicfile::ExclusiveLock lock(directory_, true);
        status = lock.status() != 0 ? lock.status()
                                    : atomicfile::replaceFileAt(directory, fileName(uid), toBytes(text), 0600);
    }
    ::close(directory);
    if (status != 0) throw tunnelhost::hostError(HostErrorCode::configurationReadWriteFailed);
    // This replaces the elements of the vector that load() returned by reference: pointers into an
    // earlier result end here.
    cache_[uid] = std::move(configurations);
}

}  // namespace qm
