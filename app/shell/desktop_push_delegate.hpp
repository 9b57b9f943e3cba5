#pragma once

// The app's push delegate on the Linux desktop: the notification permission,
// the registration for remote notifications and the upload of the
// registration token to "v1/access/push", the registration state the
// notifications page and the support chat's poll read, and what a click on a
// notification does.
//
// No remote push service addresses a desktop program, so the registrar
// fails at once and `registered` stays false: the support chat's unread poll
// then tells the user of replies, with local notifications, while the app
// runs. The failure's message says so (unavailableText) instead of sending
// the user to check the internet. Without permission every enable run tells
// the service the empty token, as on any system.

#include <QObject>
#include <QPointer>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/qt_executor.hpp"
#include "app/shell/push_delegate.hpp"
#include "app/system/user_notifier.hpp"
#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/runtime/shared_outcome.hpp"
#include "platform/store/defaults_store.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

class PushClient;
class PushRegistrar;
class PushRegistrationState;
class SupportNavigation;

// Lives on the Qt thread; every operation runs there. Enable runs are
// serialised: one runs, at most one more waits (later requests join it, and
// it asks for permission when any of them asked), so an older run's upload
// never lands after a newer one's. Each run, and disablePush(), starts a new
// generation; a result of an older generation (an upload or registration
// answer that comes back after a sign-out or a newer run) changes nothing.
class DesktopPushDelegate final : public QObject, public PushDelegate {
    Q_OBJECT

public:
    static constexpr std::string_view pushPath = "v1/access/push";
    // The console line's beginning, followed by the error's domain and code.
    static constexpr std::string_view consolePrefix = "QUILLMERE_PUSH: APNs registration failed domain=";
    static constexpr std::string_view fetchFailedText =
        "Не удалось зарегистрировать уведомления. Проверь интернет и повтори.";
    static constexpr std::string_view uploadFailedText =
        "Не удалось сохранить уведомления. При следующем открытии попробуем снова.";
    // The registrar's failure: this desktop has no push service.
    static constexpr std::string_view unavailableText =
        "Уведомления приходят, пока Квиллмир запущен: об ответах поддержки сообщим, даже если окно закрыто.";

    struct Services {
        QtExecutor executor;      // the Qt thread
        DefaultsStore defaults;   // holds the VPN-data consent
        SharedSecureStore store;  // holds the "active" access
        AccessAPI::Requests requests;
        std::shared_ptr<UserNotifier> notifier;  // the notification centre
        std::shared_ptr<PushRegistrar> registrar;
        std::shared_ptr<PushClient> client;
        std::shared_ptr<SupportNavigation> support;
        // Shows the main window and brings the app to the front.
        std::function<void()> activateApp;
        // Writes one line to standard output (empty: std::cout).
        std::function<void(const std::string&)> writeLine;
    };

    DesktopPushDelegate(Services services, PushRegistrationState& state, QObject* parent = nullptr);
    ~DesktopPushDelegate() override;

    // Installs this delegate with the notifier, the registrar and the client.
    void applicationDidFinishLaunching();

    // Needs the consent and a stored access; asks for permission when
    // `askPermission` and nothing is decided; then uploads the registration
    // token, the empty token without permission. Never throws.
    boost::asio::awaitable<void> enablePush(bool askPermission) override;
    // Clears the state; with a configured client also turns it off and deletes
    // its token. No request goes to the control plane. Never throws: a failed
    // deletion leaves a token at a push service that nobody addresses.
    boost::asio::awaitable<void> disablePush() override;
    // Uploads `token` (the empty token without permission). Never throws.
    boost::asio::awaitable<void> registerToken(std::string token);
    // The notifications action: opens the app's own switch when denied,
    // otherwise asks (throwing the question's failure) and enables when allowed.
    boost::asio::awaitable<void> requestNotificationPermission();

    // The registrar's answers and the client's token callback.
    void didRegisterForRemoteNotifications(Bytes deviceToken);
    void didFailToRegisterForRemoteNotifications(const Error& error);
    void didReceiveRegistrationToken(std::optional<std::string> token);
    // A click on a notification: a support reply opens the support chat; every
    // click brings the app to the front.
    void didReceive(const NotificationResponse& response);

    // Whether a click on `response` opens the support chat: its user
    // information's "type" is "support_reply", or its identifier begins with
    // "support-".
    static bool isSupportNotification(const NotificationResponse& response);

private:
    struct EnableRun {
        bool askPermission = false;
        std::shared_ptr<SharedOutcome<bool>> done = std::make_shared<SharedOutcome<bool>>();
    };

    boost::asio::awaitable<void> driveRuns();
    boost::asio::awaitable<void> runEnable(bool askPermission);
    boost::asio::awaitable<void> upload(std::string token, std::uint64_t generation);
    std::optional<DeviceAccess> storedAccess() const;
    bool consented() const;
    // Sets the state when `generation` is still the newest.
    void publish(std::uint64_t generation, bool registered, std::optional<QString> message);
    void spawn(boost::asio::awaitable<void> work);

    Services services_;
    PushRegistrationState& state_;
    QtExecutor executor_;  // bound to this delegate
    std::uint64_t generation_ = 0;
    // The generation of the last registration request to the registrar.
    std::uint64_t registrationGeneration_ = 0;
    std::shared_ptr<EnableRun> currentRun_;
    std::shared_ptr<EnableRun> queuedRun_;
};

}  // namespace qm
