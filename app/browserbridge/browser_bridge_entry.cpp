/*
 * Runs the process as a native-messaging host: one exchange on standard input and output, then
 * exit. runBrowserBridgeHost hands answerRequest to the exchange as its callback; that builds the
 * services, starts the bridge's coroutine on their executor and blocks until the reply is there.
 * The two small helpers work on argument lists.
 */
#include "app/browserbridge/browser_bridge_entry.hpp"

#include <unistd.h>

#include <csignal>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>

#include "app/browserbridge/browser_service_bridge_context.hpp"
#include "app/browserbridge/browser_tunnel_status.hpp"
#include "app/browserbridge/native_messaging_host.hpp"
#include "platform/net/system_site_resolver.hpp"
#include "platform/tunnelhost/tunnel_host_protocol.hpp"
#include "platform/store/secret_service_keyring.hpp"
#include "shared/connectionstate/core_services.hpp"

namespace qm {

bool stringArrayContains(std::string_view text, const std::vector<std::string>& array) {
    for (const auto& element : array) {
        if (element == text) return true;
    }
    return false;
}

std::vector<std::string> argumentList(int argc, char* argv[]) {
    std::vector<std::string> arguments;
    // A null entry becomes an empty string, since a std::string cannot be made from a null
    // pointer; positions therefore stay the same as in argv.
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
    return arguments;
}

namespace {

// The services are made only once a well-formed request has arrived, and are
// never taken down: the process leaves with _exit.
json::Json answerRequest(json::Json request) {
    CoreServices::Options options;
    options.identity = ProcessIdentity::standard(ProcessRole::app);
    options.keyring = std::make_shared<SecretServiceKeyring>();
    auto* services = new CoreServices(std::move(options));

    BrowserServiceBridge::Context::Services bridgeServices;
    bridgeServices.executor = services->runtime().executor();
    // The bridge gets a bare pointer into the services, so they must outlive it; neither is ever
    // deleted here.
    bridgeServices.timers = &services->runtime().timers();
    bridgeServices.clock = services->sharedClock();
    bridgeServices.daemonSocket = tunnelhost::socketPath();
    bridgeServices.resolver = std::make_shared<SystemSiteResolver>();
    bridgeServices.resourceDirectory = services->identity().resourceDirectory;
    bridgeServices.requests = services->requests();
    bridgeServices.sharedStore = services->sharedStore();
    bridgeServices.inBrowserHandler = BrowserTunnelStatus::isBrowserHandler(services->identity());
    auto* bridge = new BrowserServiceBridge::Context(std::move(bridgeServices));

    // A promise cannot be copied, so it is shared: the completion handler keeps it alive until the
    // result is set.
    auto reply = std::make_shared<std::promise<json::Json>>();
    auto future = reply->get_future();
    boost::asio::co_spawn(services->runtime().executor(), BrowserServiceBridge::handle(*bridge, std::move(request)),
                          [reply](std::exception_ptr error, json::Json value) {
                              // An exception is passed through the promise too; if neither branch
                              // set a result, the wait below would not end normally.
                              if (error) {
                                  reply->set_exception(error);
                              } else {
                                  reply->set_value(std::move(value));
                              }
                          });
    // Blocks the calling thread and rethrows a passed exception. It must not be called on a thread
    // the executor needs for running the coroutine, or the two would wait for each other.
    return future.get();
}

}  // namespace

void runBrowserBridgeHost() {
    // A browser that closed our output must not end us with a signal.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        NativeMessagingHost::exchange(STDIN_FILENO, STDOUT_FILENO, answerRequest);
    } catch (const std::exception&) {
        // The host has no one to tell; the exchange ends without output.
    }
    // Leaves at once, without exit handlers or flushing of stdio buffers, so output has to be
    // written out by this point.
    _exit(0);
}

}  // namespace qm
