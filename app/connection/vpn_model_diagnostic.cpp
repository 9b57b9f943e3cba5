// The connection check for support: one journaled connection attempt whose
// report goes to support, after which the support chat opens.
#include <boost/asio/co_spawn.hpp>

#include "app/connection/connection_texts.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/support/support_navigation.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/connectionstate/support_report.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;
namespace Texts = ConnectionTexts;

namespace {

// How long a running attempt may take to stop, and how often it is looked at.
constexpr double stopLimit = 12;
constexpr double stopPoll = 0.25;
// How long the fresh attempt may take, and how often its progress is read.
constexpr double attemptLimit = 90;
constexpr double attemptPoll = 1;
// How long a connection runs before the report is closed.
constexpr double settleTime = 5;


// A pause of the check. A pause that ends early or fails counts as finished:
// the loops test their conditions afterwards all the same.
asio::awaitable<void> pause(TimerService& timers, double seconds) {
    try {
        co_await sleepContinuously(timers, seconds);
    } catch (const Error&) {
        // Ended early; the caller's loop decides what happens next.
    }
}

}  // namespace

void VPNModel::runConnectionDiagnostic() {
    if (connectionDiagnosticRunning_) return;
    if (!access_) {
        publish(needsActivation_, true, &VPNModel::needsActivationChanged);
        return;
    }
    publish(accessRequired_, false, &VPNModel::accessRequiredChanged);
    // The task is kept nowhere and never cancelled; the executor is bound to
    // the model, so it never resumes after the model is gone.
    asio::co_spawn(executor_, connectionDiagnosticTask(*access_), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
}

QString VPNModel::diagnosticProgressLine() const {
    return connectionProgress_.value_or(status_) + QLatin1Char(' ') + error_.value_or(QString());
}

asio::awaitable<void> VPNModel::connectionDiagnosticTask(DeviceAccess copy) {
    // Two taps in a row start two tasks before either has raised the flag;
    // the later one must neither refuse nor end the check that runs.
    if (connectionDiagnosticRunning_) co_return;
    const Clock& clock = services_.clock();
    TimerService& timers = services_.runtime().timers();

    const auto failed = [this](const Error& error) {
        setError(QString::fromStdString(error.text()));
        publish(connectionDiagnosticRunning_, false, &VPNModel::connectionDiagnosticRunningChanged);
    };

    try {
        services_.report()->begin(copy.token, std::string(rawValue(startMode_)));
    } catch (const Error& error) {
        failed(error);
        co_return;
    }
    publish(connectionDiagnosticRunning_, true, &VPNModel::connectionDiagnosticRunningChanged);

    if (busy_ || changingConnection_) disconnect("diagnostic_cancel");
    const Date stopDeadline = clock.now() + stopLimit;
    while ((busy_ || changingConnection_) && clock.now() < stopDeadline) co_await pause(timers, stopPoll);
    if (busy_ || changingConnection_) {
        services_.report()->finish("previous_connection_stop_timeout");
        failed(OstaError::message(std::string(Texts::diagnosticPreviousNotStopped)));
        co_return;
    }

    const int rejections = accessRejections_;
    connect("diagnostic_connect");
    const Date attemptDeadline = clock.now() + attemptLimit;
    QString recorded;
    while (clock.now() < attemptDeadline && !connected_ && accessRejections_ == rejections) {
        const QString line = diagnosticProgressLine();
        if (line != recorded) {
            recorded = line;
            services_.report()->record("app", "", "", line.toStdString());
        }
        co_await pause(timers, attemptPoll);
    }
    if (connected_) co_await pause(timers, settleTime);

    const bool refused = accessRejections_ != rejections;
    const char* result = refused ? "access_required" : connected_ ? "connected" : "connection_failed";
    services_.report()->finish(result);
    const bool delivered = co_await services_.report()->submitPending(connections_.requests, copy.token);
    publish(connectionDiagnosticRunning_, false, &VPNModel::connectionDiagnosticRunningChanged);

    // After a refusal the rejection handling has already said what to do.
    if (accessRejections_ != rejections) co_return;
    setError(delivered ? std::nullopt : std::optional<QString>(text(Texts::diagnosticReportKept)));
    if (connections_.support) connections_.support->setPresented(true);
}

}  // namespace qm
