// The comments sheet of one post: its comments, writing a new one, deleting
// one's own, reporting another user's and hiding its author.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include "app/community/model/pim_api.hpp"
#pragma pop_macro("emit")

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/community/views/pim_comment_list_model.hpp"
#include "app/connection/model_task.hpp"
#include "app/core/qt_executor.hpp"

namespace qm {

class AppContext;
class PimCommunityModel;

namespace CommentsTexts {
inline constexpr const char* title = "Комментарии";
inline constexpr const char* close = "Закрыть комментарии";
inline constexpr const char* actions = "Действия с комментарием";
inline constexpr const char* remove = "Удалить";
inline constexpr const char* report = "Пожаловаться";
inline constexpr const char* hideAuthor = "Скрыть автора";
inline constexpr const char* emptyTitle = "Пока без комментариев";
inline constexpr const char* emptySubtitle = "Первое мур — за тобой.";
inline constexpr const char* retry = "Повторить";
inline constexpr const char* placeholder = "Написать комментарий…";
inline constexpr const char* fieldLabel = "Твой комментарий";
inline constexpr const char* send = "Отправить комментарий";
inline constexpr const char* deleteTitle = "Удалить комментарий?";
}  // namespace CommentsTexts

// Made by PimCommentsSheet.qml for each presentation, so every opening starts
// empty and loading; lives on the Qt thread. Requests go through the
// community model's routine; the only model operation used is hiding an
// author (setBlocked), which reloads the model's profile and feed.
//
// Loads: the first when the sheet is shown (start(), ended with the sheet),
// then after a send, a deletion, a hidden author and "Повторить". Loads may
// overlap; each has a generation, and only the newest one's answer or
// failure is applied, so a slow answer never puts back a list older than
// the one shown (a comment just sent vanishing, a deleted one returning).
// `loading` is true only until the first applied load ends.
//
// Sending is the one guarded operation (`busy`); the text goes exactly as
// typed. Sends, deletions and hides started from the sheet run to their end
// even when it closes; their answers then go nowhere.
class PimCommentsSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    Q_MOC_INCLUDE("app/community/views/pim_community_model.hpp")
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    // The feed's community model (none: the app's).
    Q_PROPERTY(qm::PimCommunityModel* community READ community WRITE setCommunity NOTIFY communityChanged)
    // The post (a feed row's "post" role); sets postID and postName.
    Q_PROPERTY(QVariant post READ post WRITE setPost NOTIFY postIDChanged)
    Q_PROPERTY(QString postID READ postID WRITE setPostID NOTIFY postIDChanged)
    Q_PROPERTY(QString postName READ postName WRITE setPostName NOTIFY postNameChanged)
    Q_PROPERTY(qm::PimCommentListModel* comments READ comments CONSTANT)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    // Not busy, and the text holds more than white space and line breaks.
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    // The comment whose report sheet is shown; empty: none.
    Q_PROPERTY(QString reporting READ reporting WRITE setReporting NOTIFY reportingChanged)
    // The own comment whose deletion is being confirmed; empty: none.
    Q_PROPERTY(QString deleting READ deleting WRITE setDeleting NOTIFY deletingChanged)
    // The time the comments' ages count to: that of the last applied load.
    Q_PROPERTY(QDateTime now READ now NOTIFY nowChanged)
    // Every fixed text, by the names of CommentsTexts.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    struct Services {
        PimCommunityModel* community = nullptr;  // none: the one set already
        QtExecutor executor;
    };

    explicit PimCommentsSheetModel(QObject* parent = nullptr);
    ~PimCommentsSheetModel() override;

    AppContext* app() const noexcept { return app_; }
    void setApp(AppContext* app);
    PimCommunityModel* community() const;
    void setCommunity(PimCommunityModel* community);
    // Without an AppContext (tests, the screenshot tool).
    void use(Services services);

    const QVariant& post() const noexcept { return post_; }
    void setPost(const QVariant& post);
    const QString& postID() const noexcept { return postID_; }
    void setPostID(const QString& id);
    const QString& postName() const noexcept { return postName_; }
    void setPostName(const QString& name);
    PimCommentListModel* comments() noexcept { return &comments_; }
    const QString& text() const noexcept { return text_; }
    void setText(const QString& text);
    bool busy() const noexcept { return busy_; }
    bool loading() const noexcept { return loading_; }
    QString error() const { return error_.value_or(QString()); }
    bool hasError() const noexcept { return error_.has_value(); }
    bool canSend() const;
    const QString& reporting() const noexcept { return reporting_; }
    void setReporting(const QString& id);
    const QString& deleting() const noexcept { return deleting_; }
    void setDeleting(const QString& id);
    const QDateTime& now() const noexcept { return now_; }
    static QVariantMap texts();

    // --- Operations (coroutines on the Qt thread; none throws) ---
    // GET "posts/<post id>/comments".
    boost::asio::awaitable<void> load();
    // POST "posts/<post id>/comments" {"text": the text as typed}; then the
    // field empties, the list reloads and scrolls to its last comment.
    boost::asio::awaitable<void> send();
    // POST "comments/<id>/delete" {}; then the list reloads.
    boost::asio::awaitable<void> deleteComment(std::string id);
    // Hides the author of the comment through the community model, then
    // reloads (also when hiding failed: the model shows that failure).
    boost::asio::awaitable<void> hideAuthor(std::string commentID);

    // Shows `comments` and `error` with nothing asked of the service (the
    // screenshot tool's pictures).
    void showPreview(std::vector<CommunityComment> comments, std::optional<QString> error);

    // What the view calls.
    // The sheet is shown: the first load, ended with the sheet.
    Q_INVOKABLE void start();
    // "Повторить".
    Q_INVOKABLE void startLoad();
    Q_INVOKABLE void startSend();
    // "Удалить" of the confirmation: the deletion starts and the
    // confirmation closes at once.
    Q_INVOKABLE void confirmDeletion();
    Q_INVOKABLE void startHideAuthor(const QString& commentID);

signals:
    void appChanged();
    void communityChanged();
    void postIDChanged();
    void postNameChanged();
    void textChanged();
    void busyChanged();
    void loadingChanged();
    void errorChanged();
    void canSendChanged();
    void reportingChanged();
    void deletingChanged();
    void nowChanged();
    // A send went through and the list reloaded: the view shows its last row.
    void scrollToLatest();

private:
    void startTask(boost::asio::awaitable<void> body, bool tied);
    void setBusy(bool busy);
    void setLoading(bool loading);
    void setError(std::optional<QString> error);
    void setFailure(const std::exception_ptr& failure);

    QPointer<AppContext> app_;
    QPointer<PimCommunityModel> community_;
    std::optional<QtExecutor> executor_;
    std::vector<ModelTask> tasks_;

    QVariant post_;
    QString postID_;
    QString postName_;
    PimCommentListModel comments_;
    QString text_;
    bool busy_ = false;
    bool loading_ = true;
    std::optional<QString> error_;
    QString reporting_;
    QString deleting_;
    QDateTime now_ = QDateTime::currentDateTimeUtc();
    // Raised by every load as it starts; only the newest load's end counts.
    std::uint64_t loadGeneration_ = 0;
};

}  // namespace qm
