/*
 * Runs a support conversation and its composer as coroutines that publish their results through Qt
 * properties. use() must supply the services first; until then the operations return at once and
 * startTask() starts nothing. start() gains access, loads, and then polls; the loads it and the
 * other operations make pass through loadPage(), which merges into messages_, moves the read
 * marker and sets or clears the error. send() works from the composer's text and attachment, and
 * reuses its request key as long as neither has changed since a failed attempt.
 */
#include "app/support/pim_support_chat_model.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QUuid>

#include "app/community/model/pim_path.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "app/community/views/pim_remote_photos.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/photo_sources.hpp"
#include "app/shell/push_delegate.hpp"
#include "app/support/support_attachment.hpp"
#include "platform/core/osta_error.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/connectionstate/support_report_lifecycle.hpp"
#include "shared/controlplane/device_access_operations.hpp"

namespace qm {

namespace asio = boost::asio;

namespace {

// A random UUID in upper case without braces, used as the key of one message.
std::string newRequestID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// The attachment's preview: the whole picture within 124 pixels (a 62-point
// square at twice the density).
QImage previewOf(const Bytes& jpeg) {
    const auto decoded = PimRemotePhotos::decodeNow(jpeg, QSize(124, 124), PimRemotePhotos::Scaling::fill);
    // A picture that does not decode gives a null image; the attachment itself is still kept.
    return decoded ? decoded->image : QImage();
}

}  // namespace

// The clock is a placeholder fixed at Unix time 0 until use() brings a real one. The request id
// made here is replaced by the first send, because requestBody_ starts empty.
PimSupportChatModel::PimSupportChatModel(QObject* parent)
    : QObject(parent),
      messages_(std::make_unique<SupportMessageList>(SupportCalendar(), [] { return Date::fromUnix(0); }, this)),
      requestID_(newRequestID()) {
    // Compares the id at the end of the list, so older messages inserted at the front emit nothing
    // and the view does not jump to the bottom.
    const auto followLast = [this] {
        const QString last = messages_->rowCount() > 0 ? QString::fromStdString(messages_->items().back().id) : QString();
        if (last == lastMessageID_) return;
        lastMessageID_ = last;
        emit lastMessageIDChanged();
    };
    connect(messages_.get(), &QAbstractItemModel::rowsInserted, this, followLast);
    connect(messages_.get(), &QAbstractItemModel::rowsRemoved, this, followLast);
}

PimSupportChatModel::~PimSupportChatModel() {
    // Reaches only the tied tasks; the others were never put in tasks_.
    for (const auto& task : tasks_) task.cancel();
}

void PimSupportChatModel::setApp(AppContext* app) {
    // Setting the same app again does not rebuild the services. A null app changes app_ alone and
    // leaves the services already in use.
    if (app_ == app) return;
    app_ = app;
    if (app) {
        CoreServices& core = app->services();
        Services services{.api = app->community(), .executor = app->executor()};
        services.timers = &core.runtime().timers();
        // The lambda keeps its own copies of the requests and the store, and it lives in
        // services_, so they remain while the coroutine it returned is running.
        services.ensureAccess = [requests = *app->backends().requests, store = core.sharedStore()] {
            return ensureDeviceAccess(requests, store);
        };
        services.pendingStatusText = [store = core.sharedStore()] {
            return SupportConnectionReport::pendingStatusText(store);
        };
        services.push = app->backends().push;
        services.photos = app->communityModel()->remotePhotos();
        services.files = app->photos();
        services.now = [clock = core.sharedClock()] { return clock->now(); };
        use(std::move(services));
    }
    emit appChanged();
}

void PimSupportChatModel::use(Services services) {
    executor_ = services.executor.boundTo(this);
    // The calendar and the clock are taken before services is moved from on the last line. With no
    // clock given, the list keeps the one it has.
    messages_->setCalendar(services.calendar);
    if (services.now) messages_->setClock(services.now);
    services_.emplace(std::move(services));
}

// --- Published state ---

void PimSupportChatModel::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    emit activeChanged();
}

