// One whole run of the connection model, as root in a network namespace of
// its own: the app's model against the fake control plane on loopback and the
// tunnel daemon (the real daemon and provider, a program of its own with a
// recording link DNS) that reaches a fake node on a documentation address.
// The model starts as a guest, connects, carries a datagram through the
// tunnel, exchanges state with it, reads a snapshot, disconnects and signs
// out, and afterwards holds nothing of the account but what the tunnel keeps
// as its own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "app/connection/tunnel_secret_item.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/core/qt_executor.hpp"
#include "app/community/model/pim_image_cache.hpp"
#include "app/shell/direct_system_extension.hpp"
#include "app/shell/recording_push_delegate.hpp"
#include "app/support/support_navigation.hpp"
#include "app/system/dbus_systemd_units.hpp"
#include "app/system/recording_user_notifier.hpp"
#include "app/system/systemd_extension_activator.hpp"
#include "platform/core/bytes.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/browser_tunnel_state.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/connection_snapshot.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "devservice/peers/fake_control_plane.hpp"
#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/catalog_fixture.hpp"
#include "devservice/peers/network_namespace.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/wait.hpp"

namespace qm::test {
namespace {

using Json = nlohmann::ordered_json;
using Account = SharedSecureStore::Account;

constexpr const char* nodeAddress = "198.51.100.10";
constexpr const char* keychainGroup = "QMTEST.com.quillmere.shared";

// Enters the namespace before any member below starts a thread, so that
// every socket of the test (the peers', the model's, the daemon's) lives in it.
struct InNamespace {
    InNamespace() : whyNot(enterNetworkNamespace()) {}
    std::string whyNot;
};

// The daemon as a child process in the namespace, with its state and socket
// under `root`; its log goes to root/ferrowin.log.
class DaemonProcess {
public:
    explicit DaemonProcess(const std::filesystem::path& root) : root_(root) {
        std::filesystem::create_directories(root / "state");
        std::filesystem::permissions(root / "state", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(root / "run");
        const std::string state = "FERROWIN_STATE_DIR=" + (root / "state").string();
        const std::string socket = "FERROWIN_SOCKET=" + socketPath().string();
        const std::string log = (root / "ferrowin.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        char program[] = FERROWIN_IN_NAMESPACE;
        char* argv[] = {program, nullptr};
        std::vector<std::string> environment = {state, socket, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int failed = posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed) pid_ = -1;
    }
    ~DaemonProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    bool started() const {
        return pid_ > 0 && waitUntil([&] { return std::filesystem::exists(socketPath()); }, std::chrono::seconds(10));
    }
    std::filesystem::path socketPath() const { return root_ / "run" / "ferrowin.sock"; }
    std::filesystem::path stateDirectory() const { return root_ / "state"; }
    std::string log() const {
        std::ifstream in(root_ / "ferrowin.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
};

class ModelRoundTrip : public ::testing::Test, public InNamespace {
protected:
    void SetUp() override {
        if (!whyNot.empty()) GTEST_SKIP() << "needs a network namespace: " << whyNot;
        addLoopbackAddress(nodeAddress, 32);

        FakeNodeOptions nodeOptions;
        nodeOptions.address = nodeAddress;
        nodeOptions.script.answerEchoes = true;
        node = std::make_unique<FakeNode>(nodeOptions);
        auto& listener = plane.listen("127.0.0.1", ServerIdentity::selfSigned({"127.0.0.1"}));
        writeResources(listener);
        answerAccessRequests();

        daemon = std::make_unique<DaemonProcess>(dir.path() / "ferrowin");
        ASSERT_TRUE(daemon->started()) << daemon->log();

        ProcessIdentity identity = identityUnder(dir.path() / "home");
        identity.infoKeys[std::string(InfoKey::keychainGroup)] = keychainGroup;
        identity.resourceDirectory = dir.path() / "resources";
        CoreServices::Options options;
        options.identity = identity;
        services = std::make_unique<CoreServices>(std::move(options));

        VPNModel::Connections connections;
        connections.tunnels = std::make_shared<TunnelManagerClient>(services->runtime().executor(),
                                                                    daemon->socketPath().string());
        connections.systemExtension = std::make_shared<DirectSystemExtension>(
            std::make_shared<SystemdExtensionActivator>(mainActor.get_executor(), services->runtime().timers(),
                                                        connections.tunnels, std::make_shared<DBusSystemdUnits>()),
            DirectSystemExtension::Location{{}, {}, true});
        connections.notifier = std::make_shared<RecordingUserNotifier>();
        connections.support = std::make_shared<SupportNavigation>();
        connections.photoCache = PimImageCache::create({services->runtime().executor(),
                                                        PimImageCache::standardRoot(services->identity().places),
                                                        services->sharedClock()});
        connections.push = push;
        connections.requests = services->requests();
        model = std::make_unique<VPNModel>(*services, mainActor.get_executor(), connections);
    }

    void TearDown() override {
        model.reset();
        services.reset();
        daemon.reset();
        node.reset();
    }

    // "Control.json" naming the fake control plane, pinned to its
    // certificate, and the key that signs the node catalogs.
    void writeResources(const FakeControlPlane::Listener& listener) {
        const auto resources = dir.path() / "resources";
        std::filesystem::create_directories(resources);
        AccessAPI::Endpoint endpoint;
        endpoint.url = *Url::parse(listener.url("/"));
        endpoint.certificate = listener.identity().leafDer;
        Json control;
        control["endpoints"] = Json::array({json::encode(endpoint, json::Coder::platform())});
        std::ofstream(resources / "Control.json") << control.dump();
        const Bytes key = signer.publicKey();
        std::ofstream(resources / "catalog-public.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
    }

    // Every access request answers the same configuration: one node, the
    // fake one, and a month of access.
    void answerAccessRequests() {
        const Date now = Clock::system()->now();
        VPNNode catalogNode = makeNode("nl-1", nodeAddress);
        catalogNode.port = node->port();
        catalogNode.certificate = node->certificate().der;
        Json c;
        c["deviceID"] = "device-e2e";
        c["expiresAt"] = iso8601::formatWholeSeconds(now + 30 * 86'400.0);
        c["catalog"] = base64::encode(signer.sign(makeCatalog({catalogNode}, now)));
        c["catalogKey"] = base64::encode(signer.publicKey());
        c["readyNodes"] = 1;
        for (const char* path : {"/v1/access/billing/guest", "/v1/access/config", "/v1/access/full-tunnel"}) {
            plane.route(path, FakeReply::json(c.dump()));
        }
        plane.route("/v1/customer/device-logout", FakeReply::json(R"({"ok":true})"));
        // The entry-point race's probe.
        plane.route("/v1/billing/plans", FakeReply::json(R"({"plans":[]})"));
    }

    // Runs a coroutine of the model on the Qt thread to its end.
    void run(boost::asio::awaitable<void> work) {
        bool done = false;
        std::exception_ptr failure;
        boost::asio::co_spawn(mainActor.get_executor(), std::move(work), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        ASSERT_TRUE(processUntil([&] { return done; }, 30000));
        if (failure) std::rethrow_exception(failure);
    }

    bool stored(Account account) const { return services->sharedStore().loadData(account).has_value(); }
    bool storedItem(std::string_view service, std::string_view account) const {
        return services->secureItems()
                   .load({keychainGroup, std::string(service), std::string(account)})
                   .status == SecureFileStore::success;
    }

    TempDir dir;
    CatalogSigner signer;
    FakeControlPlane plane;
    std::unique_ptr<FakeNode> node;
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<CoreServices> services;
    QtExecutionContext mainActor;
    std::shared_ptr<RecordingPushDelegate> push = std::make_shared<RecordingPushDelegate>();
    std::unique_ptr<VPNModel> model;
};

// Sends a datagram into a network the node routes; true when its echo comes
// back through the tunnel's device.
bool echoThroughTheTunnel() {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    timeval limit{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(7777);
    inet_pton(AF_INET, "203.0.113.9", &target.sin_addr);
    const std::string payload = "a guest's cat through the tunnel";
    ::sendto(socket, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
    char answer[64] = {};
    const auto received = ::recv(socket, answer, sizeof answer, 0);
    ::close(socket);
    return received == static_cast<ssize_t>(payload.size()) && std::string(answer, payload.size()) == payload;
}

// Every file under `root` whose bytes contain `text`, as paths relative to it.
std::vector<std::string> filesHolding(const std::filesystem::path& root, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes.find(text) != std::string::npos) found.push_back(entry.path().lexically_relative(root).string());
    }
    return found;
}

TEST_F(ModelRoundTrip, AGuestConnectsThroughTheTunnelAndLeavesNothingBehind) {
    DefaultsStore defaults = services->defaults();
    defaults.setString(vpnDataConsentKey, vpnDataConsentVersion);
    // The user also shares diagnostics; signing out withdraws that.
    ASSERT_TRUE(services->diagnostics()->setConsent(true));
    run(model->loadSavedState());
    ASSERT_FALSE(model->access());

    run(model->continueAsGuest());
    ASSERT_TRUE(model->access()) << model->activationErrorValue().toStdString();
    EXPECT_TRUE(model->guest());
    const std::string token = model->access()->token;
    ASSERT_EQ(plane.requests("/v1/access/billing/guest").size(), 1u);

    model->connect("user_connect");
    ASSERT_TRUE(processUntil([&] { return model->connected(); }, 30000))
        << model->errorValue().toStdString() << "\n" << daemon->log();
    EXPECT_FALSE(model->error());
    EXPECT_TRUE(echoThroughTheTunnel());

    // The state exchange runs once a second: the tunnel's replies bring its
    // browser state, which the app keeps while the tunnel runs.
    std::optional<BrowserTunnelState> browser;
    ASSERT_TRUE(processUntil(
        [&] {
            browser = services->sharedStore().load<BrowserTunnelState>(Account::browserTunnelState);
            return browser && browser->ready;
        },
        20000))
        << (browser ? "stored, not ready" : "nothing stored") << "\n"
        << daemon->log();
    EXPECT_TRUE(browser->running);

    std::optional<ConnectionSnapshot> snapshot;
    run([&]() -> boost::asio::awaitable<void> { snapshot = co_await model->connectionSnapshot(); }());
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->ready);
    EXPECT_EQ(snapshot->node, "nl-1");
    EXPECT_EQ(browser->node, "nl-1");
    EXPECT_EQ(snapshot->mode, "services");
    EXPECT_TRUE(snapshot->connectedAt);

    model->toggleConnection();
    ASSERT_TRUE(processUntil([&] { return !model->connected() && !model->busy(); }, 20000)) << daemon->log();
    EXPECT_EQ(model->status(), QStringLiteral("Выключен"));
    EXPECT_FALSE(model->error());
    EXPECT_TRUE(processUntil([&] { return !stored(Account::browserTunnelState); }, 5000));

    // A photo the community screens cached for this account.
    const auto photos = PimImageCache::standardRoot(services->identity().places);
    std::filesystem::create_directories(photos);
    std::ofstream(photos / PimImageCache::key(token, "posts/cat/image")) << "not really a cat";

    run(model->signOut());
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(model->access());
    EXPECT_FALSE(model->guest());
    EXPECT_FALSE(model->needsActivation());
    const auto logouts = plane.requests("/v1/customer/device-logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].header("Authorization"), "Bearer " + token);

    // Nothing of the account is left with the app: not in the stores that
    // signing out clears, and not in any other file of the app's.
    EXPECT_FALSE(stored(Account::active));
    EXPECT_FALSE(stored(Account::pendingApple));
    EXPECT_FALSE(stored(Account::pendingGuest));
    EXPECT_FALSE(storedItem(TunnelSecretItem::secretService, TunnelSecretItem::secretAccount));
    EXPECT_FALSE(defaults.contains("quillmere.reserveSelected"));
    EXPECT_FALSE(defaults.contains("quillmere.preferredNode"));
    const auto consent = services->diagnostics()->loadConsent();
    EXPECT_FALSE(ConnectionDiagnostics::isOn(consent));
    EXPECT_FALSE(std::filesystem::exists(photos / PimImageCache::key(token, "posts/cat/image")));
    ASSERT_FALSE(push->steps.empty());
    EXPECT_EQ(push->steps.back(), "disable");
    EXPECT_EQ(filesHolding(dir.path() / "home", token), std::vector<std::string>{});
    // What stays: the progress item, and the tunnel's own copy of the token.
    EXPECT_TRUE(storedItem(TunnelSecretItem::progressService, TunnelSecretItem::progressAccount));
    EXPECT_FALSE(filesHolding(daemon->stateDirectory() / "keychain", token).empty());
}

}  // namespace
}  // namespace qm::test
