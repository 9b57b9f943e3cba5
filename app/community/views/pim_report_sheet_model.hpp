// The complaint sheet's state and its one request: the user writes what is
// wrong with a post or a comment and sends it to the community service.
#pragma once

#include <functional>

// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include "app/community/model/pim_api.hpp"
#pragma pop_macro("emit")

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/core/qt_executor.hpp"

namespace qm {

class AppContext;

namespace ReportTexts {
inline constexpr const char* formTitle = "Что случилось?";
inline constexpr const char* sentTitle = "Жалоба отправлена";
inline constexpr const char* prompt = "Расскажи, что не так с фотографией или комментарием.";
inline constexpr const char* placeholder = "Причина жалобы";
inline constexpr const char* submit = "Отправить жалобу";
inline constexpr const char* submitting = "Отправляем…";
inline constexpr const char* thanks = "Мы проверим публикацию. Спасибо, что помогаешь заботиться о ленте.";
inline constexpr const char* done = "Готово";
}  // namespace ReportTexts

// Made by the sheet for each presentation (PimReportSheet.qml) with the
// post's id and, for a comment, the comment's id; it changes nothing but its
// own state. Lives on the Qt thread. A sent complaint runs to its end even
// when the sheet closes first; its answer then goes nowhere.
//
// States: the form (busy false) → sending (busy true) → the form again after
// a failure (the reason kept, the failure shown and kept during the next
// attempt) or, after success, the thank-you state (sent), final.
class PimReportSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    // The app's objects: the community routine the complaint goes through.
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(QString postID READ postID WRITE setPostID NOTIFY postIDChanged)
    Q_PROPERTY(QString commentID READ commentID WRITE setCommentID NOTIFY commentIDChanged)
    Q_PROPERTY(QString reason READ reason WRITE setReason NOTIFY reasonChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool sent READ sent NOTIFY sentChanged)
    // The last failure's text; empty while there is none (hasError).
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY canSubmitChanged)
    Q_PROPERTY(QString title READ title NOTIFY sentChanged)
    Q_PROPERTY(QString submitTitle READ submitTitle NOTIFY busyChanged)
    Q_PROPERTY(QString promptText READ promptText CONSTANT)
    Q_PROPERTY(QString placeholderText READ placeholderText CONSTANT)
    Q_PROPERTY(QString thanksText READ thanksText CONSTANT)
    Q_PROPERTY(QString doneText READ doneText CONSTANT)

public:
    explicit PimReportSheetModel(QObject* parent = nullptr);

    AppContext* app() const noexcept { return app_; }
    void setApp(AppContext* app);
    // How a complaint body is sent (it throws what the routine throws).
    using Sender = std::function<boost::asio::awaitable<void>(json::Json)>;
    // Without an AppContext: the routine and the Qt executor to use.
    void use(PimAPI api, QtExecutor executor);
    // Any other sender (the screenshot tool draws the states without a service).
    void use(Sender sender, QtExecutor executor);

    const QString& postID() const noexcept { return postID_; }
    void setPostID(const QString& id);
    const QString& commentID() const noexcept { return commentID_; }
    void setCommentID(const QString& id);
    const QString& reason() const noexcept { return reason_; }
    void setReason(const QString& reason);
    bool busy() const noexcept { return busy_; }
    bool sent() const noexcept { return sent_; }
    QString error() const { return error_.value_or(QString()); }
    bool hasError() const noexcept { return error_.has_value(); }
    // Not while sending, and not for a reason of only white space and line breaks.
    bool canSubmit() const;
    QString title() const;
    QString submitTitle() const;
    static QString promptText() { return QString::fromUtf8(ReportTexts::prompt); }
    static QString placeholderText() { return QString::fromUtf8(ReportTexts::placeholder); }
    static QString thanksText() { return QString::fromUtf8(ReportTexts::thanks); }
    static QString doneText() { return QString::fromUtf8(ReportTexts::done); }

    // The JSON body of the complaint: {"postID", "commentID" (empty for a
    // post, never left out), "reason" exactly as typed}.
    static json::Json body(const QString& postID, const QString& commentID, const QString& reason);

    // The submit button: sends POST "report" with body() through the
    // community routine; any reply that decodes as {"ok": Bool} is success.
    // Does nothing unless canSubmit.
    Q_INVOKABLE void submit();

signals:
    void appChanged();
    void postIDChanged();
    void commentIDChanged();
    void reasonChanged();
    void busyChanged();
    void sentChanged();
    void errorChanged();
    void canSubmitChanged();

private:
    void setBusy(bool busy);
    void finish(std::exception_ptr failure);

    QPointer<AppContext> app_;
    Sender send_;
    std::optional<QtExecutor> executor_;
    QString postID_;
    QString commentID_;
    QString reason_;
    bool busy_ = false;
    bool sent_ = false;
    std::optional<QString> error_;
};

}  // namespace qm
