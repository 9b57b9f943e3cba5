// The rules of the web account sheet "Тариф и подписки": the account's short
// summary from the billing store, and the way to the personal web account
// page: a personal link from the control plane, accepted only on the
// product's own host over HTTPS, with "cash=1" added to its query, opened in
// the desktop's browser. PimDirectBillingSheet.qml lays it out.
#pragma once

#include <optional>
#include <string>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "app/connection/model_task.hpp"
#include "platform/core/date.hpp"

namespace qm {

class AppContext;
class PimBillingStore;

// The link the control plane gave, made ready to open: none when it does not
// parse, its scheme is not exactly "https" or its host is not exactly the
// host of `webHost` (port, path, user and fragment are not looked at). The query
// keeps every item it had, in order, an existing "cash" too, and gains
// "cash=1" at its end.
std::optional<std::string> webAccountLink(const std::string& link, const std::string& webHost);

// The account summary's validity line for an `expiresAt` text at `now`:
// "До <date>" while it lies ahead, else "Истёк <date>", the date as day,
// month's full name and year in "ru_RU"; none when the text is not an
// internet date-time (with or without fractional seconds).
std::optional<QString> validityLine(const std::string& expiresAt, Date now);

// Made by each web account sheet, on the Qt thread; the sheet's own state
// (`opening`, `error`) starts fresh with it. Failures are texts, never
// exceptions: the sheet's own last failure, else the store's.
class PimDirectBillingPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    // The product's web host (ProductSite.webHost): the only host opened.
    Q_PROPERTY(QString webHost READ webHost WRITE setWebHost NOTIFY webHostChanged)
    Q_PROPERTY(bool opening READ opening NOTIFY openingChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)
    Q_PROPERTY(bool showsAccount READ showsAccount NOTIFY viewChanged)
    Q_PROPERTY(QString validity READ validity NOTIFY viewChanged)
    Q_PROPERTY(QString devices READ devices NOTIFY viewChanged)
    Q_PROPERTY(QString buttonTitle READ buttonTitle NOTIFY openingChanged)

public:
    explicit PimDirectBillingPresenter(QObject* parent = nullptr);
    ~PimDirectBillingPresenter() override;

    AppContext* app() const noexcept { return app_; }
    void setApp(AppContext* app);
    QString webHost() const { return QString::fromStdString(webHost_); }
    void setWebHost(const QString& host);
    bool opening() const noexcept { return opening_; }
    QString errorText() const;
    bool showsAccount() const;
    QString validity() const;
    QString devices() const;
    QString buttonTitle() const;

    // The sheet's load of the account, each time it is shown.
    Q_INVOKABLE void load();
    // "Открыть личный кабинет": asks for the link and opens it; ignored while
    // a request is out.
    Q_INVOKABLE void openAccount();

signals:
    void appChanged();
    void webHostChanged();
    void openingChanged();
    void viewChanged();

private:
    PimBillingStore* store() const;
    boost::asio::awaitable<void> openWebAccount();
    void setOpening(bool value);
    void setError(std::optional<QString> text);

    QPointer<AppContext> app_;
    std::string webHost_;
    bool opening_ = false;
    std::optional<QString> error_;
    std::vector<QMetaObject::Connection> watching_;
    ModelTask task_;
};

}  // namespace qm
