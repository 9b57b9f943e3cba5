#pragma once

// What the control-plane tests share: a temporary home with the program's
// resources ("Control.json", "catalog-public.key"), a fake control plane on
// loopback, and a runtime in virtual time.

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/process_identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "platform/store/defaults_store.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"
#include "devservice/peers/fake_control_plane.hpp"
#include "devservice/peers/catalog_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "devservice/peers/test_pki.hpp"
#include "tests/support/test_shared_store.hpp"

namespace qm::test {

// What the request routine told the router and the support journal.
struct RequestLog {
    std::mutex mutex;
    std::vector<std::string> forgotten;
    std::vector<std::string> events;  // "stage node detail" (the transport is always empty)

    std::vector<std::string> forgottenNow() {
        std::lock_guard lock(mutex);
        return forgotten;
    }
    std::vector<std::string> eventsNow() {
        std::lock_guard lock(mutex);
        return events;
    }
};

inline boost::asio::awaitable<std::vector<AccessAPI::Endpoint>> inGivenOrder(std::vector<AccessAPI::Endpoint> list) {
    co_return list;
}

inline constexpr std::int64_t fixtureNowUnix = 1'780'000'000;

class ControlPlaneFixture {
public:
    ControlPlaneFixture() {
        std::filesystem::create_directories(resources());
        identity.role = ProcessRole::app;
        identity.resourceDirectory = resources();
        identity.infoKeys[std::string(InfoKey::keychainGroup)] = "QMTEST.com.quillmere.shared";
        identity.places = Places::under(home.path() / "home");
        store = sharedStoreOf(identity);
        writeFile("catalog-public.key", catalogs.publicKey());
    }
    ~ControlPlaneFixture() {
        // The request environment holds this fixture's runtime and clock.
        requests.reset();
        runtime.stop();
    }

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

    // The user defaults of the fixture's program.
    DefaultsStore defaults() const { return DefaultsStore(identity.places.defaultsFile); }

    // `requests`: requests on this runtime, with the entry points in
    // "Control.json" order and the router's and journal's calls noted in `log`.
    void setUpRequests(std::string numericEntryHost = "") {
        AccessAPI::Environment environment;
        environment.executor = runtime.executor();
        environment.timers = &runtime.timers();
        environment.resources = resources();
        environment.clock = runtime.sharedClock();
        environment.orderedEndpoints = [](std::vector<AccessAPI::Endpoint> list) { return inGivenOrder(std::move(list)); };
        environment.forgetEndpoint = [log = log](const Url& url) {
            std::lock_guard lock(log->mutex);
            log->forgotten.push_back(url.text());
        };
        environment.record = [log = log](std::string_view stage, std::string_view node, std::string_view transport,
                                         std::string_view detail) {
            std::lock_guard lock(log->mutex);
            log->events.push_back(std::string(stage) + " " + std::string(node) + std::string(transport) + " " +
                                  std::string(detail));
        };
        environment.hasVPNDataConsent = [this] { return hasVPNDataConsent(defaults()); };
        environment.numericEntryHost = std::move(numericEntryHost);
        requests = std::make_shared<const AccessAPI::Environment>(std::move(environment));
    }

    // A valid AccessConfiguration as the service writes it, its catalog signed
    // with the program's key.
    nlohmann::ordered_json configuration(const std::string& deviceID = "device-1") const {
        nlohmann::ordered_json c;
        c["deviceID"] = deviceID;
        c["expiresAt"] = "2026-06-01T12:00:00.250Z";
        c["catalog"] = base64::encode(catalogs.sign(makeCatalog({makeNode("n1", "203.0.113.1")}, now())));
        c["catalogKey"] = base64::encode(catalogs.publicKey());
        c["readyNodes"] = 1;
        return c;
    }
    Date now() const { return time->now(); }

    TempDir home;
    // The app whose resources and places lie in `home`.
    ProcessIdentity identity;
    // Signs node catalogs; its key is the program's "catalog-public.key".
    CatalogSigner catalogs;
    FakeControlPlane plane;
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(Date::fromUnix(fixtureNowUnix));
    Runtime runtime{2, time};
    std::shared_ptr<RequestLog> log = std::make_shared<RequestLog>();
    // The request environment of this fixture's tests (see setUpRequests).
    AccessAPI::Requests requests;
    // The app's shared secure store, in the fixture's home.
    SharedSecureStore store;
};

}  // namespace qm::test
