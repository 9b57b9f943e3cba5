#pragma once

// What the connection panel's tests share: the connection model's fixture
// (the fake control plane, the real daemon with scripted providers, virtual
// time) with the app's objects made over it, as the app makes them, so the
// panel binds to a real VPNModel; a tunnel whose snapshot answers the test
// scripts; fake nodes for the server list; and views over the same objects.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/home/pim_connection_panel.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/recording_push_delegate.hpp"
#include "shared/connectionstate/connection_snapshot.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"
#include "tests/app/connection/connection_fixture.hpp"
#include "tests/app/connection/probed_node.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/app/support/virtual_time_pump.hpp"

namespace qm::test {

// How the scripted tunnel answers the app: snapshot questions with the
// snapshot the test set (none: no data; held: never), the state exchange
// with a reply carrying `progress`. Counts the snapshot questions. Used from
// the daemon's threads and the test's.
class TunnelSnapshots {
public:
    void answer(const Bytes& message, std::function<void(std::optional<Bytes>)> completion) {
        std::optional<Bytes> reply;
        {
            std::lock_guard guard(lock_);
            if (message != toBytes(connectionSnapshotMessage)) {
                FerrowinRuntime::Reply runtime;
                runtime.progress = progress_;
                reply = json::encodeBytes(runtime);
            } else {
                ++questions_;
                if (held_) return;
                if (snapshot_) reply = json::encodeBytes(*snapshot_);
            }
        }
        completion(std::move(reply));
    }

    void answerWith(std::optional<ConnectionSnapshot> snapshot) {
        std::lock_guard guard(lock_);
        snapshot_ = std::move(snapshot);
        held_ = false;
    }
    // Snapshot questions go unanswered from now on.
    void hold() {
        std::lock_guard guard(lock_);
        held_ = true;
    }
    void setProgress(std::string progress) {
        std::lock_guard guard(lock_);
        progress_ = std::move(progress);
    }
    int questions() {
        std::lock_guard guard(lock_);
        return questions_;
    }

private:
    std::mutex lock_;
    std::optional<ConnectionSnapshot> snapshot_;
    bool held_ = false;
    std::string progress_;
    int questions_ = 0;
};

// A ready snapshot of session "run-1" on `node` in `mode`, sampled at
// `sampledAt` seconds of the tunnel's uptime with these byte counters.
inline ConnectionSnapshot readySnapshot(double sampledAt, std::uint64_t received, std::uint64_t sent,
                                        std::string node = "de-1", std::string mode = "services") {
    ConnectionSnapshot snapshot;
    snapshot.session = "run-1";
    snapshot.node = std::move(node);
    snapshot.ready = true;
    snapshot.mode = std::move(mode);
    snapshot.connectedAt = static_cast<double>(fixtureNowUnix) - 125;
    snapshot.sampledAt = sampledAt;
    snapshot.receivedBytes = received;
    snapshot.sentBytes = sent;
    return snapshot;
}

class ConnectionPanelFixture : public ConnectionFixture {
public:
    ConnectionPanelFixture() {
        // The program's version and build, as the About window shows them.
        identity.infoKeys[std::string(InfoKey::shortVersion)] = "2.4.1";
        identity.infoKeys[std::string(InfoKey::buildVersion)] = "318";
        makeServices();
        consent();
        storeAccess(serviceConfiguration());
        answerConfiguration(serviceConfiguration());
        plane.route("/v1/access/full-tunnel", FakeReply::json(serviceConfiguration().dump()));
        useScript({});
        // The app's objects replace the model fixture's own.
        model.reset();
        makeApp();
    }
    ~ConnectionPanelFixture() {
        views.reset();
        app.reset();
    }

    // The app's objects over the fixture's services and daemon (again, as a
    // relaunch makes them).
    void makeApp() {
        views.reset();
        app.reset();
        AppContext::Backends backends;
        backends.tunnels = std::make_shared<TunnelManagerClient>(runtime.executor(), ferrowin->socketPath().string());
        backends.activator = activator;
        backends.location = DirectSystemExtension::Location{{}, {}, true};
        backends.notifier = notifier = std::make_shared<RecordingUserNotifier>();
        backends.push = std::make_shared<RecordingPushDelegate>();
        backends.probeStream = redirectProbes(redirects);
        backends.requests = requests;
        app = std::make_unique<AppContext>(*services, mainActor.get_executor(), std::move(backends));
        views = std::make_unique<ViewFixture>(*app);
    }
    VPNModel& vpn() { return *app->model(); }

    // The provider's script, its app messages answered by `tunnel`.
    void useScript(ProviderScript script) {
        script.answer = [tunnel = tunnel](const Bytes& message, std::function<void(std::optional<Bytes>)> done) {
            tunnel->answer(message, std::move(done));
        };
        ferrowin->providers().setScript(std::move(script));
    }
    // Starts the model up and connects it.
    void connectAndWait() {
        run(vpn().loadSavedState());
        vpn().connect("user_connect");
        ASSERT_TRUE(until([&] { return vpn().connected() && !vpn().startTask(); })) << vpn().errorValue().toStdString();
    }

    void advance(double seconds) { ASSERT_TRUE(advanceProcessing(*time, seconds)); }

    // Adds a fake node for the server list; call before the model loads.
    ProbedNode& probed(std::string id, std::string host) {
        auto& added = nodes.emplace_back(std::move(id), std::move(host));
        (*redirects)[added.host] = added.node.port();
        return added;
    }
    // The service's configuration with a catalog of `catalog`.
    Json withCatalog(const std::vector<VPNNode>& catalog) {
        return serviceConfiguration([&](Json& j) { j["catalog"] = signedCatalog(catalog); });
    }

    std::shared_ptr<TunnelSnapshots> tunnel = std::make_shared<TunnelSnapshots>();
    ProbeRedirects redirects = std::make_shared<std::map<std::string, std::uint16_t>>();
    std::deque<ProbedNode> nodes;
    std::unique_ptr<AppContext> app;
    std::unique_ptr<ViewFixture> views;
};

}  // namespace qm::test
