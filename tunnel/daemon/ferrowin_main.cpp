// ferrowin: the tunnel daemon. It hosts one tunnel at a time for the users of
// this machine and serves the app over a Unix socket; it runs as root under
// systemd (packaging/ferrowin.service).

#include <csignal>
#include <future>

#include <boost/asio/signal_set.hpp>

#include "platform/core/process_identity.hpp"
#include "platform/log/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "tunnel/daemon/ferrowin_daemon.hpp"
#include "tunnel/daemon/unavailable_tunnel_provider.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    auto identity = qm::ProcessIdentity::standard(qm::ProcessRole::tunnel);
    qm::ProcessIdentity::set(identity);

    auto sink = std::make_shared<qm::StderrLogSink>();
    qm::Logger logger(sink, "com.quillmere.ferrowin", "daemon");
    qm::Runtime runtime(2);

    qm::FerrowinDaemon::Settings settings;
    settings.stateDirectory = identity.places.supportDirectory;
    settings.socketPath = identity.places.daemonSocket;
    settings.factory = qm::UnavailableTunnelProvider::factory();
    settings.logger = logger;
    qm::FerrowinDaemon daemon(runtime, std::move(settings));

    std::promise<void> finished;
    auto done = finished.get_future();
    boost::asio::signal_set signals(runtime.io(), SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& error, int signal) {
        if (error) return;
        logger.notice("Stopping on signal " + std::to_string(signal));
        daemon.shutdown([&finished] { finished.set_value(); });
    });

    try {
        daemon.start();
    } catch (const qm::Error& error) {
        logger.error(std::string("Cannot start: ") + error.text());
        return 1;
    }
    done.wait();
    logger.notice("Stopped");
    return 0;
}
