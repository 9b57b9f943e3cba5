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

std::filesystem::path locate(const ProcessIdentity& identity, std::string_view name) {
    auto path = identity.resource(name);
    if (!path) throw OstaError::message(std::string(missingConfigurationText));
    return *path;
}

Bytes readFile(const std::filesystem::path& path) {
    Bytes bytes;
    if (int status = atomicfile::readFile(path, bytes, maximumResourceSize); status != 0) {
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

Bytes readResource(std::string_view name) { return readFile(locate(ProcessIdentity::current(), name)); }

Bootstrap loadBootstrap() { return json::decodeBytes<Bootstrap>(readResource(controlResource), json::Coder::platform()); }

Bytes loadCatalogKey() { return readResource(catalogKeyResource); }

Resources loadResources() {
    const auto identity = ProcessIdentity::current();
    const auto control = locate(identity, controlResource);
    const auto key = locate(identity, catalogKeyResource);
    Resources resources;
    resources.bootstrap = json::decodeBytes<Bootstrap>(readFile(control), json::Coder::platform());
    resources.catalogKey = readFile(key);
    return resources;
}

void checkEndpointCount(const Bootstrap& bootstrap) {
    const auto count = bootstrap.endpoints.size();
    if (count < minimumEndpoints || count > maximumEndpoints) throw AccessAPIError::unavailable();
}

bool isUsableEndpoint(const Endpoint& endpoint) {
    return endpoint.url.scheme() == "https" && endpoint.url.hasHost() && !endpoint.url.host().empty();
}

}  // namespace qm::AccessAPI
