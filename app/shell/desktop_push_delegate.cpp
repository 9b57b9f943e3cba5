/*
 * Gets this device's push token to the control plane and shows the outcome in
 * PushRegistrationState. Calls to enablePush are merged into runs that go one after another; a run
 * checks consent, stored access and permission, then uploads a token or asks the registrar for a
 * device token, whose arrival starts another run. Each run and each disablePush raises
 * generation_, and publish() drops results carrying an older number. applicationDidFinishLaunching
 * has to come before the first run, since it connects the handlers through which the registrar and
 * client answer.
 */
#include "app/shell/desktop_push_delegate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/shell/push_registration_state.hpp"
#include "app/support/support_navigation.hpp"
#include "app/system/push_client.hpp"
#include "app/system/push_registrar.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"

namespace qm {
namespace asio = boost::asio;

namespace {

QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// Provisional permission counts as permission; denied and not yet determined do not.
bool permits(NotificationAuthorization status) {
    return status == NotificationAuthorization::authorized || status == NotificationAuthorization::provisional;
}

}  // namespace

DesktopPushDelegate::DesktopPushDelegate(Services services, PushRegistrationState& state, QObject* parent)
    : QObject(parent), services_(std::move(services)), state_(state), executor_(services_.executor.boundTo(this)) {
    if (!services_.writeLine) {
        services_.writeLine = [](const std::string& line) { std::cout << line << std::endl; };
    }
}

DesktopPushDelegate::~DesktopPushDelegate() {
    // Callers still waiting resume; they look at nothing of this object again.
    if (currentRun_) currentRun_->done->finish(nullptr, false);
    if (queuedRun_) queuedRun_->done->finish(nullptr, false);
}

void DesktopPushDelegate::applicationDidFinishLaunching() {
    // The handlers are kept by services that may outlive this object, so each checks the pointer
    // before it calls back.
    QPointer<DesktopPushDelegate> self(this);
    services_.notifier->setResponseHandler([self](const NotificationResponse& response) {
        if (self) self->didReceive(response);
    });
    services_.registrar->setHandlers({
        [self](Bytes token) {
            if (self) self->didRegisterForRemoteNotifications(std::move(token));
        },
        [self](Error error) {
            if (self) self->didFailToRegisterForRemoteNotifications(error);
        },
    });
    services_.client->setTokenHandler([self](std::optional<std::string> token) {
        if (self) self->didReceiveRegistrationToken(std::move(token));
    });
}

// --- Enabling ---

asio::awaitable<void> DesktopPushDelegate::enablePush(bool askPermission) {
    std::shared_ptr<EnableRun> run;
    // One run is current and at most one waits. If calls with false, true and false arrive during
    // a run, they share a single queued run that asks for permission, and all three resume when it
    // ends.
    if (!currentRun_) {
        run = currentRun_ = std::make_shared<EnableRun>();
        run->askPermission = askPermission;
        // currentRun_ is set before this, because driveRuns stops as soon as it finds none.
        spawn(driveRuns());
    } else if (!queuedRun_) {
        run = queuedRun_ = std::make_shared<EnableRun>();
        run->askPermission = askPermission;
    } else {
        run = queuedRun_;
        run->askPermission = run->askPermission || askPermission;
    }
    const auto done = run->done;
    co_await done->asyncWait(asio::use_awaitable);
}

asio::awaitable<void> DesktopPushDelegate::driveRuns() {
    while (currentRun_) {
        co_await runEnable(currentRun_->askPermission);
        // The queued run moves up before the finished one's callers are woken, so a caller that
        // enables again at once finds the right state. With nothing queued currentRun_ becomes
        // null and the loop ends.
        auto finished = std::exchange(currentRun_, std::exchange(queuedRun_, nullptr));
        finished->done->finish(nullptr, true);
    }
}

asio::awaitable<void> DesktopPushDelegate::runEnable(bool askPermission) {
    // From here on, results of earlier runs are no longer published.
    const std::uint64_t generation = ++generation_;
    if (!consented()) co_return;
    if (!storedAccess()) co_return;

    auto status = co_await services_.notifier->authorizationStatus();
    if (askPermission && status == NotificationAuthorization::notDetermined) {
        try {
            co_await services_.notifier->requestAuthorization();
        } catch (const std::exception&) {
            // A question that could not be asked leaves the permission as it
            // was; the run goes on with it.
        }
        // Read again, because the user's answer may have changed it.
        status = co_await services_.notifier->authorizationStatus();
    }

    PushClient& client = *services_.client;
    // The client is left unconfigured until consent and access are there; disablePush relies on
    // this to tell whether there is anything to undo.
    if (!client.configured()) client.configure();
    client.setAutoInit(permits(status));
    if (!permits(status)) {
        // Without permission an empty token is sent in place of a real one.
        co_await upload(std::string(), generation);
        co_return;
    }
    if (client.deviceToken()) {
        std::optional<std::string> token;
        try {
            token = co_await client.fetchToken();
        } catch (const std::exception&) {
            // The token stays empty after a failure, so nothing is uploaded and this message
            // stands.
            publish(generation, false, text(fetchFailedText));
        }
        if (token) co_await upload(std::move(*token), generation);
        co_return;
    }
    // The work goes on when the registrar answers.
    registrationGeneration_ = generation;
    // Success comes back through didRegisterForRemoteNotifications, which starts a run that finds
    // the device token and takes the branch above. Failure is published under the generation
    // stored just before this call.
    services_.registrar->registerForRemoteNotifications();
}

asio::awaitable<void> DesktopPushDelegate::registerToken(std::string token) {
    // Joins the present generation instead of opening a new one, so a token the client brings by
    // itself does not outdate a run in progress.
    co_await upload(std::move(token), generation_);
}

asio::awaitable<void> DesktopPushDelegate::upload(std::string token, std::uint64_t generation) {
    // Checked again though runEnable did so: consent or access may have gone while it waited, and
    // registerToken comes here directly.
    if (!consented()) co_return;
    const auto access = storedAccess();
    if (!access) co_return;
    const bool permitted = permits(co_await services_.notifier->authorizationStatus());
    // Permission is read at the moment of sending, so one withdrawn during the token fetch still
    // turns the token into an empty string.
    const std::string sent = permitted ? std::move(token) : std::string();
    try {
        const std::string body = nlohmann::json{{"token", sent}}.dump();
        co_await AccessAPI::request<AccessAPI::Ack>(services_.requests, std::string(pushPath), access->token, body);
    } catch (const std::exception&) {
        publish(generation, false, text(uploadFailedText));
        co_return;
    }
    // Permitted with token "abc" gives registered and no message; without permission the empty
    // upload succeeds but gives not registered, also without a message.
    publish(generation, permitted && !sent.empty(), std::nullopt);
}

// --- The registrar's and the client's answers ---

void DesktopPushDelegate::didRegisterForRemoteNotifications(Bytes deviceToken) {
    // Consent may have been withdrawn since the registrar was asked.
    if (!consented()) return;
    if (!services_.client->configured()) services_.client->configure();
    services_.client->setDeviceToken(std::move(deviceToken));
    // The device token has to be set first, or this run would ask the registrar again.
    spawn(enablePush(false));
}

void DesktopPushDelegate::didFailToRegisterForRemoteNotifications(const Error& error) {
    publish(registrationGeneration_, false, text(unavailableText));
    services_.writeLine(std::string(consolePrefix) + error.domain() + " code=" + std::to_string(error.code()));
}

void DesktopPushDelegate::didReceiveRegistrationToken(std::optional<std::string> token) {
    if (!token) return;
    spawn(registerToken(std::move(*token)));
}

// --- Disabling ---

asio::awaitable<void> DesktopPushDelegate::disablePush() {
    // Raised before anything else: an upload begun under generation 4 finds 5 when it ends, and
    // cannot mark the device registered again.
    ++generation_;
    state_.setRegistered(false);
    state_.setMessage(std::nullopt);
    // A client that was never configured holds nothing to withdraw.
    if (!services_.client->configured()) co_return;
    services_.client->setAutoInit(false);
    services_.registrar->unregisterForRemoteNotifications();
    try {
        co_await services_.client->deleteToken();
    } catch (const std::exception&) {
        // Nothing addresses the token once the service has forgotten this
        // device's; sign-out and deletion go on.
    }
}

// --- Permission ---

asio::awaitable<void> DesktopPushDelegate::requestNotificationPermission() {
    const auto status = co_await services_.notifier->authorizationStatus();
    // A user who has refused is sent to the settings, not asked again. Nothing is enabled here; a
    // permission given there takes effect with a later enablePush.
    if (status == NotificationAuthorization::denied) {
        services_.notifier->openSettings();
        co_return;
    }
    const bool granted = co_await services_.notifier->requestAuthorization();
    // The question has just been answered, so the run need not ask.
    if (granted) co_await enablePush(false);
}

// --- Clicks ---

bool DesktopPushDelegate::isSupportNotification(const NotificationResponse& response) {
    const auto type = response.userInfo.find("type");
    // Either mark is enough: the type "support_reply", or an identifier such as "support-42".
    if (type != response.userInfo.end() && type->second == "support_reply") return true;
    return response.identifier.starts_with("support-");
}

void DesktopPushDelegate::didReceive(const NotificationResponse& response) {
    // Support is marked as presented before the app comes forward, so the window can appear with
    // it already chosen.
    if (isSupportNotification(response) && services_.support) services_.support->setPresented(true);
    if (services_.activateApp) services_.activateApp();
}

// --- Helpers ---

std::optional<DeviceAccess> DesktopPushDelegate::storedAccess() const {
    try {
        return services_.store.load<DeviceAccess>(SharedSecureStore::Account::active);
    } catch (const std::exception&) {
        // An access that cannot be read counts as none: nothing is sent.
        return std::nullopt;
    }
}

bool DesktopPushDelegate::consented() const { return hasVPNDataConsent(services_.defaults); }

void DesktopPushDelegate::publish(std::uint64_t generation, bool registered, std::optional<QString> message) {
    // Equal numbers mean that no newer run and no disablePush has begun since the work started.
    if (generation != generation_) return;
    state_.setRegistered(registered);
    state_.setMessage(std::move(message));
}

void DesktopPushDelegate::spawn(asio::awaitable<void> work) {
    // A failure that escapes the work is thrown again on the executor, where a detached start
    // would drop it silently.
    asio::co_spawn(executor_, std::move(work), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
}

}  // namespace qm
