// ferrowin-in-namespace: the tunnel daemon with the real provider, as a
// program of its own for end-to-end tests that run it inside a network
// namespace they made. It differs from `ferrowin` in one place: the link DNS
// is a recording stand-in, because the machine's resolver outside the
// namespace must never hear of the namespace's devices. State directory and
// socket come from FERROWIN_STATE_DIR and FERROWIN_SOCKET as for `ferrowin`;
// SIGTERM stops it in order.

#include <csignal>
#include <future>

#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include "platform/core/process_identity.hpp"
#include "platform/log/logger.hpp"
#include "platform/netconfig/linux_tunnel_network.hpp"
#include "platform/netconfig/recording_link_dns.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "tunnel/daemon/ferrowin_daemon.hpp"
#include "tunnel/daemon/network_tunnel_leftovers.hpp"
#include "tunnel/provider/node_probe_starter.hpp"
#include "tunnel/provider/packet_tunnel_provider.hpp"
#include "tunnel/provider/tunnel_transport_link.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    qm::CoreServices::Options options;
    options.identity = qm::ProcessIdentity::standard(qm::ProcessRole::tunnel);
    options.logSink = std::make_shared<qm::StderrLogSink>();
    qm::CoreServices services(std::move(options));
    const qm::Logger logger = services.logger("com.quillmere.ferrowin", "daemon");

    qm::FerrowinDaemon::Settings settings;
    settings.stateDirectory = services.identity().places.supportDirectory;
    settings.socketPath = services.identity().places.daemonSocket;
    qm::PacketTunnelProvider::Environment provider;
    provider.runtime = &services.runtime();
    provider.logger = services.logger(std::string(qm::PacketTunnelProvider::logSubsystem),
                                      std::string(qm::PacketTunnelProvider::logCategory));
    provider.defaultsFile = services.defaults().file();
    provider.keychainDirectory = services.identity().places.keychainDirectory;
    provider.diagnostics = services.diagnostics();
    provider.privileged = ::geteuid() == 0;
    provider.makeTransport = qm::TunnelTransportLink::factory(services.runtime());
    provider.startProbe = qm::tlsNodeProbes(services.runtime());
    settings.factory = qm::PacketTunnelProvider::factory(std::move(provider));
    auto network =
        std::make_shared<qm::LinuxTunnelNetwork>(services.runtime(), std::make_shared<qm::RecordingLinkDns>());
    settings.network = network;
    settings.leftovers = std::make_shared<qm::NetworkTunnelLeftovers>(network, logger);
    settings.logger = logger;
    qm::FerrowinDaemon daemon(services.runtime(), std::move(settings));

    std::promise<void> finished;
    auto done = finished.get_future();
    boost::asio::signal_set signals(services.runtime().io(), SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) return;
        daemon.shutdown([&finished] { finished.set_value(); });
    });
    try {
        daemon.start();
    } catch (const qm::Error& error) {
        logger.error(std::string("Cannot start: ") + error.text());
        return 1;
    }
    done.wait();
    return 0;
}
