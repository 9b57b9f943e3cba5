// ferrowin: the tunnel daemon. It hosts one tunnel at a time for the users of
// this machine and serves the app over a Unix socket; it runs as root under
// systemd (packaging/ferrowin.service).

#include <csignal>
#include <future>

#include <boost/asio/signal_set.hpp>

#include "platform/core/process_identity.hpp"
#include "platform/log/logger.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "tunnel/daemon/ferrowin_daemon.hpp"
#include "tunnel/daemon/unavailable_tunnel_provider.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // The program's services, built once here and passed down; the daemon
    // goes before them.
    qm::CoreServices::Options options;
    options.identity = qm::ProcessIdentity::standard(qm::ProcessRole::tunnel);
    qm::CoreServices services(std::move(options));
    qm::Logger logger(std::make_shared<qm::StderrLogSink>(), "com.quillmere.ferrowin", "daemon");

    qm::FerrowinDaemon::Settings settings;
    settings.stateDirectory = services.identity().places.supportDirectory;
    settings.socketPath = services.identity().places.daemonSocket;
    // The packet tunnel provider takes this place once it is built.
    settings.factory = qm::UnavailableTunnelProvider::factory();
    // The clean-up of a crashed run's routes, rules and DNS settings takes
    // the place of NoTunnelLeftovers with the tunnel's network layer.
    settings.leftovers = std::make_shared<qm::NoTunnelLeftovers>();
    settings.logger = logger;
    qm::FerrowinDaemon daemon(services.runtime(), std::move(settings));

    std::promise<void> finished;
    auto done = finished.get_future();
    boost::asio::signal_set signals(services.runtime().io(), SIGTERM, SIGINT);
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
