/*
 * Links this device to an account by QR code: link() starts a ticket, shows its picture and polls
 * until a configuration arrives or the ticket's time is over. appear() and refresh() go through
 * restart(), which ends the current task before it spawns the next, and does nothing until
 * services are set. The view's state, panel and status text are derived from invitation_, error_,
 * expired_ and finished_, so code that changes these has to emit changed() afterwards. Tickets no
 * longer wanted are cancelled by the next link(), by disappear() or by a start() that finds itself
 * abandoned.
 */
#include "app/billing/views/pim_device_link_presenter.hpp"

#include <QByteArray>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/billing/views/pim_picture.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/shell/app_context.hpp"
#include "platform/runtime/uncancelled.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/device_access_operations.hpp"

// GCC 12 takes some of Asio's coroutine frames for ordinary allocations and
// warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;
using Account = SharedSecureStore::Account;

namespace {

constexpr const char* startPath = "v1/auth/device-link/start";
constexpr const char* pollPath = "v1/auth/device-link/poll";
constexpr const char* cancelPath = "v1/auth/device-link/cancel";

// The five minutes are fixed text; the end that link() keeps to is the ticket's expiresAt.
const QString waitingText = QStringLiteral("Ожидаем подтверждение на телефоне · QR действует 5 минут");
const QString expiredText = QStringLiteral("QR-код истёк. Обнови его, чтобы продолжить.");

}  // namespace

PimDeviceLinkPresenter::PimDeviceLinkPresenter(QObject* parent) : QObject(parent) {}

// Does nothing more when the view already called disappear(), because shown_ is false by then.
PimDeviceLinkPresenter::~PimDeviceLinkPresenter() { disappear(); }

void PimDeviceLinkPresenter::setApp(AppContext* app) {
    if (app_ == app) return;
    app_ = app;
    if (app) {
        CoreServices& core = app->services();
        setServices(Services{app->executor(), app->backends().requests.value_or(core.requests()), core.sharedStore(),
                             &core.runtime().timers(), core.sharedClock()});
        // The approval may come long after this call, so the callback holds the context weakly and
        // drops the access if the context or its model is gone.
        QPointer<AppContext> context = app;
        onLinked_ = [context](std::string token, AccessConfiguration configuration) {
            if (context && context->model()) context->model()->activate(std::move(token), std::move(configuration));
        };
    }
    emit appChanged();
}

void PimDeviceLinkPresenter::setServices(Services services) {
    // Bound first, since the next line moves the executor away. restart() relies on bound_ being
    // set whenever services_ is.
    bound_ = services.executor.boundTo(this);
    services_ = std::move(services);
}

QVariantMap PimDeviceLinkPresenter::texts() {
    return {
        {QStringLiteral("title"), QStringLiteral("Привязать устройство")},
        {QStringLiteral("instructions"),
         QStringLiteral("Открой Квиллмир на телефоне, войди в аккаунт и перейди в Профиль → Устройства → Привязать "
                        "устройство. Отсканируй этот QR-код и подтверди вход.")},
        {QStringLiteral("failed"), QStringLiteral("Не удалось создать QR-код")},
        {QStringLiteral("preparing"), QStringLiteral("Готовим QR-код…")},
        {QStringLiteral("refresh"), QStringLiteral("Обновить QR-код")},
        {QStringLiteral("sharedAccount"),
         QStringLiteral("Войдёшь в общий аккаунт: тариф, устройства, профиль и котики будут общими. Аккаунты, "
                        "которыми ты входишь на этом компьютере, не изменятся.")},
        {QStringLiteral("owner"),
         QStringLiteral("Для привязки другого устройства открой Квиллмир на авторизованном телефоне: Профиль → "
                        "Устройства → Привязать устройство. Камера нужна только на телефоне.")},
    };
}

// The order matters: invitation_ stays set after linking and after expiry. An error counts as
// "startFailed" only without a ticket, so a failed poll still reads "waiting" while hasError() is
// true.
QString PimDeviceLinkPresenter::state() const {
    if (finished_) return QStringLiteral("linked");
    if (invitation_) return expired_ ? QStringLiteral("expired") : QStringLiteral("waiting");
    return error_ ? QStringLiteral("startFailed") : QStringLiteral("preparing");
}

// A failed poll keeps the picture on screen, because the ticket can still be approved; "failed"
// needs an error and no ticket.
QString PimDeviceLinkPresenter::panel() const {
    if (invitation_ && !expired_) return QStringLiteral("image");
    if (!invitation_ && error_) return QStringLiteral("failed");
    if (!expired_) return QStringLiteral("preparing");
    return QStringLiteral("expired");
}

