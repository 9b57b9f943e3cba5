/*
 * Drives the connection panel by folding the model's state and a live snapshot into one View,
 * which is compared as a whole and published only when it differs. Two sources feed refresh(): the
 * model's notify signals and a coroutine that asks for a snapshot about once a second while the
 * panel is shown. A second task measures the servers when their page comes on screen. setApp()
 * tears this down and rebuilds it, changing model, executor, timers and clock together. Actions go
 * to the model, or to handOff() when consent is needed and absent.
 */
#include "app/home/pim_connection_panel.hpp"

#include <cmath>
#include <cstdint>

#include <QMetaMethod>
#include <QMetaProperty>

#include "app/connection/connection_texts.hpp"
#include "app/home/connection_panel_texts.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/app_shell.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/runtime/clock.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;
namespace Texts = ConnectionPanelTexts;
using Mode = VPNModel::ConnectionMode;

namespace {

// One entry of the mode picker. The integer value of mode goes out in compute() and comes back
// through chooseMode(int); symbol has to be Latin-1, as it is read with fromLatin1.
struct ModeRow {
    Mode mode;
    std::string_view title;
    const char* symbol;
};

// Every mode, always, in this order.
constexpr ModeRow modeList[] = {
    {Mode::services, Texts::modeServices, "shield"},
    {Mode::full, Texts::modeFull, "globe"},
    {Mode::reserve, Texts::modeReserve, "lifepreserver"},
    {Mode::smart, Texts::modeSmart, "sparkles"},
};

// `seconds` cut to a whole number toward zero, or none when it is not finite
// or lies outside what 64 bits hold.
std::optional<std::int64_t> wholeSecondsTowardZero(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    const double whole = std::trunc(seconds);
    // 2^63 is exact as a double; every double below it converts safely.
    constexpr double limit = 9223372036854775808.0;
    // The bounds differ because a signed 64-bit integer holds -2^63 but ends one short of 2^63.
    if (whole >= limit || whole < -limit) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

// Failures other than a cancellation are faults of the panel or the model;
// they are reported where the runtime reports a handler's failure.
void rethrowUnlessCancelled(const std::exception_ptr& failure) {
    if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
}

}  // namespace

PimConnectionPanel::PimConnectionPanel(QObject* parent) : QObject(parent) { view_ = compute(); }

PimConnectionPanel::~PimConnectionPanel() {
    poll_.cancel();
    serverPage_.cancel();
}

void PimConnectionPanel::setApp(AppContext* app) {
    if (app == app_) return;
    // The old app is let go before the new one is stored: connections first, so its signals no
    // longer reach the panel, then the tasks, then the live data measured on its tunnel.
    for (const auto& connection : watching_) disconnect(connection);
    watching_.clear();
    poll_.cancel();
    // Emptying the handle matters as much as cancelling: updatePolling() compares it with what is
    // wanted, and a handle left from the old app would keep it from starting a loop for the new
    // one.
    poll_ = {};
    serverPage_.cancel();
    serverPage_ = {};
    resetLiveData();

    app_ = app;
    model_ = app ? app->model() : nullptr;
    if (app) {
        executor_ = app->executor().boundTo(this);
        timers_ = &app->services().runtime().timers();
        clock_ = app->services().sharedClock();
    } else {
        executor_.reset();
        timers_ = nullptr;
        clock_.reset();
    }
    watch();
    if (app) {
        // Kept in watching_ with the model's connections, so the next setApp() drops it as well;
        // watch() only adds to the list.
        watching_.push_back(QObject::connect(app->shell(), &AppShell::canCheckForUpdatesChanged, this,
                                             &PimConnectionPanel::canCheckForUpdatesChanged));
    }
    emit appChanged();
    emit canCheckForUpdatesChanged();
    refresh();
    updatePolling();
    updateServerPage();
}

void PimConnectionPanel::setClosable(bool closable) {
    if (closable == closable_) return;
    closable_ = closable;
    emit closableChanged();
}

void PimConnectionPanel::setOpensApp(bool opensApp) {
    if (opensApp == opensApp_) return;
    opensApp_ = opensApp;
    emit opensAppChanged();
}

void PimConnectionPanel::setShown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    emit shownChanged();
    updatePolling();
    updateServerPage();
}

void PimConnectionPanel::setServers(bool servers) {
    if (servers == servers_) return;
    servers_ = servers;
    emit serversChanged();
    updateServerPage();
}

// --- Watching the model ---

