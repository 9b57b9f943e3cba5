// The support chat: the conversation with support (pages of messages merged
// by id, older pages on request, the read marker, attachment images, the
// refresh every 5 seconds while the window is active, one error row) and the
// composer (text, one JPEG attachment, sending with an idempotency key).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include "app/community/model/pim_api.hpp"
#pragma pop_macro("emit")

#include <QImage>
#include <QSize>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "app/connection/model_task.hpp"
#include "app/core/qt_executor.hpp"
#include "app/support/support_message_list.hpp"
#include "platform/core/bytes.hpp"
#include "shared/controlplane/device_access.hpp"

namespace qm {

class AppContext;
class PhotoSources;
class PimRemotePhotos;
class PushDelegate;
class TimerService;

namespace SupportChatTexts {
inline constexpr const char* title = "Поддержка";
inline constexpr const char* subtitle = "Ответ придёт сюда и в уведомлении";
inline constexpr const char* greeting = "Привет! Чем можем помочь?";
inline constexpr const char* older = "Предыдущие сообщения";
inline constexpr const char* retry = "Повторить";
inline constexpr const char* loadImage = "Загрузить изображение";
inline constexpr const char* placeholder = "Сообщение…";
inline constexpr const char* sendLabel = "Отправить сообщение";
inline constexpr const char* sendingLabel = "Отправляем сообщение";
}  // namespace SupportChatTexts

// Made by the chat sheet for each opening (PimSupportChat.qml), so every
// opening starts empty and loads again; lives on the Qt thread. Its view
// task (start) ends when the model goes. A message being sent is not
// stopped by closing the sheet: the service still gets it.
//
// Every failure lands in `error` (the latest wins) and nothing throws out;
// only a successful load clears it. Loads may overlap (the refresh, an older
// page, a retry, the load after a send): each merges its own page against
// the list as it is then, so no message shows twice.
class PimSupportChatModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(qm::SupportMessageList* messages READ messages CONSTANT)
    // The window is active (the scene phase): the refresh and the read
    // marker happen only then.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(QString diagnosticNotice READ diagnosticNotice NOTIFY diagnosticNoticeChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    // The "Предыдущие сообщения" button is shown.
    Q_PROPERTY(bool older READ older NOTIFY olderChanged)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool hasAttachment READ hasAttachment NOTIFY attachmentChanged)
    // The attachment decoded for its preview; null when it does not decode.
    Q_PROPERTY(QImage attachmentPreview READ attachmentPreview NOTIFY attachmentChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    // Nothing to send and not sending: the send button is drawn faint.
    Q_PROPERTY(bool sendDimmed READ sendDimmed NOTIFY canSendChanged)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY busyChanged)
    // The message whose image the full-size sheet shows; empty: none.
    Q_PROPERTY(QString fullImage READ fullImage WRITE setFullImage NOTIFY fullImageChanged)
    Q_PROPERTY(QImage fullImagePicture READ fullImagePicture NOTIFY fullImageChanged)
    Q_PROPERTY(QSizeF fullImageSize READ fullImageSize NOTIFY fullImageChanged)
    // The id of the last message; the view scrolls to it when it changes.
    Q_PROPERTY(QString lastMessageID READ lastMessageID NOTIFY lastMessageIDChanged)