void PimSupportChatModel::setText(const QString& text) {
    if (text_ == text) return;
    // Both flags are read before and after the change, so typing a second letter emits textChanged
    // alone, while the first letter or clearing the field also emits canSendChanged.
    const bool could = canSend();
    const bool dimmed = sendDimmed();
    text_ = text;
    emit textChanged();
    if (could != canSend() || dimmed != sendDimmed()) emit canSendChanged();
}

// Text of spaces only does not count, but an attachment alone is enough. While not busy this is
// the exact opposite of sendDimmed(); while busy both are false, so the button is neither usable
// nor faint.
bool PimSupportChatModel::canSend() const { return !busy_ && (!text_.trimmed().isEmpty() || attachment_); }

bool PimSupportChatModel::sendDimmed() const { return !busy_ && text_.trimmed().isEmpty() && !attachment_; }

QString PimSupportChatModel::sendLabel() const {
    return QString::fromUtf8(busy_ ? SupportChatTexts::sendingLabel : SupportChatTexts::sendLabel);
}

void PimSupportChatModel::setFullImage(const QString& id) {
    if (fullImage_ == id) return;
    fullImage_ = id;
    emit fullImageChanged();
}

QImage PimSupportChatModel::fullImagePicture() const {
    // Null until loadImage() has added this message's picture to the list.
    return fullImage_.isEmpty() ? QImage() : messages_->image(fullImage_.toStdString());
}

void PimSupportChatModel::setError(std::optional<QString> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    emit errorChanged();
}

void PimSupportChatModel::setFailure(const std::exception_ptr& failure) {
    setError(QString::fromStdString(failureText(failure)));
}

void PimSupportChatModel::setOlder(bool older) {
    if (older_ == older) return;
    older_ = older;
    emit olderChanged();
}

void PimSupportChatModel::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    emit busyChanged();
    // canSend and sendDimmed both depend on busy_ but notify through their own signal, so it has
    // to be emitted here too.
    emit canSendChanged();
}

void PimSupportChatModel::setAttachment(std::optional<Bytes> jpeg) {
    const bool could = canSend();
    const bool dimmed = sendDimmed();
    // The preview is decoded before the bytes are moved into attachment_; after the move jpeg no
    // longer holds them.
    attachmentPreview_ = jpeg ? previewOf(*jpeg) : QImage();
    attachment_ = std::move(jpeg);
    emit attachmentChanged();
    if (could != canSend() || dimmed != sendDimmed()) emit canSendChanged();
}

void PimSupportChatModel::refreshNotice() {
    // Stays empty when there are no services or no pending report, which clears a notice shown
    // earlier.
    std::optional<QString> notice;
    if (services_ && services_->pendingStatusText) {
        if (auto text = services_->pendingStatusText()) notice = QString::fromStdString(*text);
    }
    if (notice == diagnosticNotice_) return;
    diagnosticNotice_ = std::move(notice);
    emit diagnosticNoticeChanged();
}

// --- The conversation ---

asio::awaitable<void> PimSupportChatModel::start() {
    if (!services_) co_return;
    refreshNotice();
    bool ready = true;
    try {
        co_await services_->ensureAccess();
    } catch (...) {
        const auto failure = std::current_exception();
        if (isCancellationFailure(failure)) co_return;
        setFailure(failure);
        // A failed access skips push and the first load but not the refresh loop, so the chat can
        // still fill on a later round.
        ready = false;
    }
    if (ready) {
        if (services_->push) co_await services_->push->enablePush(true);
        co_await load();
    }
    while (true) {
        try {
            co_await sleepContinuously(*services_->timers, refreshSeconds);
        } catch (const Error&) {
            co_return;  // cancelled: the sheet went away
        }
        // An inactive window skips the round but keeps the timer going; after it becomes active,
        // the next load comes with the next tick, up to 5 seconds later.
        if (!active_) continue;
        refreshNotice();
        co_await load();
    }
}

asio::awaitable<void> PimSupportChatModel::load(std::optional<std::string> before) {
    // A newer page that added messages and says `more` is followed by the
    // next one; a page that added nothing ends the run whatever it says, so a
    // service that keeps saying `more` cannot keep the chat asking.
    bool followUp = co_await loadPage(before);
    // Each round passes no `before`, so it asks for what follows the message that is last by then.
    // With a limit of 50, one load makes at most 51 page requests; an older page is never followed
    // up.
    for (int round = 0; !before && followUp && round < followUpLimit; ++round) followUp = co_await loadPage(std::nullopt);
}

