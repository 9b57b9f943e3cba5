/*
 * Turns the connection model's state into the texts, flags and rows of the start column, and its
 * taps into model calls or sheets opened on the home presenter. Nothing from the model is cached:
 * each getter looks it up through the presenter's app and has a fallback for when there is none.
 * One signal, viewChanged, stands for every change; watch ties it to the model's notify signals
 * and must run again whenever the presenter or its app changes. Actions check the model's state
 * again when they run, so a tap on an outdated view does no more than the present state allows.
 */
#include "app/home/pim_start_column.hpp"

#include <algorithm>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QVariantMap>

#include "app/connection/vpn_model.hpp"
#include "app/home/pim_home_presenter.hpp"
#include "app/home/start_texts.hpp"
#include "app/home/traffic_size.hpp"
#include "app/shell/app_context.hpp"

namespace qm {

namespace Texts = StartTexts;
using Mode = VPNModel::ConnectionMode;

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// One row of the mode chooser. modeRows and modeTitle both read this table, so a mode without a
// row could not be chosen there and would have an empty title.
struct ModeRow {
    Mode mode;
    const char* title;
    const char* description;
    const char* symbol;
};

// Every mode, in the model's order.
constexpr ModeRow modeList[] = {
    {Mode::services, Texts::servicesTitle, Texts::servicesDescription, "shield"},
    {Mode::full, Texts::fullTitle, Texts::fullDescription, "globe"},
    {Mode::reserve, Texts::reserveTitle, Texts::reserveDescription, "lifepreserver"},
    {Mode::smart, Texts::smartTitle, Texts::smartDescription, "sparkles"},
};

}  // namespace

// Chooses between two cards. Someone without an access expiry, or a guest, is offered the daily
// amounts and a sign-in; an account sees what is left today. An account that is not eligible still
// gets texts and an action, but shown stays false, so callers must check shown first.
FreePackageCard FreePackageCard::of(const std::optional<DailyFreeStatus>& status, bool hasAccessExpiry, bool guest) {
    FreePackageCard card;
    if (!status || !status->enabled) return card;
    const bool noAccountYet = !hasAccessExpiry || guest;
    card.shown = !hasAccessExpiry || status->eligible || guest;
    // All three must hold: an eligible account with 600 seconds but 0 bytes left is offered a
    // plan, not a connection.
    const bool freeTimeLeft = status->eligible && status->secondsRemaining > 0 && status->bytesRemaining > 0;
    if (noAccountYet) {
        card.title = text(Texts::freeTitleNewcomer);
        // A negative number of daily minutes is shown as 0.
        card.body = text(Texts::freeNewcomerBefore) + QString::number(std::max<std::int64_t>(0, status->dailyMinutes)) +
                    text(Texts::freeNewcomerMinutes) + QString::number(wholeMegabytes(status->dailyBytes)) +
                    text(Texts::freeNewcomerAfter);
        // The note appears only for a known share below 100; an absent percentage counts as no
        // limit.
        if (status->rolloutPercent && *status->rolloutPercent < 100) card.body += text(Texts::freeRolloutNote);
        card.button = text(Texts::freeSignIn);
        card.action = Action::signIn;
    } else {
        card.title = text(Texts::freeTitleAccount);
        card.body = text(Texts::freeLeftBefore) + QString::number(startedMinutes(status->secondsRemaining)) +
                    text(Texts::freeLeftMinutes) + QString::number(wholeMegabytes(status->bytesRemaining)) +
                    text(Texts::freeLeftAfter);
        card.button = text(freeTimeLeft ? Texts::freeConnect : Texts::freeChoosePlan);
        card.action = freeTimeLeft ? Action::connect : Action::choosePlan;
    }
    return card;
}

PimStartColumn::PimStartColumn(QObject* parent) : QObject(parent) {}

PimStartColumn::~PimStartColumn() = default;

PimHomePresenter* PimStartColumn::home() const noexcept { return home_; }

// The old presenter's appChanged is disconnected first, or it would go on calling watch for a
// presenter no longer in use. watch then runs at once, because the new presenter may already have
// its app.
void PimStartColumn::setHome(PimHomePresenter* home) {
    if (home_ == home) return;
    disconnect(appWatch_);
    home_ = home;
    // The presenter is given its app after it was made: watch from then on.
    if (home) appWatch_ = connect(home, &PimHomePresenter::appChanged, this, &PimStartColumn::watch);
    watch();
    emit homeChanged();
}

