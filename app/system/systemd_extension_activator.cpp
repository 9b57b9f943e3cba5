/*
 * Brings the tunnel service up in one coroutine per request: submit() spawns activate(), which
 * asks the socket through daemonAnswers(), looks the unit up, starts it and asks again. A silent
 * socket is an ordinary false that moves the steps on, while other errors from the socket travel
 * as exceptions to the outer catch and become the failure text. The coroutine works on this
 * object's members after submit() returns, so the activator has to outlive it.
 */
#include "app/system/systemd_extension_activator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/runtime/timer_service.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"

namespace qm {

using tunnelhost::HostErrorCode;

SystemdExtensionActivator::SystemdExtensionActivator(boost::asio::any_io_executor mainExecutor, TimerService& timers,
                                                     std::shared_ptr<TunnelManagerClient> tunnels,
                                                     std::shared_ptr<SystemdUnits> units)
    : mainExecutor_(std::move(mainExecutor)), timers_(timers), tunnels_(std::move(tunnels)), units_(std::move(units)) {}

void SystemdExtensionActivator::submit(const std::string&, Callbacks callbacks) {
    // The request is not tied to its caller's task: like the system's, it
    // runs to its end once submitted.
    boost::asio::co_spawn(mainExecutor_, activate(std::move(callbacks)), boost::asio::detached);
}

boost::asio::awaitable<bool> SystemdExtensionActivator::daemonAnswers() {
    try {
        co_await tunnels_->connect();
        co_return true;
    } catch (const Error& error) {
        if (tunnelhost::isHostError(error, HostErrorCode::versionMismatch)) throw;
        if (tunnelhost::isHostError(error, HostErrorCode::unreachable) ||
            tunnelhost::isHostError(error, HostErrorCode::connectionLost)) {
            co_return false;
        }
        throw;
    }
}

boost::asio::awaitable<void> SystemdExtensionActivator::activate(Callbacks callbacks) {
    // Refers to the coroutine's own parameter, which lives in its frame, so the reference holds
    // across every co_await.
    auto fail = [&callbacks](std::string text) {
        if (callbacks.failed) callbacks.failed(std::move(text));
    };
    try {
        if (co_await daemonAnswers()) {
            if (callbacks.finished) callbacks.finished(Result::completed);
            co_return;
        }
        std::string state;
        try {
            state = co_await units_->loadState(std::string(unitName));
        } catch (const Error&) {
            // No service manager to ask: nothing can start the service.
            fail(std::string(notInstalledText));
            co_return;
        }
        if (state != "loaded") {
            fail(std::string(notInstalledText));
            co_return;
        }
        // Reported before the start is requested, because the user may be asked for authorisation
        // while startUnit() is awaited.
        if (callbacks.needsUserApproval) callbacks.needsUserApproval();
        try {
            co_await units_->startUnit(std::string(unitName));
        } catch (const Error& error) {
            fail(std::string(startRefusedText) + error.text());
            co_return;
        }
        // Twenty attempts half a second apart: the last comes after about 9.5 seconds of sleep,
        // and one more pause follows before the silence is reported. Time spent in connect() adds
        // to this.
        for (int attempt = 0; attempt < retries; ++attempt) {
            if (co_await daemonAnswers()) {
                if (callbacks.finished) callbacks.finished(Result::completed);
                co_return;
            }
            co_await sleepFor(timers_, retryInterval);
        }
        fail(std::string(silentText));
    } catch (const Error& error) {
        if (tunnelhost::isHostError(error, HostErrorCode::versionMismatch)) {
            fail(std::string(otherVersionText));
        } else {
            fail(error.text());
        }
    }
}

}  // namespace qm