QString PimDeviceLinkPresenter::statusText() const {
    // Tested before invitation_, which an expired ticket leaves set.
    if (expired_) return expiredText;
    if (invitation_) return waitingText;
    return {};
}

void PimDeviceLinkPresenter::appear() {
    shown_ = true;
    restart();
}

void PimDeviceLinkPresenter::refresh() {
    if (shown_) restart();
}

void PimDeviceLinkPresenter::disappear() {
    if (!shown_) return;
    shown_ = false;
    endTask();
    // invitation_ is kept, so if the sheet is shown again link() sends another cancel for the same
    // ticket before it starts a new one.
    if (!finished_ && invitation_) cancelDetached(invitation_->ticket, token_);
}

void PimDeviceLinkPresenter::endTask() {
    task_.cancel();
    task_ = {};
    // Cancelling the task does not stop a start() under way. It shares this flag and reads it once
    // its answer is there; the reset only gives up this side's hold on it.
    if (abandoned_) *abandoned_ = true;
    abandoned_.reset();
}

void PimDeviceLinkPresenter::preview(const QString& state) {
    endTask();
    error_.reset();
    expired_ = state == QStringLiteral("expired");
    if (state == QStringLiteral("preparing") || state == QStringLiteral("startFailed")) {
        setInvitation(std::nullopt);
    } else {
        DeviceLinkStart sample;
        sample.ticket = "preview";
        setInvitation(sample);
        // The sample ticket has no PNG bytes, so setInvitation() left the picture null; it has to
        // be set after that call.
        qrImage_ = sampleQRPicture();
    }
    if (state == QStringLiteral("startFailed") || state == QStringLiteral("waitingFailed")) {
        error_ = QString::fromUtf8(AccessAPIError::uncertainText.data(), qsizetype(AccessAPIError::uncertainText.size()));
    }
    emit changed();
}

void PimDeviceLinkPresenter::restart() {
    if (!services_) return;
    endTask();
    // Each run gets a flag of its own: an older start() keeps its copy, already true, and is not
    // revived by the new run.
    abandoned_ = std::make_shared<bool>(false);
    task_ = ModelTask::spawn(*bound_, link(abandoned_), [](std::exception_ptr failure) {
        if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
    });
}

// Ticket and picture change together, so no code of an earlier ticket stays visible. Bytes that
// are no picture leave a null image, but the ticket is still polled.
void PimDeviceLinkPresenter::setInvitation(std::optional<DeviceLinkStart> invitation) {
    invitation_ = std::move(invitation);
    qrImage_ = QImage();
    if (invitation_) {
        const auto& png = invitation_->qrPNG;
        qrImage_ = QImage::fromData(QByteArray(reinterpret_cast<const char*>(png.data()), qsizetype(png.size())));
    }
}

void PimDeviceLinkPresenter::setFailure(const std::exception_ptr& failure) {
    error_ = QString::fromStdString(failureText(failure));
    emit changed();
}

