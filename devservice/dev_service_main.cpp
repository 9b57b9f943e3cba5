// quillmere-dev-service: the development service (see dev_service.hpp and
// network/node_network.hpp). Not installed; scripts/run starts it.
//
//   quillmere-dev-service serve <run folder> [--sign-in-code <six digits>]
//       The control plane, community and support on loopback, as the user.
//       Writes the run folder; ready when <run folder>/service.json exists.
//   quillmere-dev-service network <run folder> --state-dir <dir> [--watch <pid>]... -- <daemon> [<argument>...]
//       As root: the nodes of the run folder's plan and the daemon, in
//       network namespaces of their own. The daemon must leave the machine's
//       resolver alone (ferrowin-in-namespace). Ends on SIGTERM, SIGINT or
//       SIGHUP, when a watched process is gone, or when the daemon ends.
//
// Both end cleanly on SIGTERM and SIGINT; `serve` also when its parent goes.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devservice/dev_service.hpp"
#include "devservice/network/node_network.hpp"
#include "platform/core/error.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/store/atomic_file.hpp"

namespace {

using qm::devservice::DevService;
using qm::devservice::NodeNetwork;
using qm::devservice::NodePlan;

constexpr const char* usage =
    "usage: quillmere-dev-service serve <run folder> [--sign-in-code <six digits>]\n"
    "       quillmere-dev-service network <run folder> --state-dir <dir> [--watch <pid>]... -- <daemon> [<argument>...]\n";

// Log lines on standard error, one at a time, with the UTC time.
void logLine(const std::string& line) {
    static std::mutex mutex;
    const std::string stamp = qm::iso8601::formatWholeSeconds(qm::Clock::system()->now());
    std::lock_guard lock(mutex);
    std::cerr << stamp << " " << line << std::endl;
}

// Blocks the stop signals in the calling thread and every thread it starts,
// so that the main thread takes them with sigtimedwait.
sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// Waits for a stop signal, checking `keepGoing` every 200 ms; the signal, or
// 0 when `keepGoing` said no.
int waitForStop(const sigset_t& signals, const std::function<bool()>& keepGoing) {
    for (;;) {
        timespec wait{0, 200'000'000};
        const int signal = sigtimedwait(&signals, nullptr, &wait);
        if (signal > 0) return signal;
        if (!keepGoing()) return 0;
    }
}

bool isSixDigits(const std::string& code) {
    return code.size() == 6 && code.find_first_not_of("0123456789") == std::string::npos;
}

int serve(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        std::cerr << usage;
        return 2;
    }
    DevService::Options options;
    options.runFolder = std::filesystem::absolute(arguments[0]);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--sign-in-code" && i + 1 < arguments.size() && isSixDigits(arguments[i + 1])) {
            options.accounts.signInCode = arguments[++i];
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    // The service ends with whoever started it (scripts/run, a test).
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 1;
    const sigset_t signals = blockStopSignals();

    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) options.buildResources = executable.parent_path().parent_path() / "share" / "quillmere";
    options.log = logLine;
    try {
        DevService service(options);
        const auto& signIn = service.signIn();
        std::cout << "Control plane: " << service.pinnedEntryPoint() << " (pinned) and "
                  << service.directoryEntryPoint() << " (from the signed directory)\n"
                  << "Sign in with any e-mail address and the code " << signIn.signInCode << "; review sign-in: "
                  << signIn.reviewUsername << " / " << signIn.reviewPassword << "\n"
                  << "Run folder: " << options.runFolder.string() << std::endl;
        const int signal = waitForStop(signals, [] { return true; });
        logLine("stopping on signal " + std::to_string(signal));
    } catch (const qm::Error& error) {
        std::cerr << "quillmere-dev-service: " << error.text() << std::endl;
        return 1;
    }
    return 0;
}

int network(const std::vector<std::string>& arguments) {
    if (::geteuid() != 0) {
        std::cerr << "quillmere-dev-service network: must run as root (it makes network namespaces)" << std::endl;
        return 2;
    }
    std::optional<std::filesystem::path> runFolder, stateDirectory;
    std::vector<pid_t> watched;
    std::vector<std::string> daemon;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--") {
            daemon.assign(arguments.begin() + static_cast<long>(i) + 1, arguments.end());
            break;
        }
        if (argument == "--state-dir" && i + 1 < arguments.size()) {
            stateDirectory = std::filesystem::absolute(arguments[++i]);
        } else if (argument == "--watch" && i + 1 < arguments.size()) {
            const std::string& value = arguments[++i];
            char* end = nullptr;
            const long pid = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || pid <= 0) {
                std::cerr << usage;
                return 2;
            }
            watched.push_back(static_cast<pid_t>(pid));
        } else if (!runFolder && !argument.starts_with("-")) {
            runFolder = std::filesystem::absolute(argument);
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    if (!runFolder || !stateDirectory || daemon.empty() || !daemon[0].starts_with("/")) {
        std::cerr << usage << "(the daemon is given by its absolute path)\n";
        return 2;
    }

    struct stat folder {};
    if (::stat(runFolder->c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        std::cerr << "quillmere-dev-service network: no run folder at " << runFolder->string() << std::endl;
        return 1;
    }
    const sigset_t signals = blockStopSignals();
    bool daemonGone = false;
    try {
        qm::Bytes text;
        if (const int status = qm::atomicfile::readFile(DevService::nodePlanFile(*runFolder), text, 1 << 20); status != 0) {
            throw qm::Error("com.quillmere.devservice", -status,
                            "cannot read " + DevService::nodePlanFile(*runFolder).string() + ": " + std::strerror(-status));
        }
        NodeNetwork::Options options;
        options.plan = NodePlan::fromJson(qm::toString(text));
        options.daemon = daemon;
        options.daemonSocket = DevService::daemonSocket(*runFolder);
        options.daemonState = *stateDirectory;
        options.daemonLog = *runFolder / "logs" / "ferrowin.log";
        options.logOwner = folder.st_uid;
        options.logGroup = folder.st_gid;
        options.log = logLine;
        NodeNetwork nodes(std::move(options));
        logLine("the nodes and the daemon run in namespaces of their own");
        const int signal = waitForStop(signals, [&] {
            for (pid_t pid : watched) {
                if (::kill(pid, 0) != 0 && errno == ESRCH) {
                    logLine("process " + std::to_string(pid) + " is gone; stopping");
                    return false;
                }
            }
            if (nodes.daemonEnded()) {
                logLine("the daemon ended by itself (see its log); stopping");
                daemonGone = true;
                return false;
            }
            return true;
        });
        if (signal > 0) logLine("stopping on signal " + std::to_string(signal));
    } catch (const qm::Error& error) {
        std::cerr << "quillmere-dev-service network: " << error.text() << std::endl;
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "quillmere-dev-service network: " << error.what() << std::endl;
        return 1;
    }
    logLine("stopped; the namespaces are gone with their devices");
    return daemonGone ? 1 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        std::cerr << usage;
        return 2;
    }
    const std::string command = arguments.front();
    arguments.erase(arguments.begin());
    if (command == "serve") return serve(arguments);
    if (command == "network") return network(arguments);
    std::cerr << usage;
    return 2;
}
