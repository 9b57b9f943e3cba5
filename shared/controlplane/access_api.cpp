/*
 * Loads the control plane's two configuration resources from disk and supplies the checks and the
 * JSON coder that requests build on. Lookup and reading are separate steps, so a missing resource
 * and an unreadable one end in different errors. Nothing is kept between calls, so a changed file
 * takes effect with the next load. The endpoint checks stand apart from loading, and the caller
 * has to apply them before using the list.
 */
#include "shared/controlplane/access_api.hpp"

#include <cerrno>

#include "platform/core/osta_error.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/store/atomic_file.hpp"
#include "shared/controlplane/access_api_error.hpp"

namespace qm::AccessAPI {
namespace {

// The resources are small; a file this large is not one of ours.
constexpr std::size_t maximumResourceSize = 16 * 1024 * 1024;

std::filesystem::path locate(const std::filesystem::path& resources, std::string_view name) {
    auto path = resourceIn(resources, name);
    if (!path) throw OstaError::message(std::string(missingConfigurationText));
    return *path;
}

Bytes readFile(const std::filesystem::path& path) {
    Bytes bytes;
    if (int status = atomicfile::readFile(path, bytes, maximumResourceSize); status != 0) {
        // The status is negated to give the error code, and the message names the file without its
        // directory.
        throw fileError(-status, "Cannot read " + path.filename().string());
    }
    return bytes;
}

}  // namespace

Error invalidDateError() { return OstaError::message(std::string(invalidDateText)); }

json::Coder serviceCoder() {
    json::Coder coder = json::Coder::service();
    coder.badDate = &invalidDateError;
    return coder;
}

Bytes readResource(const std::filesystem::path& resources, std::string_view name) {
    return readFile(locate(resources, name));
}

Bootstrap loadBootstrap(const std::filesystem::path& resources) {
    return json::decodeBytes<Bootstrap>(readResource(resources, controlResource), json::Coder::platform());
}

Bytes loadCatalogKey(const std::filesystem::path& resources) { return readResource(resources, catalogKeyResource); }

Resources loadResources(const std::filesystem::path& resources) {
    // With both lookups first, a missing key is reported even when the control file is malformed.
    const auto control = locate(resources, controlResource);
    const auto key = locate(resources, catalogKeyResource);
    Resources loaded;
    loaded.bootstrap = json::decodeBytes<Bootstrap>(readFile(control), json::Coder::platform());
    loaded.catalogKey = readFile(key);
    return loaded;
}

// A list of 0 or 5 entry points throws; 1 and 4 pass.
void checkEndpointCount(const Bootstrap& bootstrap) {
    const auto count = bootstrap.endpoints.size();
    if (count < minimumEndpoints || count > maximumEndpoints) throw AccessAPIError::unavailable();
}

bool isUsableEndpoint(const Endpoint& endpoint) {
    return endpoint.url.scheme() == "https" && endpoint.url.hasHost() && !endpoint.url.host().empty();
}

}  // namespace qm::AccessAPI
