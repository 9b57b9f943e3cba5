// The connection panel's state and rules over the app's one VPNModel: the
// status line, the mode choice, the main button, the live connection with
// its rates and duration, the hand-offs, and the server page. Its view,
// PimConnectionPanelView.qml, lays it out; the tray popup shows it with its
// footer, the home screen as a sheet (PimConnectionPanelSheet.qml).
#pragma once

#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/connection/model_task.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/core/qt_executor.hpp"
#include "shared/connectionstate/connection_rate_sampler.hpp"
#include "shared/connectionstate/connection_snapshot.hpp"

namespace qm {

class AppContext;
class Clock;
class TimerService;

// Made by the panel view for each panel on screen, on the Qt thread; it
// changes the connection only through the model's operations and never
// awaits them, except the snapshot its poll asks for.
//
// Inputs, set by the view: `app` (the model and the clocks come from it),
// whether the host gave a close action (`closable`: the header shows the
// close button) and an open-app action (`opensApp`), and whether the panel is
// on screen (`shown`). While shown, the panel asks the model for a connection
// snapshot once a second (nothing is sent to the tunnel unless it runs), turns
// consecutive snapshots into rates, and clears the live data when a switch
// starts, the tunnel goes down, a pass gets no snapshot and the loop ends.
// While the server page is on screen it measures the servers once per opening.
//
// Every derived value is recomputed on each change of the model, of the live
// data and once per poll pass; `viewChanged` follows a real change only.
class PimConnectionPanel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(qm::VPNModel* model READ model NOTIFY appChanged)
    Q_PROPERTY(bool closable READ closable WRITE setClosable NOTIFY closableChanged)
    Q_PROPERTY(bool opensApp READ opensApp WRITE setOpensApp NOTIFY opensAppChanged)
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    // True while the server page replaces the main page.
    Q_PROPERTY(bool servers READ servers NOTIFY serversChanged)

    // The main page.
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY viewChanged)
    Q_PROPERTY(bool isLive READ isLive NOTIFY viewChanged)
    Q_PROPERTY(qm::VPNModel::ConnectionMode displayedMode READ displayedMode NOTIFY viewChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY viewChanged)
    Q_PROPERTY(QString statusSymbol READ statusSymbol NOTIFY viewChanged)
    // The live connection's server and, when the tunnel said when it
    // connected, how long ago (empty: no duration shown).
    Q_PROPERTY(QString nodeName READ nodeName NOTIFY viewChanged)
    Q_PROPERTY(QString durationText READ durationText NOTIFY viewChanged)
    Q_PROPERTY(QString receiveRate READ receiveRate NOTIFY viewChanged)
    Q_PROPERTY(QString sendRate READ sendRate NOTIFY viewChanged)
    // The four modes in order: {mode (int), raw (its raw value), title, symbol, selected}.
    Q_PROPERTY(QVariantList modeRows READ modeRows NOTIFY viewChanged)
    Q_PROPERTY(bool showsSmartCaption READ showsSmartCaption NOTIFY viewChanged)
    Q_PROPERTY(bool showsServerChoice READ showsServerChoice NOTIFY viewChanged)
    Q_PROPERTY(QString serverChoiceTitle READ serverChoiceTitle NOTIFY viewChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY viewChanged)
    Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY viewChanged)
    // The main button wears coral (a stop or a cancel) instead of pine.
    Q_PROPERTY(bool primaryStops READ primaryStops NOTIFY viewChanged)

    // The server page.
    // One row per server in the model's order: {id, name, latency, selected, enabled}.
    Q_PROPERTY(QVariantList serverRows READ serverRows NOTIFY viewChanged)
    Q_PROPERTY(bool probing READ probing NOTIFY viewChanged)
    Q_PROPERTY(bool automaticSelected READ automaticSelected NOTIFY viewChanged)
    Q_PROPERTY(bool showsLoadFailure READ showsLoadFailure NOTIFY viewChanged)

    // The footer: whether the shell's update command can check, and the
    // About window's version line.
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(QString aboutVersion READ aboutVersion NOTIFY appChanged)
    // The fixed texts, by name (see connection_panel_texts.hpp).
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    explicit PimConnectionPanel(QObject* parent = nullptr);
    ~PimConnectionPanel() override;

    AppContext* app() const noexcept { return app_; }
    void setApp(AppContext* app);
    VPNModel* model() const noexcept { return model_; }
    bool closable() const noexcept { return closable_; }
    void setClosable(bool closable);
    bool opensApp() const noexcept { return opensApp_; }
    void setOpensApp(bool opensApp);
    bool shown() const noexcept { return shown_; }
    void setShown(bool shown);
    bool servers() const noexcept { return servers_; }

    bool isWorking() const noexcept { return view_.isWorking; }
    bool isLive() const noexcept { return view_.isLive; }
    VPNModel::ConnectionMode displayedMode() const noexcept { return view_.displayedMode; }
    const QString& statusText() const noexcept { return view_.statusText; }
    const QString& statusSymbol() const noexcept { return view_.statusSymbol; }
    const QString& nodeName() const noexcept { return view_.nodeName; }
    const QString& durationText() const noexcept { return view_.durationText; }
    const QString& receiveRate() const noexcept { return view_.receiveRate; }
    const QString& sendRate() const noexcept { return view_.sendRate; }
    const QVariantList& modeRows() const noexcept { return view_.modeRows; }
    bool showsSmartCaption() const noexcept { return view_.displayedMode == VPNModel::ConnectionMode::smart; }
    bool showsServerChoice() const noexcept { return view_.displayedMode == VPNModel::ConnectionMode::full; }
    const QString& serverChoiceTitle() const noexcept { return view_.serverChoiceTitle; }
    const QString& errorText() const noexcept { return view_.errorText; }
    bool hasError() const noexcept { return view_.hasError; }
    const QString& primaryTitle() const noexcept { return view_.primaryTitle; }
    bool primaryStops() const noexcept { return view_.primaryStops; }
    const QVariantList& serverRows() const noexcept { return view_.serverRows; }
    bool probing() const noexcept { return view_.probing; }
    bool automaticSelected() const noexcept { return view_.automaticSelected; }
    bool showsLoadFailure() const noexcept { return !view_.probing && view_.serverRows.isEmpty(); }
    bool canCheckForUpdates() const;
    QString aboutVersion() const;
    static QVariantMap texts();

    // The live data the view does not show directly.
    const std::optional<ConnectionSnapshot>& snapshot() const noexcept { return snapshot_; }
    const std::optional<RatePair>& rates() const noexcept { return rates_; }

    // How long ago the data channel came up, from `connectedAt` (wall-clock
    // seconds since 1970) at `nowUnix`: whole seconds toward zero; up to 59
    // (or negative) "меньше минуты", else the whole minutes and " мин". A time
    // that is not finite, or a difference outside 64-bit whole seconds, gives
    // "—" instead of a wrong number.
    static QString connectedDurationText(double nowUnix, double connectedAt);

    // A mode row: without the VPN-data consent it hands off; while
    // disconnected it stores the mode as the start mode and connects; while
    // connected it switches to another mode than the one shown (with force).
    void chooseMode(VPNModel::ConnectionMode mode);
    Q_INVOKABLE void chooseMode(int mode);
    // The main button: cancels a connect or switch, disconnects, connects, or
    // (without consent) hands off.
    Q_INVOKABLE void primaryAction();
    // Asks the host to open the main window when it can, else to close the
    // panel, else does nothing.
    Q_INVOKABLE void handOff();
    // The server-choice row opens the server page; its back button closes it.
    Q_INVOKABLE void openServers();
    Q_INVOKABLE void closeServers();
    // Closes the server page at once and asks the model for the server ("":
    // automatic choice), without awaiting it.
    Q_INVOKABLE void chooseServer(const QString& id);
    // Measures the servers again; the page stays.
    Q_INVOKABLE void refreshServers();
    // The update check ("Проверить обновления…") and quitting are the app
    // shell's (AppShell::checkForUpdates, AppShell::requestQuit: the quit gate
    // every way of quitting goes through).
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void requestQuit();