asio::awaitable<bool> PimSupportChatModel::loadPage(std::optional<std::string> before) {
    if (!services_) co_return false;
    PimQuery query;
    // Noted before the request, since the merge below fills the list and the answer is needed
    // afterwards to interpret `more`.
    const bool wasEmpty = messages_->rowCount() == 0;
    if (before) {
        query.emplace_back("before", *before);
    } else if (!wasEmpty) {
        // With a last message of id 7 the service is asked for what comes after 7; an empty list
        // sends no bounds at all.
        query.emplace_back("after", messages_->items().back().id);
    }
    SupportPage page;
    try {
        page = co_await services_->api.request<SupportPage>("support", "GET", std::nullopt, std::move(query));
    } catch (...) {
        const auto failure = std::current_exception();
        if (!isCancellationFailure(failure)) setFailure(failure);
        co_return false;
    }
    const std::size_t added = messages_->merge(page.messages, before.has_value());
    // For the first page or an older one, `more` is about earlier messages and decides the button.
    // For a newer page it is about later ones, so the button must not change.
    if (before || wasEmpty) setOlder(page.more);

    // Sent after each page while active, even one that added nothing, so messages that arrived
    // while the window was inactive get marked once it is active again.
    if (messages_->rowCount() > 0 && active_) {
        json::Json marker = json::Json::object();
        marker["id"] = messages_->items().back().id;
        try {
            co_await services_->api.request<PimOK>("support/read", "POST", std::move(marker));
        } catch (...) {
            const auto failure = std::current_exception();
            if (!isCancellationFailure(failure)) setFailure(failure);
            // The merged messages stay, but the error is not cleared and no follow-up page is
            // asked for.
            co_return false;
        }
    }
    setError(std::nullopt);
    co_return !before && page.more && added > 0;
}

asio::awaitable<void> PimSupportChatModel::loadOlder() {
    std::optional<std::string> first;
    // With an empty list there is no first id, and the load becomes an ordinary one for the latest
    // page.
    if (messages_->rowCount() > 0) first = messages_->items().front().id;
    co_await load(std::move(first));
}

asio::awaitable<void> PimSupportChatModel::retry() {
    if (!services_) co_return;
    try {
        co_await services_->ensureAccess();
    } catch (...) {
        const auto failure = std::current_exception();
        if (!isCancellationFailure(failure)) setFailure(failure);
        // Without access no load is tried, so the access error remains on screen.
        co_return;
    }
    co_await load();
}

asio::awaitable<void> PimSupportChatModel::loadImage(std::string id) {
    if (!services_ || !services_->photos) co_return;
    std::optional<PimRemotePhotos::Decoded> decoded;
    try {
        auto bytes = co_await services_->photos->bytes(PimPath::supportImage(id));
        decoded = co_await services_->photos->decode(std::move(bytes), QSize(pictureWidth, 0),
                                                     PimRemotePhotos::Scaling::fit);
    } catch (...) {
        const auto failure = std::current_exception();
        if (!isCancellationFailure(failure)) setFailure(failure);
        co_return;
    }
    // Bytes the cache took but that do not decode leave the button in place.
    if (!decoded) co_return;
    messages_->addImage(id, decoded->image);
    // The id has not changed but its picture has, so an open full-size sheet must be told to read
    // it again.
    if (fullImage_ == QString::fromStdString(id)) emit fullImageChanged();
}

// --- The composer ---