void PimConnectionPanel::watch() {
    if (!model_) return;
    // Any published change renders the panel again.
    const QMetaObject* meta = model_->metaObject();
    const QMetaMethod render = metaObject()->method(metaObject()->indexOfSlot("modelChanged()"));
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.hasNotifySignal()) {
            watching_.push_back(QObject::connect(model_, property.notifySignal(), this, render));
        }
    }

    // The watchers fire on a change, never on the first showing.
    VPNModel* m = model_;
    // A snapshot taken before a change describes the old connection, so it is dropped as soon as
    // the change begins.
    watching_.push_back(QObject::connect(m, &VPNModel::changingConnectionChanged, this, [this, m] {
        if (m->changingConnection()) resetLiveData();
    }));
    watching_.push_back(QObject::connect(m, &VPNModel::connectedChanged, this, [this, m] {
        if (!m->connected()) resetLiveData();
    }));
    // What the main window shows for these conditions (sign-in, the quota
    // alerts) needs the window: the main page hands off.
    const auto handOffWhen = [this](bool (VPNModel::*flag)() const noexcept) {
        // The signal can report the flag rising or falling; testing the flag lets only the rise
        // through. Nothing is handed off while the panel is hidden or shows the server list.
        return [this, flag] {
            if (model_ && (model_->*flag)() && shown_ && !servers_) handOff();
        };
    };
    watching_.push_back(
        QObject::connect(m, &VPNModel::needsActivationChanged, this, handOffWhen(&VPNModel::needsActivation)));
    watching_.push_back(
        QObject::connect(m, &VPNModel::accessRequiredChanged, this, handOffWhen(&VPNModel::accessRequired)));
    watching_.push_back(
        QObject::connect(m, &VPNModel::trafficExhaustedChanged, this, handOffWhen(&VPNModel::trafficExhausted)));
    watching_.push_back(
        QObject::connect(m, &VPNModel::deviceLimitReachedChanged, this, handOffWhen(&VPNModel::deviceLimitReached)));
}

// --- Derived values ---

PimConnectionPanel::View PimConnectionPanel::compute() const {
    View v;
    // These defaults are the complete view without a model, returned early below; with a model the
    // later steps overwrite what applies.
    v.receiveRate = v.sendRate = text(Texts::noValue);
    for (const auto& row : modeList) {
        v.modeRows.push_back(QVariantMap{{QStringLiteral("mode"), static_cast<int>(row.mode)},
                                         {QStringLiteral("raw"), text(VPNModel::rawValue(row.mode))},
                                         {QStringLiteral("title"), text(row.title)},
                                         {QStringLiteral("symbol"), QString::fromLatin1(row.symbol)},
                                         {QStringLiteral("selected"), row.mode == Mode::services}});
    }
    v.statusText = text(Texts::statusOff);
    v.statusSymbol = QStringLiteral("circle");
    v.primaryTitle = text(Texts::connect);
    v.serverChoiceTitle = text(Texts::serverPrefix) + text(Texts::automatic);
    if (!model_) return v;
    const VPNModel& m = *model_;

    v.isWorking = m.busy() || m.changingConnection() || m.recovering();
    // Live means more than connected: a ready snapshot must be there and no change under way.
    // Right after connecting, before the first answer, the status text already reads connected
    // while the symbol is still the plain circle and the node, duration and rates are not filled
    // in.
    v.isLive = m.connected() && !v.isWorking && snapshot_ && snapshot_->ready;

    // While work is going on, the start mode is shown. When live, the mode reported by the
    // snapshot wins over the model's own, and a raw value that modeFromRawValue() does not know
    // falls through to activeMode().
    if (v.isWorking) {
        v.displayedMode = m.startMode();
    } else if (const auto reported = v.isLive ? VPNModel::modeFromRawValue(snapshot_->mode) : std::nullopt) {
        v.displayedMode = *reported;
    } else if (m.connected()) {
        v.displayedMode = m.activeMode();
    } else {
        v.displayedMode = m.startMode();
    }

    if (v.isWorking) {
        v.statusText = m.connectionProgress().value_or(m.connectionChangeLabel().value_or(m.status()));
    } else if (m.connected() && snapshot_ && !snapshot_->ready) {
        v.statusText = text(Texts::statusReconnecting);
    } else if (m.connected()) {
        v.statusText = text(Texts::statusConnected);
    }
    v.statusSymbol = v.isLive      ? QStringLiteral("circle.fill")
                     : v.isWorking ? QStringLiteral("arrow.triangle.2.circlepath")
                                   : QStringLiteral("circle");

    if (v.isLive) {
        v.nodeName = nodeDisplayName(QString::fromStdString(snapshot_->node));
        if (snapshot_->connectedAt && clock_) {
            v.durationText = connectedDurationText(clock_->now().unixSeconds(), *snapshot_->connectedAt);
        }
        if (rates_) {
            v.receiveRate = QString::fromStdString(formatByteRate(rates_->receive));
            v.sendRate = QString::fromStdString(formatByteRate(rates_->send));
        }
    }

    // The rows were built with the services mode selected, before displayedMode was known. toMap()
    // returns a copy, so the changed map has to be stored back.
    for (auto& row : v.modeRows) {
        QVariantMap fields = row.toMap();
        fields[QStringLiteral("selected")] = fields.value(QStringLiteral("mode")).toInt() ==
                                             static_cast<int>(v.displayedMode);
        row = fields;
    }
    v.serverChoiceTitle = text(Texts::serverPrefix) + (m.preferredNodeID().isEmpty()
                                                           ? text(Texts::automatic)
                                                           : nodeDisplayName(m.preferredNodeID()));
    v.errorText = m.error().value_or(QString());
    // Kept apart from the text so that an error with an empty message still counts as one.
    v.hasError = m.error().has_value();
    // Working is tested before connected, so a change on a connected tunnel offers cancel.
    // primaryAction() branches in the same order, and the two must change together or the button
    // does something other than it says.
    v.primaryTitle = text(v.isWorking ? Texts::cancel : m.connected() ? Texts::disconnect : Texts::connect);
    v.primaryStops = m.connected() || v.isWorking;

    v.probing = m.probingNodes();
    v.automaticSelected = m.preferredNodeID().isEmpty();
    for (const auto& node : m.nodeStatuses()) {
        const QString id = QString::fromStdString(node.id);
        QString latency = v.probing          ? text(Texts::probingLatency)
                          : !node.latencyMS ? text(Texts::unavailable)
                                            : QString::number(*node.latencyMS) + text(Texts::millisecondsSuffix);
        v.serverRows.push_back(QVariantMap{{QStringLiteral("id"), id},
                                           {QStringLiteral("name"), nodeDisplayName(id)},
                                           {QStringLiteral("latency"), latency},
                                           {QStringLiteral("selected"), id == m.preferredNodeID()},
                                           {QStringLiteral("enabled"), !v.isWorking && !v.probing && node.available}});
    }
    return v;
}