asio::awaitable<void> PimDeviceLinkPresenter::link(std::shared_ptr<bool> abandoned) {
    // A copy in the coroutine's frame, so a setServices() call during one of the waits does not
    // change what this run polls with.
    const Services services = *services_;
    // token_ is still the key this ticket was started with; chooseKey() further down may replace
    // it.
    if (invitation_) co_await cancelTicket(services.requests, invitation_->ticket, token_);
    // cancelTicket() swallows every exception, cancellation included, so it has to be asked for
    // here. Returning before the ticket is cleared leaves it for the next run or disappear() to
    // cancel.
    if (co_await taskCancelled()) co_return;
    setInvitation(std::nullopt);
    error_.reset();
    expired_ = false;
    emit changed();

    // C++ allows no co_await inside a catch block, so the failure is carried out of it and handled
    // below.
    std::exception_ptr failure;
    try {
        token_ = co_await chooseKey();
        // A sign-in that binds this device resumes with the same key.
        services.store.save(token_, Account::pendingApple);
        // The start runs to its end even when the task is cancelled meanwhile
        // (or the sheet is gone), and then cancels the ticket itself.
        DeviceLinkStart answer = co_await asio::co_spawn(
            services.executor, start(services.requests, token_, std::move(abandoned)), uncancelledAwaitable());
        if (co_await taskCancelled()) co_return;
        setInvitation(std::move(answer));
        emit changed();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isCancellationFailure(failure)) std::rethrow_exception(failure);
        // A failure that arrives after cancellation must not put its error over the state of a
        // newer run.
        if (co_await taskCancelled()) co_return;
        setFailure(failure);
        co_return;
    }

    // Encoded once, as each poll of this run sends the same ticket and key.
    const std::string body = json::encodeText(DeviceLinkTicketBody{invitation_->ticket, token_},
                                              AccessAPI::serviceCoder());
    while (!(co_await taskCancelled()) && services.clock->now() < invitation_->expiresAt) {
        co_await sleepContinuously(*services.timers, pollInterval);
        std::optional<DeviceLinkPoll> poll;
        failure = nullptr;
        try {
            const auto answer =
                co_await AccessAPI::request<DeviceLinkPollAnswer>(services.requests, pollPath, std::nullopt, body);
            // Read inside the try block, so an answer that read() throws on counts as a failed
            // poll and is tried again.
            poll = DeviceLinkPoll::read(answer.body, AccessAPI::loadCatalogKey(services.requests->resources),
                                        services.clock->now());
        } catch (...) {
            failure = std::current_exception();
        }
        if (co_await taskCancelled() || isCancellationFailure(failure)) co_return;
        if (poll && poll->configuration) {
            finished_ = true;
            emit changed();
            // onLinked_ runs outside code that may destroy this sheet, so members are touched
            // after it only while `self` still holds.
            QPointer<PimDeviceLinkPresenter> self(this);
            if (onLinked_) onLinked_(token_, std::move(*poll->configuration));
            if (self) emit dismissRequested();
            co_return;
        }
        // An answer without a configuration means the phone has not approved yet. It also clears
        // the error of an earlier failed poll, with a signal only when there was one.
        if (poll) {
            if (error_) {
                error_.reset();
                emit changed();
            }
            continue;
        }
        setFailure(failure);
        // Comes on top of the wait at the head of the loop: 3 s + 2 s make 5 s until the next
        // poll.
        co_await sleepContinuously(*services.timers, failurePause);
    }
    // The loop also ends on cancellation, which must not be shown as an expired ticket.
    if (co_await taskCancelled()) co_return;
    // The ticket is left to run out on the service.
    expired_ = true;
    emit changed();
}

// link() saves the result under pendingApple, so a later attempt without an active access gets the
// same key back instead of a new one.
asio::awaitable<std::string> PimDeviceLinkPresenter::chooseKey() {
    const SharedSecureStore& store = services_->store;
    if (auto access = store.load<DeviceAccess>(Account::active)) co_return access->token;
    if (auto pending = store.load<std::string>(Account::pendingApple)) co_return *pending;
    co_return AccessAPI::makeDeviceKey();
}

// Static, with its arguments held by value, because it may finish after the presenter is gone. The
// flag is read only after the answer, when there is a ticket to cancel.
asio::awaitable<DeviceLinkStart> PimDeviceLinkPresenter::start(AccessAPI::Requests requests, std::string token,
                                                        std::shared_ptr<bool> abandoned) {
    const std::string body = json::encodeText(DeviceLinkStartBody{token}, AccessAPI::serviceCoder());
    DeviceLinkStart answer = co_await AccessAPI::request<DeviceLinkStart>(requests, startPath, std::nullopt, body);
    if (*abandoned) co_await cancelTicket(std::move(requests), answer.ticket, std::move(token));
    co_return answer;
}

// Takes its strings by value: the coroutine can outlive the members that cancelDetached() passes
// in.
asio::awaitable<void> PimDeviceLinkPresenter::cancelTicket(AccessAPI::Requests requests, std::string ticket,
                                                    std::string token) {
    try {
        const std::string body =
            json::encodeText(DeviceLinkTicketBody{std::move(ticket), std::move(token)}, AccessAPI::serviceCoder());
        co_await AccessAPI::request<std::optional<AccessAPI::Ack>>(std::move(requests), cancelPath, std::nullopt, body);
    } catch (...) {
        // A ticket that cannot be cancelled runs out by itself.
    }
}

void PimDeviceLinkPresenter::cancelDetached(const std::string& ticket, const std::string& token) const {
    if (!services_) return;
    // Uses the plain executor and not bound_, so the request is not tied to this object, which may
    // be in its destructor.
    asio::co_spawn(services_->executor, cancelTicket(services_->requests, ticket, token), asio::detached);
}

}  // namespace qm
