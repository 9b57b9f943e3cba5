/*
 * Runs the plan's nodes and the daemon in one network namespace and the far ends of their tunnels
 * in a second one. The constructor moves its thread into the first namespace, then starts a thread
 * that enters the second, opens the TUN devices there and passes their descriptors back through a
 * promise. The nodes take those descriptors, so tunnel traffic comes out on the far side, where a
 * small page answers it. The daemon is forked last and inherits the first namespace. Teardown goes
 * the other way: daemon, nodes, far side.
 */
#include "devservice/network/node_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/fake_quic_node.hpp"
#include "devservice/peers/network_namespace.hpp"
#include "devservice/peers/test_tun_device.hpp"
#include "platform/core/error.hpp"
#include "platform/store/atomic_file.hpp"

namespace qm::devservice {
namespace {

constexpr std::string_view errorDomain = "com.quillmere.devservice";
using Carrier = NodePlan::Carrier;

// The code is the same for every failure here, so the cause has to be in the text; callers append
// strerror themselves.
[[noreturn]] void fail(const std::string& what) { throw Error(std::string(errorDomain), 2, what); }

// Closes the descriptor it holds.
struct OwnedFd {
    // -1 stands for no descriptor; the destructor then closes nothing.
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int value) : fd(value) {}
    OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    // Swaps instead of closing: the old descriptor moves to other and is closed when that object
    // goes, which for a temporary is the end of the statement.
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    // After this the caller must close the descriptor.
    int release() { return std::exchange(fd, -1); }
};

// The far side: a thread in a namespace of its own holding the nodes' TUN
// devices and serving the node's page on the loopback.
class FarSide {
public:
    // Plain descriptors without an owner type. Entry i belongs to plan.nodes[i], an order
    // startNodes relies on.
    struct Devices {
        std::vector<std::pair<int, int>> tunnels;  // per node: TLS and QUIC device
    };

    // Returns only when the devices exist and the page listens, or throws what the thread
    // reported. The work needs its own thread because a network namespace is entered per thread,
    // and the caller has to stay in the daemon's.
    FarSide(const NodePlan& plan, std::function<void(const std::string&)> log) : plan_(plan), log_(std::move(log)) {
        stop_ = OwnedFd(::eventfd(0, EFD_CLOEXEC));
        if (stop_.fd < 0) fail(std::string("eventfd: ") + std::strerror(errno));
        std::promise<Devices> ready;
        auto devices = ready.get_future();
        thread_ = std::thread([this, ready = std::move(ready)]() mutable { run(std::move(ready)); });
        try {
            devices_ = devices.get();
        } catch (...) {
            // The thread has already left run at this point or is about to, so the join is short.
            // Without it, destroying a joinable std::thread would end the program.
            thread_.join();
            throw;
        }
    }

    // The eventfd is written once and never read, so it stays readable and servePage sees it even
    // if it was busy answering at that moment.
    ~FarSide() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_.fd, &one, sizeof one);
        thread_.join();
    }

    // The TUN descriptors, handed over once (the nodes take them).
    Devices takeDevices() { return std::exchange(devices_, {}); }

