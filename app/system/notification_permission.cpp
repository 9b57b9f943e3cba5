/*
 * Keeps the user's decision in the defaults and reads every status back from there, with no cached
 * copy. request() runs one question at a time: the first caller creates asking_, later callers
 * wait on it, and each then reads the stored status. Answers and the app's switch both go through
 * store().
 */
#include "app/system/notification_permission.hpp"

#include <QDebug>
#include <QPointer>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace qm {

NotificationPermission::NotificationPermission(DefaultsStore defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {}

NotificationPermission::~NotificationPermission() = default;

NotificationAuthorization NotificationPermission::status() const {
    const auto stored = defaults_.string(key);
    if (stored.value == allowedValue) return NotificationAuthorization::authorized;
    if (stored.value == deniedValue) return NotificationAuthorization::denied;
    return NotificationAuthorization::notDetermined;
}

boost::asio::awaitable<NotificationAuthorization> NotificationPermission::request() {
    if (decided() || !question_) co_return status();
    // This object may be destroyed while the coroutine is suspended, so members are reached
    // through this guarded pointer after each await.
    QPointer<NotificationPermission> self(this);
    if (auto asked = asking_) {
        // Someone asks already: the same answer serves.
        co_await asked->asyncWait(boost::asio::use_awaitable);
        co_return self ? self->status() : NotificationAuthorization::notDetermined;
    }
    auto asked = asking_ = std::make_shared<SharedOutcome<bool>>();
    // The local copy keeps the callable alive if the question is replaced or this object goes
    // during the await.
    const Question question = question_;
    std::optional<bool> allow;
    std::exception_ptr failure;
    try {
        allow = co_await question();
    } catch (...) {
        // Held back so that the waiting callers are released before it is rethrown.
        failure = std::current_exception();
    }
    if (self) {
        // Clearing asking_ and storing come before finish(), so resumed waiters read the new
        // status and a later request can ask afresh.
        self->asking_.reset();
        if (allow) self->store(*allow);
    }
    // An unanswered question passes false here, but waiters ignore the value and reread the
    // status, which stays undecided.
    asked->finish(failure, allow.value_or(false));
    if (failure) std::rethrow_exception(failure);
    co_return self ? self->status() : NotificationAuthorization::notDetermined;
}

void NotificationPermission::setAllowed(bool allow) { store(allow); }

void NotificationPermission::setSettingsPresented(bool presented) {
    if (settingsPresented_ == presented) return;
    settingsPresented_ = presented;
    emit settingsPresentedChanged();
}

void NotificationPermission::store(bool allow) {
    const auto before = status();
    try {
        defaults_.setString(key, allow ? allowedValue : deniedValue);
    } catch (const std::exception& e) {
        // The decision then holds for nothing: the next question asks again.
        qWarning() << "Cannot store the notification permission:" << e.what();
    }
    // Comparing stored states keeps a repeated answer from emitting a signal.
    if (status() != before) emit statusChanged();
}

QString NotificationPermission::questionTitle() { return QStringLiteral("Разрешить уведомления?"); }

QString NotificationPermission::questionMessage() {
    return QStringLiteral(
        "Квиллмир сообщит об ответах поддержки и напомнит, когда бесплатный доступ подходит к концу.");
}

QString NotificationPermission::allowButton() { return QStringLiteral("Разрешить"); }

QString NotificationPermission::denyButton() { return QStringLiteral("Не разрешать"); }

}  // namespace qm
