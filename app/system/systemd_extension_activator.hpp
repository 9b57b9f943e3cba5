#pragma once

// The Linux activation of the tunnel: the ferrowin service is ready when its
// socket answers in our protocol version; an installed service that does not
// run is started through the service manager.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/system/extension_activator.hpp"
#include "app/system/systemd_units.hpp"

namespace qm {

class TimerService;
class TunnelManagerClient;

// A request runs as a task on the main executor:
// 1. the daemon's socket answers and speaks our protocol version: completed;
//    it answers in another version: failed;
// 2. otherwise the unit "ferrowin.service" is looked up: not installed (or
//    masked): failed, saying so;
// 3. installed: needsUserApproval (the service manager may ask for the
//    administrator's authorisation now), the unit is started, and the socket
//    is asked again every half second for at most ten seconds: completed
//    once it answers, failed when the start is refused or it stays silent.
// Never answers willCompleteAfterReboot: nothing here needs a restart.
class SystemdExtensionActivator final : public ExtensionActivator {
public:
    static constexpr std::string_view unitName = "ferrowin.service";
    static constexpr double retryInterval = 0.5;
    static constexpr int retries = 20;

    static constexpr std::string_view notInstalledText =
        "служба ferrowin не установлена. Установи Квиллмир вместе со службой и повтори подключение.";
    static constexpr std::string_view otherVersionText =
        "служба ferrowin другой версии. Обнови Квиллмир и службу вместе.";
    static constexpr std::string_view startRefusedText = "система не запустила службу ferrowin: ";
    static constexpr std::string_view silentText = "служба ferrowin запущена, но не отвечает.";

    SystemdExtensionActivator(boost::asio::any_io_executor mainExecutor, TimerService& timers,
                              std::shared_ptr<TunnelManagerClient> tunnels, std::shared_ptr<SystemdUnits> units);

    void submit(const std::string& identifier, Callbacks callbacks) override;

private:
    // Whether the socket answers in our version (false: nothing answers);
    // throws the version mismatch.
    boost::asio::awaitable<bool> daemonAnswers();
    boost::asio::awaitable<void> activate(Callbacks callbacks);

    boost::asio::any_io_executor mainExecutor_;
    TimerService& timers_;
    std::shared_ptr<TunnelManagerClient> tunnels_;
    std::shared_ptr<SystemdUnits> units_;
};

}  // namespace qm
