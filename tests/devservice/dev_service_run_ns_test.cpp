// The whole system as scripts/run starts it, without a display, as root: the
// development service on loopback, its network part with the nodes and the
// tunnel daemon in network namespaces of their own, and the app (its main
// window offscreen, its services from the run folder's app.env). A newcomer
// accepts the consent, signs in with the service's code and connects, all by
// clicking the app's screens; the node's page is fetched through the tunnel from inside the daemon's
// namespace; the model disconnects and the app quits. Afterwards no process,
// namespace, device, rule or file of the run is left.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "app/community/views/pim_community_model.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/core/qt_executor.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/direct_system_extension.hpp"
#include "app/shell/view_engine.hpp"
#include "app/system/dbus_systemd_units.hpp"
#include "app/system/recording_user_notifier.hpp"
#include "app/system/systemd_extension_activator.hpp"
#include "devservice/accounts.hpp"
#include "devservice/node_plan.hpp"
#include "platform/core/development_overrides.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/support/netlink_read_back.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// A program of the run, started as a child with its output in `log`.
class Child {
public:
    Child(std::vector<std::string> arguments, const fs::path& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // A clean environment, but for the sanitizers' options: a child
        // built with them reads its suppressions from there.
        std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
        }
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // SIGTERM, then SIGKILL after `limit`; the exit status, or -1 when killed.
    int stop(std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                status_ = -1;
                pid_ = -1;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// app.env's KEY='value' lines, as scripts/run reads them into the app's environment.
std::map<std::string, std::string> readEnvironment(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::istringstream lines(readText(file));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
        values[line.substr(0, equals)] = value;
    }
    return values;
}

// The network namespace of a task, by its inode.
std::optional<ino_t> namespaceOf(const fs::path& task) {
    struct stat info {};
    if (::stat((task / "ns" / "net").c_str(), &info) != 0) return std::nullopt;
    return info.st_ino;
}

// Every network namespace some task of the machine is in.
std::set<ino_t> namespacesInUse() {
    std::set<ino_t> found;
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        std::error_code inner;
        for (const auto& task : fs::directory_iterator(process.path() / "task", inner)) {
            if (auto ns = namespaceOf(task.path())) found.insert(*ns);
        }
    }
    return found;
}

std::set<std::string> hostInterfaces() {
    std::set<std::string> names;
    if (auto* list = if_nameindex()) {
        for (auto* entry = list; entry->if_index != 0; ++entry) names.insert(entry->if_name);
        if_freenameindex(list);
    }
    return names;
}

// GET / of the node's page from inside the namespace of `pid`'s main thread.
std::string fetchPageInNamespaceOf(pid_t pid) {
    std::string answer;
    std::thread([&] {
        const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
        ::close(ns);
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{10, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in page{};
        page.sin_family = AF_INET;
        page.sin_port = htons(devservice::NodePlan::pagePort);
        inet_pton(AF_INET, std::string(devservice::NodePlan::pageAddress).c_str(), &page.sin_addr);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&page), sizeof page) == 0) {
            const std::string request = "GET / HTTP/1.1\r\nHost: 203.0.113.80\r\nConnection: close\r\n\r\n";
            ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[4096];
            for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
        }
        ::close(socket);
    }).join();
    return answer;
}

// The host's tunnel table and policy rules, which the run must never touch.
std::pair<std::set<std::string>, std::multiset<std::string>> policyRouting() {
    auto state = readKernelState(7119, 0);
    return {state.tableRoutes, state.rules};
}

// Scrolls the consent screen to `target` and clicks its centre.
void click(QQuickWindow* window, QQuickItem* target) {
    ASSERT_TRUE(target);
    QObject* flickable = findItem(window->contentItem(), "consentScreen")->property("contentItem").value<QObject*>();
    const qreal bottom = target->mapToItem(qobject_cast<QQuickItem*>(flickable), {0, target->height()}).y();
    const qreal visible = flickable->property("height").toReal();
    if (bottom > visible) flickable->setProperty("contentY", flickable->property("contentY").toReal() + bottom - visible);
    QCoreApplication::processEvents();
    QTest::mouseClick(window, Qt::LeftButton, {}, target->mapToScene({target->width() / 2, target->height() / 2}).toPoint());
}

class DevServiceRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the network part makes network namespaces";
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
        interfacesBefore = hostInterfaces();
        routingBefore = policyRouting();
        run = dir.path() / "run";
        state = dir.path() / "ferrowin-state";
    }

    std::string logs() const {
        return "--- service\n" + readText(dir.path() / "service.log") + "--- network\n" +
               readText(dir.path() / "network.log") + "--- ferrowin\n" + readText(run / "logs" / "ferrowin.log");
    }

    TempDir dir;
    fs::path run, state;
    std::set<std::string> interfacesBefore;
    std::pair<std::set<std::string>, std::multiset<std::string>> routingBefore;
};

TEST_F(DevServiceRun, ANewcomerSignsInAndConnectsThroughANodeAndTheRunLeavesNothingBehind) {
    Child service({QUILLMERE_DEV_SERVICE, "serve", run.string()}, dir.path() / "service.log");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(run / "service.json") || !service.running(); },
                          std::chrono::seconds(60)))
        << logs();
    ASSERT_TRUE(fs::exists(run / "service.json")) << logs();
    EXPECT_EQ(fs::status(run).permissions() & fs::perms::all, fs::perms::owner_all);

    auto network = std::make_unique<Child>(
        std::vector<std::string>{QUILLMERE_DEV_SERVICE, "network", run.string(), "--state-dir", state.string(), "--",
                                 FERROWIN_IN_NAMESPACE},
        dir.path() / "network.log");
    const auto socket = run / "ferrowin.sock";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(socket) || !network->running(); }, std::chrono::seconds(30)))
        << logs();
    ASSERT_TRUE(fs::exists(socket)) << logs();
    // The network part's namespaces: its main thread's (with the daemon) and
    // the far side's (a thread of its own).
    const fs::path networkProcess = "/proc/" + std::to_string(network->pid());
    // They are told from the host's own: a namespace's number can come back
    // once another namespace (of a test running beside this one) is freed,
    // so one seen before the run may be the run's. The far side's thread may
    // still be making its namespace when the daemon's socket is there.
    const auto hostNamespace = namespaceOf("/proc/self");
    std::set<ino_t> runNamespaces;
    const auto readRunNamespaces = [&] {
        runNamespaces.clear();
        for (const auto& task : fs::directory_iterator(networkProcess / "task")) {
            if (auto ns = namespaceOf(task.path()); ns && ns != hostNamespace) runNamespaces.insert(*ns);
        }
        return runNamespaces.size() >= 2;
    };
    waitUntil(readRunNamespaces, std::chrono::seconds(10));
    EXPECT_EQ(runNamespaces.size(), 2u);
    EXPECT_EQ(hostInterfaces(), interfacesBefore) << "the nodes' devices must stay in their namespaces";

    // The app, as scripts/run starts it: its development overrides and places
    // from the run folder's app.env.
    const auto environment = readEnvironment(run / "app.env");
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        const auto found = environment.find(std::string(name));
        if (found == environment.end()) return std::nullopt;
        return found->second;
    };
    ASSERT_EQ(lookup("FERROWIN_SOCKET"), socket.string());
    CoreServices::Options options;
    options.identity = ProcessIdentity::standard(ProcessRole::app, DevelopmentOverrides::read(true, lookup));
    options.identity.places = Places::under(*lookup("QUILLMERE_HOME"));
    options.identity.places.daemonSocket = socket;
    options.numericEntryHost = options.identity.development.fallbackHost.value_or("");
    options.trust = CoreServices::trustFor(options.identity.development);
    ASSERT_EQ(options.identity.resourceDirectory, run / "resources");
    auto services = std::make_unique<CoreServices>(std::move(options));
    // As in the app's main, the main actor ends before the services: work
    // still queued on it may hold objects that end on the services' runtime.
    auto mainActor = std::make_unique<QtExecutionContext>();

    // The desktop's backends, as the app has them, with the daemon at the
    // run's socket.
    AppContext::Backends backends;
    backends.tunnels = std::make_shared<TunnelManagerClient>(services->runtime().executor(), socket.string());
    backends.activator = std::make_shared<SystemdExtensionActivator>(
        mainActor->get_executor(), services->runtime().timers(), backends.tunnels, std::make_shared<DBusSystemdUnits>());
    backends.location = DirectSystemExtension::Location{{}, {}, true};
    backends.notifier = std::make_shared<RecordingUserNotifier>();
    auto context = std::make_unique<AppContext>(*services, mainActor->get_executor(), std::move(backends));
    VPNModel* model = context->model();

    auto engine = std::make_unique<QQmlEngine>();
    setUpViewEngine(*engine);
    QQmlComponent component(engine.get(), QUrl(QStringLiteral("qrc:/qt/qml/Quillmere/shell/MainWindow.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(context.get())}})));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    ASSERT_TRUE(processUntil([&] { return window->isExposed(); }));

    click(window.get(), findItem(window->contentItem(), "vpnDataConsentAccept"));
    ASSERT_TRUE(processUntil([&] { return hasVPNDataConsent(services->defaults()); }));

    // A newcomer: connecting asks for a sign-in, and the service's code,
    // which it never mails, signs them in.
    const auto shown = [&](const char* name) {
        QQuickItem* item = namedItem(window.get(), QString::fromLatin1(name));
        return item && item->isVisible();
    };
    ASSERT_TRUE(processUntil([&] { return shown("homeConnect") && namedItem(window.get(), "homeConnect")->isEnabled(); },
                             30000))
        << logs();
    clickNamed(window.get(), "homeConnect");
    ASSERT_TRUE(processUntil([&] { return shown("signInSheet"); }, 30000)) << logs();
    typeNamed(window.get(), "signInEmail", "newcomer@example.org");
    clickNamed(window.get(), "signInRequestCode");
    ASSERT_TRUE(processUntil([&] { return shown("signInCode"); }, 30000))
        << model->activationErrorValue().toStdString() << "\n" << logs();
    typeNamed(window.get(), "signInCode", QString::fromStdString(devservice::Accounts::Settings{}.signInCode));
    clickNamed(window.get(), "signInVerify");
    // The sign-in sheet closes and the profile opens; closing it leaves the
    // home screen, from which the user connects.
    ASSERT_TRUE(processUntil([&] { return !shown("signInSheet") && shown("profileSheet"); }, 30000))
        << model->activationErrorValue().toStdString() << "\n" << logs();
    ASSERT_TRUE(model->access());
    EXPECT_FALSE(model->guest());
    clickNamed(window.get(), "sheetClose");
    ASSERT_TRUE(processUntil([&] { return !shown("profileSheet"); }));
    ASSERT_TRUE(processUntil([&] { return namedItem(window.get(), "homeConnect")->isEnabled(); }, 30000));
    clickNamed(window.get(), "homeConnect");
    ASSERT_TRUE(processUntil([&] { return model->connected(); }, 60000))
        << model->errorValue().toStdString() << "\n" << logs();

    const std::string page = fetchPageInNamespaceOf(network->pid());
    EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page << "\n" << logs();
    EXPECT_NE(page.find(std::string(devservice::NodePlan::pageGreeting)), std::string::npos) << page;
    EXPECT_NE(page.find("узел "), std::string::npos) << "the page names the node that carried it: " << page;

    // The home screen shows the feed while connected: the service's posts,
    // their photos loaded.
    ASSERT_TRUE(processUntil([&] { return shown("homeFeed"); }, 30000)) << logs();
    ASSERT_TRUE(processUntil([&] { return context->communityModel()->posts()->count() > 0; }, 30000))
        << context->communityModel()->errorValue().toStdString() << "\n" << logs();
    ASSERT_TRUE(processUntil([&] { return shown("remoteImagePhoto"); }, 30000)) << logs();

    // The disconnection is the model's own operation here.
    model->toggleConnection();
    ASSERT_TRUE(processUntil([&] { return !model->connected() && !model->busy(); }, 30000)) << logs();
    EXPECT_FALSE(model->error()) << model->errorValue().toStdString();
    // Without the tunnel the page is out of reach.
    EXPECT_EQ(fetchPageInNamespaceOf(network->pid()).find(std::string(devservice::NodePlan::pageGreeting)),
              std::string::npos);

    // The app quits, then the rest of the run goes as scripts/run ends it.
    window.reset();
    engine.reset();
    context.reset();
    mainActor.reset();
    services.reset();
    EXPECT_EQ(network->stop(), 0) << logs();
    EXPECT_EQ(service.stop(), 0) << logs();

    const auto inUse = namespacesInUse();
    for (const auto ns : runNamespaces) EXPECT_FALSE(inUse.contains(ns)) << "a namespace of the run is still in use";
    EXPECT_EQ(hostInterfaces(), interfacesBefore);
    EXPECT_TRUE(policyRouting() == routingBefore) << "a rule or table of the run is left";
    EXPECT_FALSE(fs::exists(state)) << "the daemon's state directory";
    EXPECT_FALSE(fs::exists(socket)) << "the daemon's socket";
}

}  // namespace
}  // namespace qm::test