private:
    // Settles the promise exactly once, with the devices or with an error, and goes on to serve
    // the page only in the first case.
    void run(std::promise<Devices> ready) {
        OwnedFd listener;
        Devices devices;
        try {
            // Has to be first: the addresses, devices and socket made below belong to the
            // namespace the thread is in at that time.
            if (auto whyNot = test::enterNetworkNamespace(); !whyNot.empty()) fail("far side namespace: " + whyNot);
            test::addLoopbackAddress(std::string(NodePlan::pageAddress), 32);
            for (const auto& node : plan_.nodes) {
                const auto tls = test::openTunDevice("qmt" + std::to_string(node.index),
                                                     node.network(Carrier::tls) + "1", 24, 1280);
                // Holds the first descriptor while the second device is opened, so a throw there
                // closes it. Once both are in the list, the catch block below closes them.
                OwnedFd tlsFd(tls.descriptor);
                const auto quic = test::openTunDevice("qmq" + std::to_string(node.index),
                                                      node.network(Carrier::quic) + "1", 24, 1280);
                devices.tunnels.emplace_back(tlsFd.release(), quic.descriptor);
            }
            // Non-blocking, because a client can vanish between poll and accept; a blocking accept
            // would then hang and miss the stop event.
            listener = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(NodePlan::pagePort);
            inet_pton(AF_INET, std::string(NodePlan::pageAddress).c_str(), &address.sin_addr);
            if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener.fd, 16) != 0) {
                fail(std::string("the node's page cannot listen: ") + std::strerror(errno));
            }
        } catch (const std::exception& error) {
            for (auto [tls, quic] : devices.tunnels) {
                ::close(tls);
                ::close(quic);
            }
            // Whatever was thrown is turned into an Error with the same text, so the constructor's
            // caller has one type to catch.
            ready.set_exception(std::make_exception_ptr(Error(std::string(errorDomain), 2, error.what())));
            return;
        }
        // The constructor is waiting for this, so it must come before servePage, which returns
        // only on stop or a poll failure.
        ready.set_value(std::move(devices));
        servePage(listener.fd);
    }

    // One answer per connection, one connection at a time: the page is small
    // and only developers ask for it.
    void servePage(int listener) {
        for (;;) {
            pollfd waits[2] = {{stop_.fd, POLLIN, 0}, {listener, POLLIN, 0}};
            // After EINTR both revents are still zero, so the loop falls through to a new poll.
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
            // Stop is checked before the listener, so waiting connections cannot hold up the
            // shutdown.
            if (waits[0].revents != 0) return;
            if ((waits[1].revents & POLLIN) == 0) continue;
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            OwnedFd client(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
            if (client.fd < 0) continue;
            answer(client.fd, peer);
        }
    }

    void answer(int client, const sockaddr_in& peer) {
        // Reads the request up to its empty line, for at most two seconds.
        std::string request;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        char buffer[2048];
        // The size is tested before each read, so a request can reach 8191 + 2048 = 10239 bytes.
        // Passing the limit just ends the reading; the page is sent all the same, as the request's
        // content is not looked at.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
            // The time left is worked out anew each round, so a client sending byte by byte cannot
            // stretch the two seconds.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd wait{client, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return;
            const auto n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string body = page(peer);
        // size() counts bytes, as Content-Length requires; the Cyrillic text has more bytes than
        // letters.
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < response.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return instead of a SIGPIPE that would end the process.
            const auto n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        if (log_) log_("the node's page was fetched through a tunnel");
    }

    // The page names the node and carrier whose tunnel brought the request.
    std::string page(const sockaddr_in& peer) const {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::string through = "неизвестный путь";
        for (const auto& node : plan_.nodes) {
            for (const auto carrier : {Carrier::tls, Carrier::quic}) {
                // The source address alone tells the tunnels apart, so each node and carrier needs
                // a network of its own.
                if (std::string(text) == node.network(carrier) + "2") {
                    through = "узел " + node.id + (carrier == Carrier::tls ? " (TLS)" : " (QUIC)");
                }
            }
        }
        return "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Квиллмир</title></head><body>"
               "<h1>" + std::string(NodePlan::pageGreeting) + "</h1><p>Страницу принёс " + through +
               ". Без туннеля её не видно.</p></body></html>\n";
    }

    // A reference into Impl::options, which is declared before farSide and therefore outlives it.
    const NodePlan& plan_;
    std::function<void(const std::string&)> log_;
    OwnedFd stop_;
    Devices devices_;
    std::thread thread_;
};

}  // namespace

// If the constructor throws, ~NodeNetwork does not run and the members go in reverse order: QUIC
// nodes, TLS nodes, far side, options. Keep the declarations in this order.
struct NodeNetwork::Impl {
    Options options;
    std::unique_ptr<FarSide> farSide;
    std::vector<std::unique_ptr<test::FakeNode>> tlsNodes;
    std::vector<std::unique_ptr<test::FakeQuicNode>> quicNodes;
    pid_t daemon = -1;
    // Set once waitpid has reaped the daemon. From then on the system may reuse the pid, so it
    // must not be signalled.
    bool daemonCollected = false;

    void log(const std::string& line) const {
        if (options.log) options.log(line);
    }

    void startNodes() {
        // A TUN descriptor stays tied to its device, so the nodes can use it from this namespace
        // although the device is in the other.
        auto devices = farSide->takeDevices();
        for (std::size_t i = 0; i < options.plan.nodes.size(); ++i) {
            const auto& node = options.plan.nodes[i];
            test::FakeNodeOptions tls;
            tls.address = node.address;
            tls.port = node.port;
            tls.certificate = node.certificate;
            tls.tunDescriptor = devices.tunnels[i].first;
            tls.keepSessions = false;
            tls.script.afterAnswer = {test::FakeNode::frame(node.welcome(Carrier::tls))};
            tls.script.recordFrames = false;
            tls.script.siteAnswer = test::FakeNode::siteAnswer("Узел " + node.id + " сервиса разработки Квиллмира");
            tlsNodes.push_back(std::make_unique<test::FakeNode>(tls));

            test::FakeQuicNodeOptions quic;
            quic.address = node.address;
            // Read from the TLS node after it is made, so both carriers share the port it reports.
            // TCP and UDP ports are separate, so they do not clash.
            quic.port = tlsNodes.back()->port();
            quic.certificate = node.certificate;
            quic.tunDescriptor = devices.tunnels[i].second;
            quic.script.welcome = node.welcome(Carrier::quic);
            quic.script.record = false;
            quicNodes.push_back(std::make_unique<test::FakeQuicNode>(quic));
            log("node " + node.id + " on " + node.address + ":" + std::to_string(node.port) + " (TLS and QUIC)");
        }
    }