signals:
    void appChanged();
    void closableChanged();
    void opensAppChanged();
    void shownChanged();
    void serversChanged();
    void viewChanged();
    void canCheckForUpdatesChanged();
    // The hand-offs: the host brings up the main window, or closes the panel.
    void openAppRequested();
    void closeRequested();

private slots:
    void modelChanged();

private:
    struct View {
        bool isWorking = false;
        bool isLive = false;
        VPNModel::ConnectionMode displayedMode = VPNModel::ConnectionMode::services;
        QString statusText;
        QString statusSymbol;
        QString nodeName;
        QString durationText;
        QString receiveRate;
        QString sendRate;
        QVariantList modeRows;
        QString serverChoiceTitle;
        QString errorText;
        bool hasError = false;
        QString primaryTitle;
        bool primaryStops = false;
        QVariantList serverRows;
        bool probing = false;
        bool automaticSelected = true;
        bool operator==(const View&) const = default;
    };

    View compute() const;
    void refresh();
    void watch();
    void resetLiveData();
    // Starts or ends the snapshot loop and the server page's measurement as
    // the panel and the page come on and off screen.
    void updatePolling();
    void updateServerPage();
    void setServers(bool servers);
    boost::asio::awaitable<void> pollSnapshots();
    bool hasConsent() const;

    QPointer<AppContext> app_;
    QPointer<VPNModel> model_;
    std::optional<QtExecutor> executor_;  // bound to this panel
    TimerService* timers_ = nullptr;
    std::shared_ptr<const Clock> clock_;
    std::vector<QMetaObject::Connection> watching_;

    bool closable_ = false;
    bool opensApp_ = false;
    bool shown_ = false;
    bool servers_ = false;
    std::optional<ConnectionSnapshot> snapshot_;
    ConnectionRateSampler sampler_;
    std::optional<RatePair> rates_;
    ModelTask poll_;
    ModelTask serverPage_;
    View view_;
};

}  // namespace qm
