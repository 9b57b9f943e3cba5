// Fuzzes what the daemon decodes of a configuration: the property lists of
// start options and provider configurations, a configuration as a client
// sends it, and the daemon's own file of a user's configurations. What
// decodes must encode and decode again to the same value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/error.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/tunnelhost/property_list_value.hpp"
#include "platform/tunnelhost/tunnel_provider_manager.hpp"
#include "tunnel/daemon/tunnel_configuration_store.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <class F>
void tolerate(F&& work) {
    try {
        work();
    } catch (const qm::Error&) {
    }
}

// One state folder for the whole run, emptied by the system's temporary
// folder clean-up at the latest.
const std::filesystem::path& stateDirectory() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("tunnel-configuration-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path / "configurations");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        std::filesystem::permissions(path / "configurations", std::filesystem::perms::owner_all);
        return path;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tolerate([&] {
        const auto json = qm::json::parse(text);
        tolerate([&] {
            const auto list = qm::propertyListFromJson(json);
            check(qm::propertyListFromJson(qm::json::parse(qm::propertyListToJson(list).dump())) == list);
        });
        tolerate([&] {
            const auto manager = qm::TunnelProviderManager::fromJson(json);
            check(qm::TunnelProviderManager::fromJson(qm::json::parse(manager.toJson().dump())) == manager);
        });
    });

    // The same bytes as the stored file of one user.
    {
        std::ofstream file(stateDirectory() / "configurations" / "1000.json", std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    qm::TunnelConfigurationStore store(stateDirectory());
    tolerate([&] {
        for (const auto& manager : store.load(1000)) {
            check(qm::TunnelProviderManager::fromJson(qm::json::parse(manager.toJson().dump())) == manager);
        }
    });
    return 0;
}