// The old connections go first; otherwise a former model would still redraw the column, and each
// call would add another set to the same model. viewChanged is sent even without a model, so that
// the view falls back to its defaults.
void PimStartColumn::watch() {
    for (const auto& connection : watching_) disconnect(connection);
    watching_.clear();
    if (VPNModel* m = model()) {
        // Any published change draws the controls again.
        const QMetaObject* meta = m->metaObject();
        // The signal is looked up by its text, so renaming viewChanged without changing this
        // string would leave the connections below unmade.
        const QMetaMethod render = metaObject()->method(metaObject()->indexOfSignal("viewChanged()"));
        // Starting at propertyOffset skips the properties inherited from base classes, such as
        // QObject's objectName.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            // Connects signal to signal through the meta-object, so a property added to the model
            // with a notify signal is followed without a change here.
            if (property.hasNotifySignal()) watching_.push_back(connect(m, property.notifySignal(), this, render));
        }
    }
    emit viewChanged();
}

// A result that is not null also proves that home_ is set, which the actions below rely on when
// they use home_ without a check.
VPNModel* PimStartColumn::model() const {
    return home_ && home_->app() ? home_->app()->model() : nullptr;
}

// --- The top bar ---

QString PimStartColumn::modeCaption() const {
    // Names the mode in use, which can differ from the start mode that the paw's label and the
    // chooser show.
    const VPNModel* m = model();
    return m && m->connected() ? modeTitle(static_cast<int>(m->activeMode())) : QString();
}

bool PimStartColumn::showsSmallPaw() const {
    const VPNModel* m = model();
    return m && m->connected() && !m->busy() && !m->changingConnection();
}

// --- The paw and its caption ---

bool PimStartColumn::working() const {
    // The shared test for a connection in motion; it blocks the paw, the mode chooser and the
    // server list.
    const VPNModel* m = model();
    return m && (m->busy() || m->changingConnection());
}

QString PimStartColumn::pawAccessibleName() const {
    const VPNModel* m = model();
    return text(Texts::connectPrefix) + modeTitle(static_cast<int>(m ? m->startMode() : Mode::services));
}

QString PimStartColumn::pawTitle() const { return text(working() ? Texts::connecting : Texts::pressThePaw); }

// The most specific text wins: the progress step, then the label of the change, then the general
// status. Outside work the line is empty.
QString PimStartColumn::progressLine() const {
    const VPNModel* m = model();
    if (!m || !working()) return {};
    if (m->connectionProgress()) return *m->connectionProgress();
    if (m->connectionChangeLabel()) return *m->connectionChangeLabel();
    return m->status();
}

// The mode travels as a number, which QML hands back to chooseMode. Without a model the services
// row is marked as selected.
QVariantList PimStartColumn::modeRows() const {
    const VPNModel* m = model();
    const Mode chosen = m ? m->startMode() : Mode::services;
    QVariantList rows;
    for (const ModeRow& row : modeList) {
        rows.push_back(QVariantMap{{QStringLiteral("mode"), static_cast<int>(row.mode)},
                                   {QStringLiteral("title"), text(row.title)},
                                   {QStringLiteral("description"), text(row.description)},
                                   {QStringLiteral("symbol"), QString::fromLatin1(row.symbol)},
                                   {QStringLiteral("selected"), row.mode == chosen}});
    }
    return rows;
}

// A number that matches no row gives an empty string.
QString PimStartColumn::modeTitle(int mode) {
    for (const ModeRow& row : modeList) {
        if (static_cast<int>(row.mode) == mode) return text(row.title);
    }
    return {};
}

QVariantMap PimStartColumn::texts() {
    const std::pair<const char*, const char*> all[] = {
        {"profile", Texts::profile},         {"smallPaw", Texts::smallPaw},
        {"smallPawHint", Texts::smallPawHint}, {"chooseMode", Texts::chooseMode},
        {"headline", Texts::headline},       {"photo", Texts::photo},
        {"cancelConnecting", Texts::cancelConnecting},
    };
    QVariantMap map;
    for (const auto& [name, value] : all) map.insert(QString::fromLatin1(name), text(value));
    return map;
}

// A quarter of the width up to 82: a width of 300 gives 75, while 400 would give 100 and is held
// at 82. The cap takes over from 328.
double PimStartColumn::pawOffset(double width) { return std::min(0.25 * width, 82.0); }

// --- The free package card and the lines ---

