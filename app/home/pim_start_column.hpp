// The home screen's own connect controls and what surrounds them: the top
// bar's mode caption, profile button and small paw; the start column's big
// paw, its caption, the four mode rows, the daily free package's card, the
// full-mode and reserve lines, the error line and the connection check.
// PimHomeTopBar.qml and PimHomeStartColumn.qml lay them out and bind.
#pragma once

#include <cstdint>
#include <optional>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "shared/controlplane/daily_free_status.hpp"

namespace qm {

class PimHomePresenter;
class VPNModel;

// The daily free package's card for a status: whether it shows and its
// texts. Numbers are plain integers of integer divisions, never the traffic
// size text: 999,999 bytes left read "0 МБ".
struct FreePackageCard {
    enum class Action { signIn, choosePlan, connect };

    bool shown = false;
    QString title;
    QString body;
    QString button;
    Action action = Action::signIn;

    // `hasAccessExpiry`: the model knows when its access ends; without one,
    // or for a guest, there is no account yet.
    static FreePackageCard of(const std::optional<DailyFreeStatus>& status, bool hasAccessExpiry, bool guest);
};

// Made by the home screen's views (the top bar and the start column each
// make one), on the Qt thread, over the screen's presenter, whose flags
// (profile, mode choice, tariffs, servers) it raises. It keeps no state: every
// value is recomputed from the model when asked, and `viewChanged` follows
// every change the model publishes. "Working" is the model's `busy` or
// `changingConnection`: the big paw, the mode rows and the server line are
// disabled then.
class PimStartColumn : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/home/pim_home_presenter.hpp")
    Q_PROPERTY(qm::PimHomePresenter* home READ home WRITE setHome NOTIFY homeChanged)
    // The fixed texts of the bar and the column, by the names of StartTexts.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

    // --- The top bar ---
    // The title of the mode the tunnel really uses, while connected; empty otherwise.
    Q_PROPERTY(QString modeCaption READ modeCaption NOTIFY viewChanged)
    // Connected and neither busy nor switching.
    Q_PROPERTY(bool showsSmallPaw READ showsSmallPaw NOTIFY viewChanged)

    // --- The paw and its caption ---
    Q_PROPERTY(bool working READ working NOTIFY viewChanged)
    Q_PROPERTY(QString pawAccessibleName READ pawAccessibleName NOTIFY viewChanged)
    Q_PROPERTY(QString pawTitle READ pawTitle NOTIFY viewChanged)
    // While working: the progress, else the change label, else the status.
    Q_PROPERTY(QString progressLine READ progressLine NOTIFY viewChanged)
    // The four modes in order: {mode, title, description, symbol, selected}.
    Q_PROPERTY(QVariantList modeRows READ modeRows NOTIFY viewChanged)

    // --- The free package card ---
    Q_PROPERTY(bool freeCardShown READ freeCardShown NOTIFY viewChanged)
    Q_PROPERTY(QString freeCardTitle READ freeCardTitle NOTIFY viewChanged)
    Q_PROPERTY(QString freeCardBody READ freeCardBody NOTIFY viewChanged)
    Q_PROPERTY(QString freeCardButton READ freeCardButton NOTIFY viewChanged)

    // --- The mode lines, the error and the connection check ---
    Q_PROPERTY(bool showsFullBlock READ showsFullBlock NOTIFY viewChanged)
    Q_PROPERTY(QString serverLine READ serverLine NOTIFY viewChanged)
    Q_PROPERTY(QString packageLine READ packageLine NOTIFY viewChanged)
    Q_PROPERTY(bool showsReserveLine READ showsReserveLine NOTIFY viewChanged)
    Q_PROPERTY(QString reserveLine READ reserveLine NOTIFY viewChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)
    Q_PROPERTY(QString checkTitle READ checkTitle NOTIFY viewChanged)

public:
    explicit PimStartColumn(QObject* parent = nullptr);
    ~PimStartColumn() override;

    PimHomePresenter* home() const noexcept;
    void setHome(PimHomePresenter* home);

    QString modeCaption() const;
    bool showsSmallPaw() const;
    bool working() const;
    QString pawAccessibleName() const;
    QString pawTitle() const;
    QString progressLine() const;
    QVariantList modeRows() const;
    bool freeCardShown() const { return freeCard().shown; }
    QString freeCardTitle() const { return freeCard().title; }
    QString freeCardBody() const { return freeCard().body; }
    QString freeCardButton() const { return freeCard().button; }
    bool showsFullBlock() const;
    QString serverLine() const;
    QString packageLine() const;
    bool showsReserveLine() const;
    QString reserveLine() const;
    QString errorText() const;
    QString checkTitle() const;

    // The title of a mode, as the mode rows and the top bar show it.
    static QString modeTitle(int mode);
    static QVariantMap texts();
    // How far right the big paw sits on an art `width` wide: a quarter of it, at most 82.
    Q_INVOKABLE static double pawOffset(double width);

    // --- Actions ---
    // The profile button: without an access and a connection, sign-in; else the profile.
    Q_INVOKABLE void openProfile();
    // The small paw: a tap toggles (stops) the connection, a hold opens the mode choice.
    Q_INVOKABLE void smallPawTapped();
    Q_INVOKABLE void smallPawHeld();
    // The big paw connects in the start mode.
    Q_INVOKABLE void connectPaw();
    Q_INVOKABLE void cancelConnecting();
    // A mode row: the start mode of the next connection, stored; nothing connects.
    Q_INVOKABLE void chooseMode(int mode);
    // The free card's button: sign-in, the tariffs, or a connection (never in
    // reserve mode: services are stored as the start mode first).
    Q_INVOKABLE void useFreePackage();
    // The server line: the full-VPN server choice.
    Q_INVOKABLE void openServers();
    // The connection check's button raises the model's alert flag.
    Q_INVOKABLE void askConnectionCheck();

signals:
    void homeChanged();
    void viewChanged();

private:
    VPNModel* model() const;
    FreePackageCard freeCard() const;
    void watch();

    QPointer<PimHomePresenter> home_;
    QMetaObject::Connection appWatch_;
    std::vector<QMetaObject::Connection> watching_;
};

}  // namespace qm
