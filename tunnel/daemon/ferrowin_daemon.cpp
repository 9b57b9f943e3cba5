/*
 * Joins the tunnel host to the socket server that fronts it. Starting goes through the server;
 * shutdown stops the server first, then the host on the host's own queue.
 */
#include "tunnel/daemon/ferrowin_daemon.hpp"

#include "platform/runtime/runtime.hpp"

namespace qm {

FerrowinDaemon::FerrowinDaemon(Runtime& runtime, Settings settings)
    : host_(TunnelHost::create(SerialQueue(runtime, "ferrowin.host"),
                               TunnelConfigurationStore(settings.stateDirectory), std::move(settings.factory),
                               std::move(settings.leftovers), settings.logger, std::move(settings.network))),
      server_(std::make_unique<FerrowinServer>(runtime.executor(), runtime.timers(), host_, settings.socketPath,
                                               settings.logger, settings.limits)) {}

FerrowinDaemon::~FerrowinDaemon() = default;

void FerrowinDaemon::start() { server_->start(); }

void FerrowinDaemon::shutdown(std::function<void()> done) {
    // The callbacks keep their own reference to the host, so they do not need the daemon object
    // once stop is under way.
    auto host = host_;
    server_->stop([host, done = std::move(done)]() mutable {
        host->queue().post([host, done = std::move(done)]() mutable { host->shutdown(std::move(done)); });
    });
}

}  // namespace qm