FreePackageCard PimStartColumn::freeCard() const {
    const VPNModel* m = model();
    if (!m) return {};
    return FreePackageCard::of(m->dailyFreeStatus(), m->accessExpiresAt().has_value(), m->guest());
}

bool PimStartColumn::showsFullBlock() const {
    const VPNModel* m = model();
    return m && m->startMode() == Mode::full;
}

QString PimStartColumn::serverLine() const {
    const VPNModel* m = model();
    if (!m || m->preferredNodeID().isEmpty()) return text(Texts::serverAutomatic);
    return text(Texts::serverPrefix) + nodeDisplayName(m->preferredNodeID());
}

// Free eligibility is tested first, so it hides a paid configuration. Whatever is neither free nor
// paid reads as the timed package.
QString PimStartColumn::packageLine() const {
    const VPNModel* m = model();
    if (!m) return {};
    if (m->dailyFreeStatus() && m->dailyFreeStatus()->eligible) return text(Texts::packageFree);
    if (m->access() && m->access()->configuration.fullTunnelPaid == true) return text(Texts::packagePaid);
    return text(Texts::packageTimed);
}

bool PimStartColumn::showsReserveLine() const {
    const VPNModel* m = model();
    return m && m->startMode() == Mode::reserve;
}

// Without a model, an access or a reserve configuration the amount stays 0, and the line is still
// complete.
QString PimStartColumn::reserveLine() const {
    const VPNModel* m = model();
    std::int64_t left = 0;
    if (m && m->access() && m->access()->configuration.reserve) {
        const ReserveConfiguration& reserve = *m->access()->configuration.reserve;
        left = trafficLeft(reserve.limitBytes, reserve.usedBytes, reserve.reservedBytes);
    }
    return text(Texts::reserveBefore) + formatTrafficSize(left) + text(Texts::reserveAfter);
}

QString PimStartColumn::errorText() const {
    const VPNModel* m = model();
    return m ? m->errorValue() : QString();
}

QString PimStartColumn::checkTitle() const {
    const VPNModel* m = model();
    return text(m && m->connectionDiagnosticRunning() ? Texts::checkRunning : Texts::checkAsk);
}

// --- Actions ---

void PimStartColumn::openProfile() {
    VPNModel* m = model();
    if (!m) return;
    if (!m->accessExpiresAt() && !m->connected()) {
        m->setNeedsActivation(true);
        return;
    }
    home_->setShowProfile(true);
}

void PimStartColumn::smallPawTapped() {
    if (VPNModel* m = model()) m->toggleConnection();
}

void PimStartColumn::smallPawHeld() {
    if (model()) home_->setShowVPNChoices(true);
}

void PimStartColumn::connectPaw() {
    VPNModel* m = model();
    if (m && !working()) m->connect("user_connect");
}

// Has no working() check, unlike the other actions, because it is meant for exactly that time.
void PimStartColumn::cancelConnecting() {
    if (VPNModel* m = model()) m->disconnect("user_cancel");
}

void PimStartColumn::chooseMode(int mode) {
    VPNModel* m = model();
    // The number comes from QML and is checked before the cast. Mode::smart serves as the upper
    // bound, so a mode numbered after it would be refused until this line is changed.
    if (!m || working() || mode < 0 || mode > static_cast<int>(Mode::smart)) return;
    m->setStartMode(static_cast<Mode>(mode));
}

void PimStartColumn::useFreePackage() {
    VPNModel* m = model();
    if (!m || m->busy()) return;
    // The card is worked out anew, so the tap follows the model's state now and not the card as it
    // was last drawn.
    const FreePackageCard card = freeCard();
    if (!card.shown) return;
    switch (card.action) {
        case FreePackageCard::Action::signIn:
            m->setNeedsActivation(true);
            return;
        case FreePackageCard::Action::choosePlan:
            home_->setShowBilling(true);
            return;
        case FreePackageCard::Action::connect:
            // Reserve is swapped for services before connecting, so the free package does not
            // start with reserve chosen; the other modes are kept.
            if (m->startMode() == Mode::reserve) m->setStartMode(Mode::services);
            m->connect("user_connect");
            return;
    }
}

void PimStartColumn::openServers() {
    if (model() && !working()) home_->setShowServers(true);
}

// Only asks for the consent to be shown; the check itself is not started here, and a running one
// is not asked about again.
void PimStartColumn::askConnectionCheck() {
    VPNModel* m = model();
    if (m && !m->connectionDiagnosticRunning()) m->setShowConnectionDiagnosticConsent(true);
}

}  // namespace qm