void PimConnectionPanel::modelChanged() { refresh(); }

void PimConnectionPanel::refresh() {
    View next = compute();
    // The loop calls this on every round and a single model change can call it several times; the
    // comparison keeps unchanged results from redrawing the panel. The new view is stored before
    // the signal so that handlers read it.
    if (next == view_) return;
    view_ = std::move(next);
    emit viewChanged();
}

QString PimConnectionPanel::connectedDurationText(double nowUnix, double connectedAt) {
    // 59.9 seconds are still under a minute, 60 show as 1 and 125 as 2, since the division drops
    // the rest. A start time ahead of the clock gives a negative span, which also reads as under a
    // minute.
    const auto elapsed = wholeSecondsTowardZero(nowUnix - connectedAt);
    if (!elapsed) return text(Texts::noValue);
    if (*elapsed <= 59) return text(Texts::underAMinute);
    return QString::number(*elapsed / 60) + text(Texts::minutesSuffix);
}

bool PimConnectionPanel::canCheckForUpdates() const { return app_ && app_->shell()->canCheckForUpdates(); }

QString PimConnectionPanel::aboutVersion() const {
    if (!app_) return {};
    const ProcessIdentity& identity = app_->services().identity();
    // The two-argument arg() fills both places in one pass, so a percent sign and digit inside a
    // version string are not taken for a placeholder.
    return text(Texts::aboutVersion)
        .arg(QString::fromStdString(identity.infoString(InfoKey::shortVersion).value_or("")),
             QString::fromStdString(identity.infoString(InfoKey::buildVersion).value_or("")));
}

QVariantMap PimConnectionPanel::texts() {
    QVariantMap map;
    const std::pair<const char*, std::string_view> all[] = {
        {"productName", Texts::productName},
        {"receive", Texts::receive},
        {"send", Texts::send},
        {"modesHeading", Texts::modesHeading},
        {"smartCaption", Texts::smartCaption},
        {"closePanel", Texts::closePanel},
        {"automatic", Texts::automatic},
        {"serversTitle", Texts::serversTitle},
        {"automaticCaption", Texts::automaticCaption},
        {"probing", Texts::probing},
        {"loadFailed", Texts::loadFailed},
        {"refresh", Texts::refresh},
        {"latencyCaption", Texts::latencyCaption},
        {"openApp", Texts::openApp},
        {"actions", Texts::actions},
        {"about", Texts::about},
        {"checkForUpdates", Texts::checkForUpdates},
        {"quit", Texts::quit},
        {"aboutClose", Texts::aboutClose},
    };
    for (const auto& [key, value] : all) map.insert(QString::fromLatin1(key), text(value));
    return map;
}

// --- Actions ---