    void startDaemon() {
        if (options.daemon.empty()) return;
        // A stale state directory of a run that crashed goes first.
        std::error_code ignored;
        // Deletes the whole tree, as the destructor does again, so daemonState must name a
        // directory that holds nothing else.
        std::filesystem::remove_all(options.daemonState, ignored);
        if (const int status = atomicfile::ensureDirectory(options.daemonState, 0700, true); status != 0) {
            fail("cannot make " + options.daemonState.string() + ": " + std::strerror(-status));
        }
        // O_NOFOLLOW makes the open fail on a symbolic link instead of truncating its target.
        // O_CLOEXEC closes this descriptor at the exec, while the dup2 copies on 1 and 2 stay
        // open.
        OwnedFd logFd(::open(options.daemonLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (logFd.fd < 0) fail("cannot open " + options.daemonLog.string() + ": " + std::strerror(errno));
        // Not fatal: the daemon writes through the open descriptor whoever owns the file.
        if (::fchown(logFd.fd, options.logOwner, options.logGroup) != 0) {
            log("cannot give the daemon's log to its user: " + std::string(std::strerror(errno)));
        }
        OwnedFd nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));

        // Everything the child needs, made before the fork.
        std::vector<std::string> arguments = options.daemon;
        // The pointers lead into the strings of arguments, which must not change before the exec.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // This is the daemon's entire environment; nothing of this process's own is passed on.
        std::vector<std::string> environment = {"FERROWIN_SOCKET=" + options.daemonSocket.string(),
                                                "FERROWIN_STATE_DIR=" + options.daemonState.string(),
                                                "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();

        // Other threads are running and do not exist in the child, so a lock one of them held,
        // such as the allocator's, would stay locked there. The death signal follows the forking
        // thread, which must therefore live as long as the daemon.
        const pid_t child = ::fork();
        if (child < 0) fail(std::string("fork: ") + std::strerror(errno));
        if (child == 0) {
            // Only async-signal-safe calls from here to the exec.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, no signal will come; the changed parent
            // pid shows it.
            if (::getppid() != parent) ::_exit(1);
            // The signal mask survives an exec. With SIGTERM still blocked, as the network command
            // has it, the daemon would not receive the stop request.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(nullFd.fd, 0);
            ::dup2(logFd.fd, 1);
            ::dup2(logFd.fd, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // A failed exec is not seen here: the child exits with 127 and daemonEnded reports it
        // later.
        daemon = child;
        log("daemon " + options.daemon[0] + " started (pid " + std::to_string(child) + "), log " +
            options.daemonLog.string());
    }

    void stopDaemon() {
        // kill with 0 or -1 would reach a process group or nearly every process, so this guard
        // matters beyond saving work.
        if (daemon <= 0 || daemonCollected) return;
        ::kill(daemon, SIGTERM);
        // The daemon's own stop guard is 15 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // Gives 0 while the daemon still runs and its pid once it has ended and been reaped.
            if (::waitpid(daemon, nullptr, WNOHANG) == daemon) {
                daemonCollected = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        log("the daemon did not stop in 20 s; killing it");
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, nullptr, 0);
        daemonCollected = true;
    }
};

// The calling thread itself changes namespace and is not moved back. Node addresses come before
// the nodes that use them, and the nodes before the daemon that connects to them.
NodeNetwork::NodeNetwork(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (auto whyNot = test::enterNetworkNamespace(); !whyNot.empty()) fail("the daemon's namespace: " + whyNot);
    try {
        for (const auto& node : impl_->options.plan.nodes) test::addLoopbackAddress(node.address, 32);
    } catch (const Error& error) {
        fail("the nodes' addresses: " + error.text());
    }
    impl_->farSide = std::make_unique<FarSide>(impl_->options.plan, impl_->options.log);
    impl_->startNodes();
    impl_->startDaemon();
}

// The daemon stops while its nodes still answer, and its state directory goes only when it can no
// longer write there.
NodeNetwork::~NodeNetwork() {
    impl_->stopDaemon();
    impl_->quicNodes.clear();
    impl_->tlsNodes.clear();
    impl_->farSide.reset();
    std::error_code ignored;
    if (!impl_->options.daemon.empty()) {
        std::filesystem::remove_all(impl_->options.daemonState, ignored);
        std::filesystem::remove(impl_->options.daemonSocket, ignored);
    }
}

pid_t NodeNetwork::daemonPid() const noexcept { return impl_->daemon; }

// Never blocks, so it can be polled. Without a daemon it stays false; once the daemon is reaped it
// stays true, and stopDaemon then has nothing to do.
bool NodeNetwork::daemonEnded() {
    if (impl_->daemon <= 0 || impl_->daemonCollected) return impl_->daemonCollected;
    if (::waitpid(impl_->daemon, nullptr, WNOHANG) == impl_->daemon) impl_->daemonCollected = true;
    return impl_->daemonCollected;
}

}  // namespace qm::devservice
