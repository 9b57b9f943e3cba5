// The home screen's presence report: while the screen is shown, the device
// tells the service every 30 s how it is connected ("support/connection"),
// and keeps the daily free package's status fresh while the tunnel is idle.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include "app/community/model/pim_api.hpp"
#pragma pop_macro("emit")

#include <QObject>

#include "app/connection/model_task.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/core/qt_executor.hpp"

namespace qm {

class CoreServices;

// Lives on the Qt thread; the model and the services outlive it. One loop at
// a time; its cycles never overlap. Each cycle reads the model, the consent
// and the stored access afresh:
//   1. connected false and busy false: awaits the model's daily free refresh
//      (which itself asks nothing without the consent);
//   2. without the consent value "vpn-data-v1", or without a stored access
//      (a store that fails counts as none), nothing is sent;
//   3. otherwise POST "support/connection" with {"state", "mode"} through the
//      community routine; the answer and any failure are dropped;
//   4. 30 s on the continuous clock, then the next cycle.
// Stopping (or destroying the report) ends the loop at once when it sleeps,
// else at its next wait; a request under way then runs out and its outcome
// is dropped. The loop holds the model, the services and the sender, never
// the report, so it may outlive the report by the step that ends it.
class PimPresenceReport : public QObject {
    Q_OBJECT

public:
    static constexpr double interval = 30;
    static constexpr std::string_view path = "support/connection";

    // How a report body goes out (it may throw; the loop drops the failure).
    using Sender = std::function<boost::asio::awaitable<void>(json::Json)>;

    // Sends through `api` (the community routine).
    PimPresenceReport(VPNModel& model, CoreServices& services, PimAPI api, QtExecutor executor,
                      QObject* parent = nullptr);
    PimPresenceReport(VPNModel& model, CoreServices& services, Sender send, QtExecutor executor,
                      QObject* parent = nullptr);
    ~PimPresenceReport() override;

    // Starts the loop (its first cycle at once) unless it runs.
    void start();
    void stop();
    bool running() const noexcept { return task_ && !task_.finished() && !task_.cancelled(); }
    // Cycles of the running loop that have ended; the loop sleeps from the
    // moment a cycle ends until the next one begins.
    int finishedCycles() const noexcept { return progress_ ? progress_->cycles : 0; }

    // "connected"; otherwise "connecting" while busy (starting or stopping);
    // otherwise "disconnected".
    static std::string_view stateWord(bool connected, bool busy) noexcept;
    // The report of the model's values now: {"state", "mode"}.
    static json::Json body(const VPNModel& model);

private:
    VPNModel& model_;
    CoreServices& services_;
    Sender send_;
    // Not bound to the report: a cancellation is carried out on the
    // executor, and one carried out after the report is gone must still
    // reach the loop's sleep.
    QtExecutor executor_;
    ModelTask task_;
public:
    // What the report and its loop share: `stopped`, set by stop() and looked
    // at after each wait of the loop; the loop counts its ended cycles.
    struct Progress {
        bool stopped = false;
        int cycles = 0;
    };

private:
    std::shared_ptr<Progress> progress_;
};

}  // namespace qm
