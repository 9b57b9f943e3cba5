#include "tunnel/daemon/ferrowin_program.hpp"

#include <csignal>
#include <cstdlib>
#include <future>

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include "platform/core/process_identity.hpp"
#include "platform/log/logger.hpp"
#include "platform/netconfig/linux_tunnel_network.hpp"
#include "platform/system/sleep_monitor.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "tunnel/daemon/ferrowin_daemon.hpp"
#include "tunnel/daemon/network_tunnel_leftovers.hpp"
#include "tunnel/provider/node_probe_starter.hpp"
#include "tunnel/provider/packet_tunnel_provider.hpp"
#include "tunnel/provider/tunnel_transport_link.hpp"

namespace qm {

int FerrowinProgram::run() {
    std::signal(SIGPIPE, SIG_IGN);
    // The packet loop sends batches of up to 256 KiB. Fixed thresholds keep
    // them on the heap and keep freed memory for the next batch; the default
    // moving thresholds return it to the system and fault it back in on
    // every batch.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    // The program's services, built once here and passed down; the daemon
    // goes before them.
    CoreServices::Options options;
    options.identity = ProcessIdentity::standard(ProcessRole::tunnel);
    options.logSink = std::make_shared<StderrLogSink>();
    CoreServices services(std::move(options));
    const Logger logger = services.logger("com.quillmere.ferrowin", "daemon");

    FerrowinDaemon::Settings settings;
    settings.stateDirectory = services.identity().places.supportDirectory;
    settings.socketPath = services.identity().places.daemonSocket;
    // One packet tunnel provider per start, on the program's services.
    PacketTunnelProvider::Environment provider;
    provider.runtime = &services.runtime();
    provider.logger = services.logger(std::string(PacketTunnelProvider::logSubsystem),
                                      std::string(PacketTunnelProvider::logCategory));
    provider.defaultsFile = services.defaults().file();
    provider.keychainDirectory = services.identity().places.keychainDirectory;
    provider.sharedStore = services.sharedStore();
    provider.tunnelRuntime = services.tunnelRuntime();
    provider.report = services.report();
    provider.diagnostics = services.diagnostics();
    provider.privileged = ::geteuid() == 0;
    provider.makeTransport = TunnelTransportLink::factory(services.runtime(), {}, services.trust());
    provider.startProbe = tlsNodeProbes(services.runtime(), {}, services.trust());
    settings.factory = PacketTunnelProvider::factory(std::move(provider));
    // Each session's TUN device, its policy routing and its link DNS; the
    // same layer removes a crashed run's leftovers.
    auto network = std::make_shared<LinuxTunnelNetwork>(services.runtime(), linkDns);
    // FERROWIN_TUN_OFFLOADS=off|tcp|on: the kernel offloads the device asks
    // for (on: all the kernel accepts), for comparing and for a kernel whose
    // offloads misbehave.
    auto offloads = TunOffloadMode::all;
    if (const char* text = std::getenv("FERROWIN_TUN_OFFLOADS")) {
        if (const auto mode = parseTunOffloadMode(text)) {
            offloads = *mode;
        } else {
            logger.notice(std::string("FERROWIN_TUN_OFFLOADS is not off, tcp or on: ") + text);
        }
    }
    network->setOffloads(offloads, logger);
    settings.network = network;
    settings.leftovers = std::make_shared<NetworkTunnelLeftovers>(network, logger);
    settings.logger = logger;
    FerrowinDaemon daemon(services.runtime(), std::move(settings));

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
    } catch (const Error& error) {
        logger.error(std::string("Cannot start: ") + error.text());
        return 1;
    }
    // Sleep and wake reach the running tunnel through the host's queue; with
    // no system bus (a container) the daemon simply hears none.
    const auto host = daemon.host();
    std::shared_ptr<SleepMonitor> sleepMonitor;
    if (followSleep) {
        sleepMonitor = LogindSleepMonitor::open(SerialQueue(services.runtime(), "com.quillmere.ferrowin.sleep"));
        if (!sleepMonitor) logger.notice("No system bus: sleep and wake are not followed");
    }
    if (sleepMonitor) {
        sleepMonitor->start({[host](std::function<void()> ready) {
                                 host->queue().post([host, ready = std::move(ready)]() mutable {
                                     host->systemWillSleep(std::move(ready));
                                 });
                             },
                             [host] { host->queue().post([host] { host->systemDidWake(); }); }});
    }

    done.wait();
    if (sleepMonitor) sleepMonitor->stop();
    logger.notice("Stopped");
    return 0;
}

}  // namespace qm
