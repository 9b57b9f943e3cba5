#pragma once

// What the control-plane tests share: a temporary home with the program's
// resources ("Control.json", "catalog-public.key"), a fake control plane on
// loopback, and a runtime in virtual time.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/process_identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "platform/store/defaults_store.hpp"
#include "shared/controlplane/access_api.hpp"
#include "tests/peers/fake_control_plane.hpp"
#include "tests/support/catalog_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qm::test {

inline constexpr std::int64_t fixtureNowUnix = 1'780'000'000;

class ControlPlaneFixture {
public:
    ControlPlaneFixture() {
        std::filesystem::create_directories(resources());
        ProcessIdentity identity;
        identity.role = ProcessRole::app;
        identity.resourceDirectory = resources();
        identity.infoKeys[std::string(InfoKey::keychainGroup)] = "QMTEST.com.quillmere.shared";
        identity.places = Places::under(home.path() / "home");
        ProcessIdentity::set(identity);
        writeFile("catalog-public.key", catalogs.publicKey());
    }
    ~ControlPlaneFixture() { runtime.stop(); }

    std::filesystem::path resources() const { return home.path() / "resources"; }

    void writeFile(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(resources() / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // "Control.json" with these entry points and, when given, the directory key.
    void writeControl(const std::vector<AccessAPI::Endpoint>& endpoints,
                      const std::optional<Bytes>& discoveryKey = std::nullopt) const {
        nlohmann::ordered_json control;
        control["endpoints"] = nlohmann::ordered_json::array();
        for (const auto& endpoint : endpoints) {
            control["endpoints"].push_back(json::encode(endpoint, json::Coder::platform()));
        }
        if (discoveryKey) control["discoveryKey"] = base64::encode(*discoveryKey);
        writeFile("Control.json", toBytes(control.dump()));
    }

    // The entry point of a listener, pinned to its own certificate.
    static AccessAPI::Endpoint pinned(const FakeControlPlane::Listener& listener, std::string_view path = "/") {
        AccessAPI::Endpoint endpoint;
        endpoint.url = *Url::parse(listener.url(path));
        endpoint.certificate = listener.identity().leafDer;
        return endpoint;
    }
    static AccessAPI::Endpoint unpinned(const std::string& url) {
        AccessAPI::Endpoint endpoint;
        endpoint.url = *Url::parse(url);
        return endpoint;
    }

    DefaultsStore defaults() const { return DefaultsStore::standard(); }

    TempDir home;
    // Signs node catalogs; its key is the program's "catalog-public.key".
    CatalogSigner catalogs;
    FakeControlPlane plane;
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(Date::fromUnix(fixtureNowUnix));
    Runtime runtime{2, time};
};

}  // namespace qm::test