public:
    struct Services {
        PimAPI api;
        QtExecutor executor;
        TimerService* timers = nullptr;
        // The device's access, registering a guest when there is none.
        std::function<boost::asio::awaitable<DeviceAccess>()> ensureAccess = {};
        // The status of a support report waiting for upload, if any.
        std::function<std::optional<std::string>()> pendingStatusText = {};
        std::shared_ptr<PushDelegate> push = {};
        // Attachment bytes through the photo cache, and their decoding.
        PimRemotePhotos* photos = nullptr;
        // Reads of the files the user picks, and work off the Qt thread.
        PhotoSources* files = nullptr;
        // The wall clock, for "Сегодня" and "Вчера".
        std::function<Date()> now = {};
        SupportCalendar calendar = SupportCalendar();
    };

    // The refresh period, on the continuous clock.
    static constexpr double refreshSeconds = 5;
    // The widest an attachment is kept decoded (the full-size sheet's width).
    static constexpr int pictureWidth = 1200;
    // A page that brings new messages and says `more` is followed by the
    // next page at once; this many follow-ups at most per load.
    static constexpr int followUpLimit = 50;

    explicit PimSupportChatModel(QObject* parent = nullptr);
    ~PimSupportChatModel() override;

    AppContext* app() const noexcept { return app_; }
    void setApp(AppContext* app);
    // Without an AppContext (tests, the screenshot tool).
    void use(Services services);

    SupportMessageList* messages() noexcept { return messages_.get(); }
    bool active() const noexcept { return active_; }
    void setActive(bool active);
    QString diagnosticNotice() const { return diagnosticNotice_.value_or(QString()); }
    QString error() const { return error_.value_or(QString()); }
    bool hasError() const noexcept { return error_.has_value(); }
    bool older() const noexcept { return older_; }
    const QString& text() const noexcept { return text_; }
    void setText(const QString& text);
    bool busy() const noexcept { return busy_; }
    bool hasAttachment() const noexcept { return attachment_.has_value(); }
    const std::optional<Bytes>& attachment() const noexcept { return attachment_; }
    const QImage& attachmentPreview() const noexcept { return attachmentPreview_; }
    bool canSend() const;
    bool sendDimmed() const;
    QString sendLabel() const;
    const QString& fullImage() const noexcept { return fullImage_; }
    void setFullImage(const QString& id);
    QImage fullImagePicture() const;
    QSizeF fullImageSize() const { return QSizeF(fullImagePicture().size()); }
    const QString& lastMessageID() const noexcept { return lastMessageID_; }
    const std::string& requestID() const noexcept { return requestID_; }

    // --- Operations (coroutines on the Qt thread; none throws) ---

    // The view task: the pending report's status, the access, push, the
    // first load, then a refresh every 5 seconds while the window is active,
    // until cancelled.
    boost::asio::awaitable<void> start();
    // One page: older than `before`, else newer than the last message (the
    // whole latest page while the list is empty), merged; then the read
    // marker while active. A page that added messages and says `more` is
    // followed by the next newer page, at most followUpLimit times.
    boost::asio::awaitable<void> load(std::optional<std::string> before = std::nullopt);
    boost::asio::awaitable<void> loadOlder();
    // "Повторить": the access, then a load; the error stays until a load succeeds.
    boost::asio::awaitable<void> retry();
    // The attachment of message `id`, through the photo cache; bytes that do
    // not decode change nothing.
    boost::asio::awaitable<void> loadImage(std::string id);
    // Sends the text and the attachment; the same request id while both are
    // unchanged since the last failed attempt, a new one otherwise.
    boost::asio::awaitable<void> send();
    // A file the user chose (a local file URL), read with the attachment's limit.
    boost::asio::awaitable<void> importFile(QUrl file);

    // Checks and converts `bytes` into the attachment (SupportAttachment::prepare);
    // throws its errors, leaving any earlier attachment in place.
    void prepareAttachment(const Bytes& bytes);

    // Shows `messages`, their decoded attachments and `error` without a
    // service (the screenshot tool's pictures).
    void showPreview(const std::vector<SupportMessage>& messages, const std::map<std::string, QImage>& images,
                     std::optional<QString> error);

    // What the view calls.
    Q_INVOKABLE void startChat();
    Q_INVOKABLE void startLoadOlder();
    Q_INVOKABLE void startRetry();
    Q_INVOKABLE void startLoadImage(const QString& id);
    Q_INVOKABLE void startSend();
    Q_INVOKABLE void startImportFile(const QUrl& file);
    // The clipboard's image as the attachment, or the clipboard text in `error`.
    Q_INVOKABLE void pasteFromClipboard();
    Q_INVOKABLE void removeAttachment();

signals:
    void appChanged();
    void activeChanged();
    void diagnosticNoticeChanged();
    void errorChanged();
    void olderChanged();
    void textChanged();
    void busyChanged();
    void attachmentChanged();
    void canSendChanged();
    void fullImageChanged();
    void lastMessageIDChanged();

private:
    // One page; whether it added messages and said `more` (a follow-up is due).
    boost::asio::awaitable<bool> loadPage(std::optional<std::string> before);
    void startTask(boost::asio::awaitable<void> body, bool tied = true);
    void setError(std::optional<QString> error);
    void setFailure(const std::exception_ptr& failure);
    void setOlder(bool older);
    void setBusy(bool busy);
    void setAttachment(std::optional<Bytes> jpeg);
    void refreshNotice();

    QPointer<AppContext> app_;
    std::optional<Services> services_;
    std::optional<QtExecutor> executor_;
    std::unique_ptr<SupportMessageList> messages_;
    std::vector<ModelTask> tasks_;
    bool active_ = true;
    std::optional<QString> diagnosticNotice_;
    std::optional<QString> error_;
    bool older_ = false;
    QString text_;
    bool busy_ = false;
    std::optional<Bytes> attachment_;
    QImage attachmentPreview_;
    QString fullImage_;
    QString lastMessageID_;
    std::string requestID_;
    std::string requestBody_;
};

}  // namespace qm
