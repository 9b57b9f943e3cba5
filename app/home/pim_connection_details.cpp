/*
 * Turns the current state of the VPN model and the billing store into the texts, flags and rows
 * the sheets bind to, and passes taps back to the model. Getters read their source at call time,
 * and viewChanged, relayed from the sources' notify signals by watch(), tells QML to ask again. A
 * lease runs down without a signal, so updateTimeline() keeps a coroutine that raises viewChanged
 * while the sheet is shown. Both sources are reached through the presenter, so a new presenter or
 * app rebuilds the connections.
 */
#include "app/home/pim_connection_details.hpp"

#include <algorithm>
#include <cmath>

#include <QMetaMethod>
#include <QMetaProperty>

#include "app/billing/pim_billing_store.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/home/connection_sheet_texts.hpp"
#include "app/home/pim_home_presenter.hpp"
#include "app/home/traffic_size.hpp"
#include "app/shell/app_context.hpp"
#include "platform/runtime/clock.hpp"
#include "shared/connectionstate/core_services.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace Texts = ConnectionSheetTexts;

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The full-mode line is drawn again this often while the sheet shows.
constexpr double timelineSeconds = 30;

}  // namespace

// With 3 GB used, 0.5 GB reserved and a 10 GB limit, the summary gives 6.5 GB left of 10 GB, the
// bar stands at 3.5 / 10 = 0.35, and the used line still says 3 GB: reserved bytes count in the
// remainder and the bar only.
TrafficCard TrafficCard::of(std::int64_t usedBytes, std::int64_t reservedBytes, std::int64_t limitBytes) {
    TrafficCard card;
    card.summary = formatTrafficSize(trafficLeft(limitBytes, usedBytes, reservedBytes)) + text(Texts::of) +
                   formatTrafficSize(limitBytes);
    // Saturates because two large counters could overflow a signed 64-bit addition, which is
    // undefined behaviour.
    const double value = static_cast<double>(saturatingAdd(usedBytes, reservedBytes));
    // Keeps a zero limit from dividing by zero: with nothing used the bar is 0 / 1 = 0, and from
    // one byte up it is full.
    const double total = limitBytes < 2 ? 1.0 : static_cast<double>(limitBytes);
    card.fraction = std::clamp(value / total, 0.0, 1.0);
    card.used = text(Texts::usedBefore) + formatTrafficSize(usedBytes) + text(Texts::usedAfter);
    return card;
}

// The first match wins, so the free line shows even when the full tunnel is also paid. Otherwise
// 61 seconds left make 1.02 minutes and show as 2, while a lease already past gives 0 or less and
// shows as 1.
QString fullModeLine(bool dailyFreeEligible, bool fullTunnelPaid, Date fullTunnelUntil, Date now) {
    if (dailyFreeEligible) return text(Texts::freeLine);
    if (fullTunnelPaid) return text(Texts::paidLine);
    // Every started minute counts, and at least one shows. The lease's end
    // comes from the service: a span beyond any lease is held at a ceiling
    // rather than converted.
    const double minutes = std::ceil((fullTunnelUntil - now) / 60.0);
    constexpr double ceiling = 1e12;
    // The finite test comes first because clamp lets NaN through and converting NaN to an integer
    // is undefined; NaN and the infinities show as 1 minute.
    const auto whole = std::isfinite(minutes) ? static_cast<std::int64_t>(std::clamp(minutes, 1.0, ceiling)) : 1;
    return text(Texts::timedBefore) + QString::number(whole) + text(Texts::timedAfter);
}

PimConnectionDetails::PimConnectionDetails(QObject* parent) : QObject(parent) {}

PimConnectionDetails::~PimConnectionDetails() { timeline_.cancel(); }

PimHomePresenter* PimConnectionDetails::home() const noexcept { return home_; }

// appWatch_ is kept apart from watching_ because watch() empties that list on each app change, and
// the link that triggers watch() has to outlive it. A null home ends the timeline.
void PimConnectionDetails::setHome(PimHomePresenter* home) {
    if (home_ == home) return;
    disconnect(appWatch_);
    home_ = home;
    if (home) appWatch_ = connect(home, &PimHomePresenter::appChanged, this, &PimConnectionDetails::watch);
    watch();
    emit homeChanged();
}

