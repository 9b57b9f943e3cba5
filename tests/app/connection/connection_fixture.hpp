#pragma once

// What the connection model's tests share: a temporary home with the
// program's resources, the fake control plane on loopback, the real tunnel
// daemon with scripted providers, the app's services on virtual time, the
// Qt thread's executor and one VPNModel over them.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QSignalSpy>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/connection/vpn_model.hpp"
#include "app/core/qt_executor.hpp"
#include "app/shell/direct_system_extension.hpp"
#include "app/support/support_navigation.hpp"
#include "app/system/recording_user_notifier.hpp"
#include "app/system/scripted_extension_activator.hpp"
#include "platform/log/logger.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/scripted_ferrowin.hpp"
#include "tests/app/support/virtual_time_pump.hpp"
#include "tests/support/wait.hpp"

namespace qm::test {

using Json = nlohmann::ordered_json;
using tunnelhost::TunnelStatus;

class ConnectionFixture : public ControlPlaneFixture {
public:
    // `trust`: the roots of the services' system trust.
    explicit ConnectionFixture(TrustAnchors trust = TrustAnchors::machine())
        : listener(plane.listen("127.0.0.1", ServerIdentity::selfSigned({"127.0.0.1"}))),
          serviceTrust(std::move(trust)) {
        writeControl({pinned(listener)});
        makeServices();
        // The test's own request environment: entry points in file order.
        setUpRequests();
        ferrowin = std::make_unique<ScriptedFerrowin>(runtime, home.path() / "ferrowin");
        activator = std::make_shared<ScriptedExtensionActivator>(mainActor.get_executor());
        activator->answerAtOnce = ExtensionActivator::Result::completed;
        makeModel();
    }
    // The members then go in reverse order, as the app's main ends: the main
    // actor with the work still queued to it (coroutine frames that hold the
    // runtime's executors) before the daemon and the services with the runtime.
    ~ConnectionFixture() {
        model.reset();
        connections = {};
    }

    // The app's services of the fixture's identity, made anew as a relaunched
    // app makes them (the model goes first; make a new one after).
    void makeServices() {
        model.reset();
        services.reset();
        CoreServices::Options options;
        options.trust = serviceTrust;
        options.identity = identity;
        options.threads = 1;
        options.virtualTime = time;
        options.logSink = logs;
        services = std::make_unique<CoreServices>(std::move(options));
    }

    // From here on every write to the user defaults fails, as on a full disk,
    // while reads still find what is stored: a folder with an entry holds the
    // name of the writers' lock file.
    void breakDefaults() {
        auto lock = identity.places.defaultsFile;
        lock += ".lock";
        std::filesystem::remove(lock);
        std::filesystem::create_directories(lock / "blocker");
        ASSERT_THROW(defaults().setBool("probe", true), Error);
    }
    // The model's log lines of failed user-defaults writes (of `key` only, when given).
    std::vector<std::string> defaultsFailures(std::string_view key = {}) const {
        std::vector<std::string> lines;
        for (const auto& entry : logs->entries()) {
            if (entry.category == "connection" && entry.message.rfind("Cannot store", 0) == 0 &&
                entry.message.find(key) != std::string::npos) {
                lines.push_back(entry.message);
            }
        }
        return lines;
    }

    // A new model (and client) over the same home, daemon and services.
    void makeModel() {
        model.reset();
        connections.tunnels =
            std::make_shared<TunnelManagerClient>(runtime.executor(), ferrowin->socketPath().string());
        connections.systemExtension = std::make_shared<DirectSystemExtension>(
            activator, DirectSystemExtension::Location{{}, {}, true});
        notifier = std::make_shared<RecordingUserNotifier>();
        connections.notifier = notifier;
        connections.support = support;
        connections.requests = requests;
        model = std::make_unique<VPNModel>(*services, mainActor.get_executor(), connections);
    }

    void consent() { defaults().setString(vpnDataConsentKey, vpnDataConsentVersion); }

    // A configuration as the service answers it; `change` edits it first.
    Json serviceConfiguration(const std::function<void(Json&)>& change = {}) const {
        Json c = configuration();
        c["expiresAt"] = "2026-06-01T12:00:00Z";  // after the fixture's now
        if (change) change(c);
        return c;
    }
    // Stores an access under "active" holding `c` (service form).
    DeviceAccess storeAccess(const Json& c, const std::string& token = "tok-1",
                             std::optional<bool> guest = std::nullopt) {
        DeviceAccess access;
        access.token = token;
        access.configuration = json::decode<AccessConfiguration>(c, AccessAPI::serviceCoder());
        access.guest = guest;
        store.save(access, SharedSecureStore::Account::active);
        return access;
    }
    void answerConfiguration(const Json& c, int status = 200) {
        plane.route("/v1/access/config", FakeReply::json(c.dump(), status));
    }
    // A signed catalog of these nodes (service form, Base64).
    std::string signedCatalog(std::vector<VPNNode> nodes, std::optional<std::string> mode = std::nullopt) const {
        return base64::encode(catalogs.sign(makeCatalog(std::move(nodes), now(), std::move(mode))));
    }

    // Runs a coroutine of the model on the Qt thread to its end.
    void run(boost::asio::awaitable<void> work) {
        bool done = false;
        std::exception_ptr failure;
        boost::asio::co_spawn(mainActor.get_executor(), std::move(work), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        ASSERT_TRUE(processUntil([&] { return done; }, 20000));
        if (failure) std::rethrow_exception(failure);
    }
    bool until(const std::function<bool()>& condition, int milliseconds = 10000) {
        return processUntil(condition, milliseconds);
    }
    // Moves virtual time in small steps until `condition` holds.
    bool advanceUntil(const std::function<bool()>& condition, double step = 0.25, int steps = 800) {
        for (int i = 0; i < steps; ++i) {
            if (until(condition, 20)) return true;
            EXPECT_TRUE(advanceProcessing(*time, step));
        }
        return condition();
    }

    // Ends the model's sleeps of `seconds` one after another until
    // `condition` holds, at most `sleeps` of them. The clock moves only once
    // such a sleep has begun (`together` of them, when as many tasks sleep
    // side by side): moved while the model still waits on the network, it
    // would end no sleep, and could end that wait's time limit instead.
    bool advanceSleepsUntil(const std::function<bool()>& condition, double seconds, int sleeps,
                            std::size_t together = 1) {
        for (int i = 0; i < sleeps; ++i) {
            if (!until([&] { return condition() || time->pendingTimersDueIn(seconds) >= together; })) return false;
            if (condition()) return true;
            EXPECT_TRUE(advanceProcessing(*time, seconds));
        }
        return until(condition);
    }

    // The configurations the daemon keeps for this user.
    std::vector<TunnelProviderManager> savedManagers() {
        TunnelManagerClient reader(runtime.executor(), ferrowin->socketPath().string());
        return runCoroutine(runtime.executor(), reader.loadAllFromPreferences());
    }
    std::shared_ptr<ScriptedTunnelProvider> provider() { return ferrowin->providers().latest(); }

    FakeControlPlane::Listener& listener;
    TrustAnchors serviceTrust;  // the roots of the services' system trust
    std::unique_ptr<CoreServices> services;
    std::unique_ptr<ScriptedFerrowin> ferrowin;
    QtExecutionContext mainActor;
    std::shared_ptr<ScriptedExtensionActivator> activator;
    std::shared_ptr<RecordingUserNotifier> notifier;
    VPNModel::Connections connections;
    std::unique_ptr<VPNModel> model;
    std::shared_ptr<SupportNavigation> support = std::make_shared<SupportNavigation>();
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
};

}  // namespace qm::test