bool PimConnectionPanel::hasConsent() const { return model_ && hasVPNDataConsent(model_->defaults()); }

void PimConnectionPanel::chooseMode(Mode mode) {
    if (!model_) return;
    // Consent is tested before the connection state, so without it even a switch on a connected
    // tunnel is handed off.
    if (!hasConsent()) {
        handOff();
        return;
    }
    VPNModel& m = *model_;
    if (!m.connected()) {
        m.setStartMode(mode);
        m.connect("user_connect");
        return;
    }
    // Compares with the mode on display, which may come from the snapshot, so a tap on the row
    // already marked does nothing.
    if (mode != view_.displayedMode) m.switchMode(mode, true);
}

// Looks the number up in modeList instead of casting it, so a value that belongs to no mode is
// ignored.
void PimConnectionPanel::chooseMode(int mode) {
    for (const auto& row : modeList) {
        if (static_cast<int>(row.mode) == mode) chooseMode(row.mode);
    }
}

void PimConnectionPanel::primaryAction() {
    if (!model_) return;
    VPNModel& m = *model_;
    // Reads the published view, the same state the button's title came from. Consent is asked only
    // on the way to a new connection; stopping or cancelling does not depend on it.
    if (view_.isWorking) {
        m.disconnect("user_cancel");
    } else if (m.connected()) {
        m.toggleConnection();
    } else if (hasConsent()) {
        m.connect("user_connect");
    } else {
        handOff();
    }
}

void PimConnectionPanel::handOff() {
    // opensApp_ wins when both flags are set; with neither set the request has no effect.
    if (opensApp_) {
        emit openAppRequested();
    } else if (closable_) {
        emit closeRequested();
    }
}

void PimConnectionPanel::openServers() { setServers(true); }

void PimConnectionPanel::closeServers() { setServers(false); }

void PimConnectionPanel::chooseServer(const QString& id) {
    // The main page comes back before the choice takes effect.
    setServers(false);
    if (model_) model_->startSelectNode(id);
}

void PimConnectionPanel::refreshServers() {
    // No handle is kept here, unlike serverPage_, so leaving the page does not cancel this load.
    if (model_) model_->startLoadConnectionDetails(false);
}

void PimConnectionPanel::checkForUpdates() {
    if (app_) app_->shell()->checkForUpdates();
}

void PimConnectionPanel::requestQuit() {
    if (app_) app_->shell()->requestQuit();
}

// --- The snapshot loop and the server page's measurement ---

void PimConnectionPanel::resetLiveData() {
    snapshot_.reset();
    rates_.reset();
    // A fresh sampler holds no previous snapshot, so the next rates are not worked out across two
    // connections or over the time the panel was hidden.
    sampler_ = ConnectionRateSampler{};
    refresh();
}

void PimConnectionPanel::updatePolling() {
    const bool wanted = shown_ && model_ && executor_;
    if (wanted == static_cast<bool>(poll_)) return;
    if (!wanted) {
        // The loop ends at its next step; its live data goes now.
        poll_.cancel();
        poll_ = {};
        resetLiveData();
        return;
    }
    resetLiveData();
    poll_ = ModelTask::spawn(*executor_, pollSnapshots(), [](std::exception_ptr failure) {
        rethrowUnlessCancelled(failure);
    });
}

asio::awaitable<void> PimConnectionPanel::pollSnapshots() {
    for (;;) {
        co_await throwIfTaskCancelled();
        if (!model_) co_return;
        // The panel can be hidden or given another app during this wait, hence the second
        // cancellation check before the answer touches the live data.
        std::optional<ConnectionSnapshot> answer = co_await model_->connectionSnapshot();
        // An answer that comes after the panel left the screen is dropped.
        co_await throwIfTaskCancelled();
        snapshot_ = answer;
        // Without an answer the sampler forgets its previous snapshot.
        rates_ = sampler_.sample(answer);
        refresh();
        // The second counts from the end of the refresh, so a slow answer stretches the interval
        // and the loop's requests do not overlap.
        co_await sleepContinuously(*timers_, 1);
    }
}

void PimConnectionPanel::updateServerPage() {
    const bool onScreen = servers_ && shown_ && model_ && executor_;
    if (onScreen == static_cast<bool>(serverPage_)) return;
    if (!onScreen) {
        serverPage_.cancel();
        serverPage_ = {};
        return;
    }
    // Each opening measures the servers once; leaving the page cancels it.
    // The measurement is the model's: it runs to its end (the model's probe
    // flag with it) even when the panel goes first.
    serverPage_ = ModelTask::spawn(app_->executor().boundTo(model_), model_->loadConnectionDetails(false),
                                   [](std::exception_ptr failure) { rethrowUnlessCancelled(failure); });
}

}  // namespace qm