void PimConnectionDetails::setShown(bool shown) {
    if (shown_ == shown) return;
    shown_ = shown;
    emit shownChanged();
    updateTimeline();
}

void PimConnectionDetails::watch() {
    for (const auto& connection : watching_) disconnect(connection);
    watching_.clear();
    // As viewChanged takes no arguments, it can be connected to a notify signal of any signature.
    // The lookup is by text, so after a rename the connections would fail only at run time.
    const QMetaMethod render = metaObject()->method(metaObject()->indexOfSignal("viewChanged()"));
    // Any published change of the model or the store draws the sheet again.
    for (QObject* source : {static_cast<QObject*>(model()), static_cast<QObject*>(billing())}) {
        if (!source) continue;
        const QMetaObject* meta = source->metaObject();
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            if (property.hasNotifySignal()) watching_.push_back(connect(source, property.notifySignal(), this, render));
        }
    }
    updateTimeline();
    emit viewChanged();
}

void PimConnectionDetails::updateTimeline() {
    const bool wanted = shown_ && model();
    // timeline_ doubles as the running flag, so repeated calls from watch() and setShown() neither
    // start a second loop nor restart the wait of the one running.
    if (wanted == static_cast<bool>(timeline_)) return;
    if (!wanted) {
        timeline_.cancel();
        timeline_ = {};
        return;
    }
    AppContext* app = home_->app();
    TimerService* timers = &app->services().runtime().timers();
    QPointer<PimConnectionDetails> self(this);
    // The pointers are parameters, not captures: parameters are copied into the coroutine frame,
    // while captures would live in the lambda object, which is gone once updateTimeline() returns.
    auto redraw = [](QPointer<PimConnectionDetails> self, TimerService* timers) -> boost::asio::awaitable<void> {
        for (;;) {
            co_await sleepContinuously(*timers, timelineSeconds);
            co_await throwIfTaskCancelled();
            // The object may have been destroyed during the sleep; the QPointer then reads null
            // and the loop ends.
            if (!self) co_return;
            emit self->redrawn();
            emit self->viewChanged();
        }
    };
    timeline_ = ModelTask::spawn(app->executor().boundTo(this), redraw(self, timers), [](std::exception_ptr failure) {
        if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
    });
}

VPNModel* PimConnectionDetails::model() const {
    return home_ && home_->app() ? home_->app()->model() : nullptr;
}

PimBillingStore* PimConnectionDetails::billing() const {
    return home_ && home_->app() ? home_->app()->billing() : nullptr;
}

// Precondition: model() is not null, since home_ and its app are dereferenced here.
// fullModeActive() and modeLine() test the model first.
Date PimConnectionDetails::now() const { return home_->app()->services().clock().now(); }

QVariantMap PimConnectionDetails::texts() {
    const std::pair<const char*, const char*> all[] = {
        {"title", Texts::title},       {"serversTitle", Texts::serversTitle},
        {"close", Texts::close},       {"loadingTraffic", Texts::loadingTraffic},
        {"traffic", Texts::traffic},   {"switchHint", Texts::switchHint},
        {"server", Texts::server},     {"check", Texts::check},
        {"checkAgain", Texts::checkAgain}, {"checking", Texts::checking},
        {"disconnect", Texts::disconnect}, {"disconnectName", Texts::disconnectName},
    };
    QVariantMap map;
    for (const auto& [name, value] : all) map.insert(QString::fromLatin1(name), text(value));
    return map;
}

// --- Derived values ---

QString PimConnectionDetails::statusText() const {
    const VPNModel* m = model();
    return m ? m->status() : QString();
}

bool PimConnectionDetails::fullModeActive() const {
    const VPNModel* m = model();
    // A missing lease counts as one in the distant past, hence inactive. The comparison is strict,
    // so the mode ends at the very moment the lease does.
    return m && m->fullTunnelUntil().value_or(Date::distantPast()) > now();
}

QString PimConnectionDetails::modeText() const {
    return text(fullModeActive() ? Texts::fullMode : Texts::servicesMode);
}

