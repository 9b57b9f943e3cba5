// The rules of the home screen's connection sheet and of its full-VPN server
// choice: the status card, the account's ordinary traffic, the current
// mode's line (drawn again every 30 seconds), the server rows and the
// disconnect button. PimConnectionSheet.qml and PimServerChoiceSheet.qml lay
// them out and bind.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/connection/model_task.hpp"
#include "platform/core/date.hpp"

namespace qm {

class PimBillingStore;
class PimHomePresenter;
class VPNModel;

// The traffic card's figures from the billing account's ordinary traffic;
// the service's counters never wrap: the sums saturate and the remaining
// amount is at least 0.
struct TrafficCard {
    QString summary;    // "6,5 ГБ из 10 ГБ"
    double fraction = 0;  // of the bar: used + reserved over the limit (1 below 2 bytes), 0 to 1
    QString used;       // "Использовано 3 ГБ · остаток обновляется каждый расчётный период"

    static TrafficCard of(std::int64_t usedBytes, std::int64_t reservedBytes, std::int64_t limitBytes);
};

// The full-mode line of the connection sheet at `now`: the free package's,
// the paid full tunnel's, or the minutes left of the lease (rounded up, at
// least 1).
QString fullModeLine(bool dailyFreeEligible, bool fullTunnelPaid, Date fullTunnelUntil, Date now);

// Made by each of the two sheets, on the Qt thread, over the home screen's
// presenter (whose flags close them). It keeps no state of its own beyond
// the 30-second redraw, which runs while `shown` is true; every value is
// recomputed from the model and the billing store when asked, and
// `viewChanged` follows their changes.
class PimConnectionDetails : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/home/pim_home_presenter.hpp")
    Q_PROPERTY(qm::PimHomePresenter* home READ home WRITE setHome NOTIFY homeChanged)
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

    Q_PROPERTY(QString statusText READ statusText NOTIFY viewChanged)
    Q_PROPERTY(QString modeText READ modeText NOTIFY viewChanged)
    // The traffic section: the card once the account is loaded, a loading
    // row while the store loads it, else nothing.
    Q_PROPERTY(bool showsTraffic READ showsTraffic NOTIFY viewChanged)
    Q_PROPERTY(bool loadingTraffic READ loadingTraffic NOTIFY viewChanged)
    Q_PROPERTY(QString trafficSummary READ trafficSummary NOTIFY viewChanged)
    Q_PROPERTY(double trafficFraction READ trafficFraction NOTIFY viewChanged)
    Q_PROPERTY(QString trafficUsed READ trafficUsed NOTIFY viewChanged)
    // Connected with an access: the hint, the mode line, the server card (full
    // mode only) and the disconnect button.
    Q_PROPERTY(bool showsConnected READ showsConnected NOTIFY viewChanged)
    Q_PROPERTY(QString modeLine READ modeLine NOTIFY viewChanged)
    Q_PROPERTY(bool fullModeActive READ fullModeActive NOTIFY viewChanged)
    Q_PROPERTY(bool probing READ probing NOTIFY viewChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY viewChanged)
    // The automatic choice first, then one row per node in the model's order:
    // {id, title, subtitle, available, selected, enabled}.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY viewChanged)

public:
    explicit PimConnectionDetails(QObject* parent = nullptr);
    ~PimConnectionDetails() override;

    PimHomePresenter* home() const noexcept;
    void setHome(PimHomePresenter* home);
    bool shown() const noexcept { return shown_; }
    void setShown(bool shown);
    static QVariantMap texts();

    QString statusText() const;
    QString modeText() const;
    bool showsTraffic() const;
    bool loadingTraffic() const;
    QString trafficSummary() const { return traffic().summary; }
    double trafficFraction() const { return traffic().fraction; }
    QString trafficUsed() const { return traffic().used; }
    bool showsConnected() const;
    QString modeLine() const;
    bool fullModeActive() const;
    bool probing() const;
    bool busy() const;
    QVariantList rows() const;

    // A row: nothing when it is already chosen or cannot be; otherwise both
    // sheets close and the model selects the node ("" for the automatic choice).
    Q_INVOKABLE void choose(const QString& nodeID);
    // Measures the nodes again (with the billing account).
    Q_INVOKABLE void check();
    // Closes the connection sheet and stops the tunnel.
    Q_INVOKABLE void disconnectTunnel();
    Q_INVOKABLE void close();

signals:
    void homeChanged();
    void shownChanged();
    void viewChanged();
    // The 30-second timeline drew the sheet again (viewChanged follows).
    void redrawn();

private:
    VPNModel* model() const;
    PimBillingStore* billing() const;
    TrafficCard traffic() const;
    Date now() const;
    void watch();
    void updateTimeline();

    QPointer<PimHomePresenter> home_;
    bool shown_ = false;
    QMetaObject::Connection appWatch_;
    std::vector<QMetaObject::Connection> watching_;
    ModelTask timeline_;
};

}  // namespace qm
