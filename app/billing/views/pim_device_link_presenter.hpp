// The QR sheet of a new device joining an existing account: it asks the
// control plane for a link ticket with its QR picture, shows the picture,
// polls until a phone signed in to the account approves the device or the
// ticket runs out, and hands the approved access to its caller.
// PimDeviceLinkQR.qml lays it out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "app/billing/views/device_link_records.hpp"
#include "app/connection/model_task.hpp"
#include "app/core/qt_executor.hpp"
#include "platform/runtime/clock.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

class AppContext;
class TimerService;

// One per sheet, made when the sheet opens; on the Qt thread.
//
// The link task starts when the view calls appear() and again on each
// refresh(), which first cancels the running task; the new task cancels the
// ticket it still holds before it asks for a new one. The device key is the
// "active" access's token, else the key kept under "pending-apple", else a
// new one; it is saved under "pending-apple" before every start (no start
// when that fails). The task polls 2 s after the start and after each
// answer (5 s after a failed poll) while the wall clock is before the
// ticket's end; then the ticket counts as expired. An approval calls
// onLinked once with the key this sheet sent and asks the view to dismiss.
// disappear() (and destruction) cancels the task and, unless the device was
// linked, the ticket held; a ticket that arrives after the task was
// cancelled is cancelled too. Cancel requests run on their own and outlive
// the sheet; their failures are ignored.
class PimDeviceLinkPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    // "preparing", "startFailed", "waiting", "expired" or "linked".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    // What the QR panel shows: "image" (qrImage, empty when the bytes are
    // no picture), "failed", "preparing" or "expired".
    Q_PROPERTY(QString panel READ panel NOTIFY changed)
    Q_PROPERTY(QImage qrImage READ qrImage NOTIFY changed)
    // Empty while hidden.
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    // What the sheet runs on; the app's own when `app` is set.
    struct Services {
        QtExecutor executor;
        AccessAPI::Requests requests;
        SharedSecureStore store;
        TimerService* timers = nullptr;
        // The wall clock the ticket's end is compared with.
        std::shared_ptr<const Clock> clock;
    };
    using Linked = std::function<void(std::string token, AccessConfiguration configuration)>;

    static constexpr double pollInterval = 2;
    static constexpr double failurePause = 3;

    explicit PimDeviceLinkPresenter(QObject* parent = nullptr);
    ~PimDeviceLinkPresenter() override;

    AppContext* app() const noexcept { return app_; }
    // The app's services; the approved access goes to the app's connection
    // model, which adopts it as the device's access.
    void setApp(AppContext* app);
    void setServices(Services services);
    void setOnLinked(Linked onLinked) { onLinked_ = std::move(onLinked); }

    QString state() const;
    QString panel() const;
    const QImage& qrImage() const noexcept { return qrImage_; }
    QString statusText() const;
    QString error() const { return error_.value_or(QString()); }
    bool hasError() const noexcept { return error_.has_value(); }
    static QVariantMap texts();

    const std::optional<DeviceLinkStart>& invitation() const noexcept { return invitation_; }
    const std::string& token() const noexcept { return token_; }
    bool expired() const noexcept { return expired_; }
    bool finished() const noexcept { return finished_; }

    // The sheet was shown: the link task starts.
    Q_INVOKABLE void appear();
    // "Обновить QR-код": the running task ends and a new one starts.
    Q_INVOKABLE void refresh();
    // The sheet went away.
    Q_INVOKABLE void disappear();
    // The screenshot tool's pictures: the sheet in `state` ("preparing",
    // "startFailed", "waiting", "waitingFailed", "expired") with a sample
    // picture, without a service.
    Q_INVOKABLE void preview(const QString& state);

signals:
    void appChanged();
    void changed();
    // The device was linked: the view closes the sheet.
    void dismissRequested();

private:
    void restart();
    // Cancels the link task; a start it has under way cancels its ticket.
    void endTask();
    boost::asio::awaitable<void> link(std::shared_ptr<bool> abandoned);
    boost::asio::awaitable<std::string> chooseKey();
    // POST "v1/auth/device-link/start"; once `abandoned` is set by the time
    // the answer comes, its ticket is cancelled before it is returned.
    static boost::asio::awaitable<DeviceLinkStart> start(AccessAPI::Requests requests, std::string token,
                                                         std::shared_ptr<bool> abandoned);
    // POST "v1/auth/device-link/cancel" in a task of its own; never fails.
    void cancelDetached(const std::string& ticket, const std::string& token) const;
    static boost::asio::awaitable<void> cancelTicket(AccessAPI::Requests requests, std::string ticket,
                                                     std::string token);
    void setInvitation(std::optional<DeviceLinkStart> invitation);
    void setFailure(const std::exception_ptr& failure);

    QPointer<AppContext> app_;
    std::optional<Services> services_;
    std::optional<QtExecutor> bound_;
    Linked onLinked_;
    ModelTask task_;
    std::shared_ptr<bool> abandoned_;
    bool shown_ = false;

    std::optional<DeviceLinkStart> invitation_;
    QImage qrImage_;
    std::string token_;
    std::optional<QString> error_;
    bool expired_ = false;
    bool finished_ = false;
};

}  // namespace qm