bool PimConnectionDetails::showsTraffic() const {
    const PimBillingStore* store = billing();
    return store && store->account();
}

bool PimConnectionDetails::loadingTraffic() const {
    const PimBillingStore* store = billing();
    return store && !store->account() && store->busy();
}

TrafficCard PimConnectionDetails::traffic() const {
    const PimBillingStore* store = billing();
    if (!store || !store->account()) return {};
    const PimBillingTraffic& t = store->account()->traffic;
    return TrafficCard::of(t.usedBytes, t.reservedBytes, t.limitBytes);
}

bool PimConnectionDetails::showsConnected() const {
    const VPNModel* m = model();
    return m && m->connected() && m->accessExpiresAt();
}

QString PimConnectionDetails::modeLine() const {
    const VPNModel* m = model();
    if (!m) return {};
    if (!fullModeActive() || !m->fullTunnelUntil()) return text(Texts::servicesLine);
    const bool eligible = m->dailyFreeStatus() && m->dailyFreeStatus()->eligible;
    const bool paid = m->access() && m->access()->configuration.fullTunnelPaid == true;
    return fullModeLine(eligible, paid, *m->fullTunnelUntil(), now());
}

bool PimConnectionDetails::probing() const {
    const VPNModel* m = model();
    return m && m->probingNodes();
}

bool PimConnectionDetails::busy() const {
    const VPNModel* m = model();
    return m && m->busy();
}

QVariantList PimConnectionDetails::rows() const {
    const VPNModel* m = model();
    if (!m) return {};
    const bool busy = m->busy();
    QVariantList rows;
    // The empty id is what choose() takes as the automatic choice. This row has no availability to
    // test, so only a busy model disables it.
    rows.push_back(QVariantMap{{QStringLiteral("id"), QString()},
                               {QStringLiteral("title"), text(Texts::automatic)},
                               {QStringLiteral("subtitle"), text(Texts::automaticSubtitle)},
                               {QStringLiteral("available"), true},
                               {QStringLiteral("selected"), m->preferredNodeID().isEmpty()},
                               {QStringLiteral("enabled"), !busy}});
    for (const VPNModel::NodeStatus& node : m->nodeStatuses()) {
        const QString id = QString::fromStdString(node.id);
        const QString subtitle = node.available ? text(Texts::availableBefore) + QString::number(node.latencyMS.value_or(0)) +
                                                      text(Texts::milliseconds)
                                                : text(Texts::unavailable);
        // A busy model clears enabled but leaves available and the subtitle alone. If the
        // preferred node is absent from nodeStatuses(), no row is selected, the automatic one
        // included.
        rows.push_back(QVariantMap{{QStringLiteral("id"), id},
                                   {QStringLiteral("title"), nodeDisplayName(id)},
                                   {QStringLiteral("subtitle"), subtitle},
                                   {QStringLiteral("available"), node.available},
                                   {QStringLiteral("selected"), m->preferredNodeID() == id},
                                   {QStringLiteral("enabled"), !busy && node.available}});
    }
    return rows;
}

// --- Actions ---

void PimConnectionDetails::choose(const QString& nodeID) {
    VPNModel* m = model();
    if (!m || m->busy() || m->preferredNodeID() == nodeID) return;
    if (!nodeID.isEmpty()) {
        // The list may have changed since the rows were drawn, so the node is looked up again; an
        // unknown or unavailable one leaves the sheets open.
        const auto& nodes = m->nodeStatuses();
        const auto node = std::find_if(nodes.begin(), nodes.end(),
                                       [&](const VPNModel::NodeStatus& n) { return QString::fromStdString(n.id) == nodeID; });
        if (node == nodes.end() || !node->available) return;
    }
    home_->setShowServers(false);
    home_->setShowConnection(false);
    m->startSelectNode(nodeID);
}

void PimConnectionDetails::check() {
    if (VPNModel* m = model()) m->startLoadConnectionDetails(true);
}

void PimConnectionDetails::disconnectTunnel() {
    VPNModel* m = model();
    if (!m || m->busy()) return;
    home_->setShowConnection(false);
    m->toggleConnection();
}

void PimConnectionDetails::close() {
    if (home_) home_->setShowConnection(false);
}

}  // namespace qm