asio::awaitable<void> PimSupportChatModel::send() {
    // Set before the first suspension, busy_ makes a second send return here while one is under
    // way.
    if (busy_ || !services_) co_return;
    setBusy(true);
    const std::string image = attachment_ ? base64::encode(*attachment_) : std::string();
    std::string fingerprint = text_.toStdString();
    // Base64 holds no NUL, so the separator keeps the parts apart: text "ab" with image "cd"
    // cannot match text "abcd" with no image.
    fingerprint.push_back('\0');
    fingerprint += image;
    // The same key while the text and the image are those of the last
    // attempt, so the service can tell a repeat; any change is a new message.
    if (fingerprint != requestBody_) {
        requestBody_ = std::move(fingerprint);
        requestID_ = newRequestID();
    }
    json::Json body = json::Json::object();
    body["requestID"] = requestID_;
    body["text"] = text_.toStdString();
    body["image"] = image;
    try {
        co_await services_->api.request<SupportSent>("support", "POST", std::move(body));
    } catch (...) {
        // The text, the attachment and requestBody_ all stay, so pressing send again repeats the
        // message under the same key.
        setFailure(std::current_exception());
        setBusy(false);
        co_return;
    }
    setText(QString());
    setAttachment(std::nullopt);
    // A fingerprint has at least its NUL and never equals an empty string, so sending "ok" again
    // after a success gets a new key.
    requestBody_.clear();
    co_await load();
    setBusy(false);
}

void PimSupportChatModel::prepareAttachment(const Bytes& bytes) { setAttachment(SupportAttachment::prepare(bytes)); }

asio::awaitable<void> PimSupportChatModel::importFile(QUrl file) {
    if (!services_ || !services_->files) co_return;
    try {
        // A named local: GCC 12 destroys a temporary of a co_await expression twice.
        PhotoFileTexts texts{std::string(SupportAttachment::tooLargeText),
                             std::string(SupportAttachment::unreadableText)};
        Bytes bytes = co_await services_->files->read(std::move(file), SupportAttachment::limit, std::move(texts));
        // The lambda owns the bytes because the conversion runs off the Qt thread; the result is
        // set only after the coroutine resumes.
        std::function<Bytes()> convert = [bytes = std::move(bytes)] { return SupportAttachment::prepare(bytes); };
        Bytes jpeg = co_await services_->files->offThread<Bytes>(std::move(convert));
        setAttachment(std::move(jpeg));
    } catch (...) {
        const auto failure = std::current_exception();
        if (!isCancellationFailure(failure)) setFailure(failure);
    }
}

void PimSupportChatModel::pasteFromClipboard() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const auto jpeg = clipboard ? SupportAttachment::encodeJpeg(clipboard->image()) : std::nullopt;
    if (!jpeg) {
        setError(QString::fromUtf8(SupportAttachment::clipboardText.data(),
                                   qsizetype(SupportAttachment::clipboardText.size())));
        return;
    }
    // This is called straight from the view, so an error thrown by the preparation has to end here
    // as the error row.
    try {
        prepareAttachment(*jpeg);
    } catch (...) {
        setFailure(std::current_exception());
    }
}

void PimSupportChatModel::removeAttachment() { setAttachment(std::nullopt); }

void PimSupportChatModel::showPreview(const std::vector<SupportMessage>& messages,
                                      const std::map<std::string, QImage>& images, std::optional<QString> error) {
    // Merged the way a newer page is, with no request and no read marker.
    messages_->merge(messages, false);
    for (const auto& [id, image] : images) messages_->addImage(id, image);
    setError(std::move(error));
}

// --- Starting operations from the view ---

void PimSupportChatModel::startTask(asio::awaitable<void> body, bool tied) {
    if (!executor_) return;
    // Finished tasks are dropped on each start, so tasks_ does not grow while the chat stays open.
    std::erase_if(tasks_, [](const ModelTask& task) { return task.finished(); });
    auto task = ModelTask::spawn(*executor_, std::move(body), [](std::exception_ptr failure) {
        // The operations publish their failures themselves; one escaping is a fault.
        if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
    });
    // Only tied tasks are kept for the destructor to cancel.
    if (tied) tasks_.push_back(std::move(task));
}

// The one tied task: its loop has no end of its own and stops only by cancellation.
void PimSupportChatModel::startChat() { startTask(start()); }
void PimSupportChatModel::startLoadOlder() { startTask(loadOlder(), false); }
void PimSupportChatModel::startRetry() { startTask(retry(), false); }
void PimSupportChatModel::startLoadImage(const QString& id) { startTask(loadImage(id.toStdString()), false); }
// Not cancelled when the sheet closes: the message still goes out.
void PimSupportChatModel::startSend() { startTask(send(), false); }
void PimSupportChatModel::startImportFile(const QUrl& file) { startTask(importFile(file), false); }

}  // namespace qm
