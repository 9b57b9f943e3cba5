// The connection model's account operations: guest start, the e-mail code
// sign-in, the review sign-in, the Apple challenge, adopting a linked access,
// signing out, deleting the account and handing the diagnostics settings on.
#include <QTextBoundaryFinder>

#include <boost/asio/co_spawn.hpp>

#include "app/billing/pim_billing_store.hpp"
#include "app/community/model/pim_image_cache.hpp"
#include "app/connection/account_texts.hpp"
#include "app/connection/connection_texts.hpp"
#include "app/connection/tunnel_secret_item.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/connection/vpn_model_defaults.hpp"
#include "app/shell/push_delegate.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/device_access_operations.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "shared/controlplane/sign_in_requests.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;
using Account = SharedSecureStore::Account;
using namespace VPNModelDefaults;

namespace {

// Counted in user-perceived characters by characterCount, not in bytes or UTF-16 units: an address
// of 254 passes, one of 255 is refused.
constexpr qsizetype maximumEmailCharacters = 254;
constexpr std::size_t codeLength = 6;

QString failureMessage(const std::exception_ptr& failure) { return QString::fromStdString(failureText(failure)); }

// User-perceived characters, as the address rule counts them.
qsizetype characterCount(const QString& value) {
    // The finder starts at position 0, and each successful step ends one grapheme. "ab" stops at 1
    // and 2 and then returns -1, giving 2; an empty string returns -1 at once and gives 0. A
    // letter followed by a combining accent counts as one.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, value);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

// Works on the UTF-8 bytes, so only ASCII digits pass: three two-byte digits of another script
// also make six bytes but fail the range check. Nothing is trimmed, so "12345 " fails as well.
bool isSixDigits(const std::string& code) {
    if (code.size() != codeLength) return false;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// --- Tasks for the screens ---

void VPNModel::spawnAccountTask(asio::awaitable<void> work) {
    // The operations publish every failure themselves; one escaping is a fault.
    asio::co_spawn(executor_, std::move(work), [](std::exception_ptr failure) {
        // A cancelled task ends quietly. Any other exception is rethrown from the completion
        // handler and so leaves through whatever runs the executor.
        if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
    });
}

void VPNModel::startContinueAsGuest() { spawnAccountTask(continueAsGuest()); }
// The operation takes its strings by value, so the coroutine frame holds its own copies. That
// matters because the body runs after this call may have returned and the caller's references may
// be gone.
void VPNModel::startRequestEmailCode(const QString& address, bool newRequest) {
    spawnAccountTask(requestEmailCode(address, newRequest));
}
void VPNModel::startVerifyEmailCode(const QString& code) { spawnAccountTask(verifyEmailCode(code)); }
void VPNModel::startSignInReviewer(const QString& username, const QString& password) {
    spawnAccountTask(signInReviewer(username, password));
}
void VPNModel::startRequestAppleChallenge() { spawnAccountTask(requestAppleChallenge()); }
void VPNModel::startSignOut() { spawnAccountTask(signOut()); }
void VPNModel::startDeleteAccount() { spawnAccountTask(deleteAccount()); }

// --- Signing in ---

bool VPNModel::adoptAccess(std::string token, AccessConfiguration configuration, Adoption kind) {
    DeviceAccess access;
    access.token = std::move(token);
    access.configuration = std::move(configuration);
    try {
        services_.sharedStore().save(access, Account::active);
    } catch (const Error& error) {
        setActivationError(QString::fromStdString(error.text()));
        return false;
    }
    // Both dates are copied out here because the access is moved into setAccess below.
    const std::optional<Date> expires = access.configuration.expiresAt;
    const std::optional<Date> fullTunnel = access.configuration.fullTunnelUntil;
    setAccess(std::move(access));
    publish(guest_, false, &VPNModel::guestChanged);
    publish(accessExpiresAt_, expires, &VPNModel::accessExpiresAtChanged);
    setFullTunnelUntil(fullTunnel);
    // The pending token has served its purpose once the access is stored as active. Removing it
    // only after that save keeps it available for another attempt when the save fails.
    services_.sharedStore().remove(Account::pendingApple);
    publish(emailChallenge_, std::optional<EmailChallenge>(), &VPNModel::emailChallengeChanged);
    // With the ID cleared, the next code request gets a new one even for the same address. The
    // other kinds leave a started e-mail request alone.
    if (kind == Adoption::email) emailRequestID_.clear();
    publish(needsActivation_, false, &VPNModel::needsActivationChanged);
    if (kind != Adoption::review) enablePush();
    publish(profileAfterLogin_, true, &VPNModel::profileAfterLoginChanged);
    return true;
}

// Settles the token that the e-mail and review sign-ins send. The order is: a token already held
// in appleToken_, the current access's token if guestTokenFirst is set, the stored pending token,
// and last a new key. The first choice sticks across retries until signOut clears it or
// requestAppleChallenge replaces it.
void VPNModel::choosePendingToken(bool guestTokenFirst) {
    if (!appleToken_.empty()) return;
    std::optional<std::string> token;
    if (guestTokenFirst && access_) token = access_->token;
    if (!token) token = services_.sharedStore().load<std::string>(Account::pendingApple);
    if (!token) token = AccessAPI::makeDeviceKey();
    // Stored before it is kept in memory: if the save throws, appleToken_ stays empty and the next
    // call chooses again.
    services_.sharedStore().save(*token, Account::pendingApple);
    appleToken_ = std::move(*token);
}

asio::awaitable<void> VPNModel::continueAsGuest() {
    // The flag is tested and set with no suspension in between, so a second start on the same
    // executor finds it set and returns. Missing VPN data consent also ends the call silently,
    // with no error text.
    if (activationBusy_ || !hasVPNDataConsent(services_.defaults())) co_return;
    setActivationBusy(true);
    setActivationError(std::nullopt);
    std::optional<DeviceAccess> result;
    std::exception_ptr failure;
    try {
        result = co_await ensureDeviceAccess(connections_.requests, services_.sharedStore());
    } catch (...) {
        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block. The other operations here use the same pattern.
        failure = std::current_exception();
    }
    if (failure) {
        co_await showActivationFailure(failure);
        setActivationBusy(false);
        co_return;
    }
    // The result may belong to a full account, so the guest flag is taken from it and not assumed.
    // These values are read before the result is moved into setAccess.
    const bool isGuest = result->guest == true;
    const std::optional<Date> expires = result->configuration.expiresAt;
    const std::optional<Date> fullTunnel = result->configuration.fullTunnelUntil;
    setAccess(std::move(result));
    publish(guest_, isGuest, &VPNModel::guestChanged);
    publish(accessExpiresAt_, expires, &VPNModel::accessExpiresAtChanged);
    setFullTunnelUntil(fullTunnel);
    publish(needsActivation_, false, &VPNModel::needsActivationChanged);
    publish(showGuestPlans_, true, &VPNModel::showGuestPlansChanged);
    setActivationBusy(false);
}

asio::awaitable<void> VPNModel::requestEmailCode(QString address, bool newRequest) {
    if (activationBusy_) co_return;
    const QString trimmed = address.trimmed();
    // Only a rough check: an "@" somewhere and the length limit. The trimmed form is what gets
    // checked, sent and later published.
    if (!trimmed.contains(QLatin1Char('@')) || characterCount(trimmed) > maximumEmailCharacters) {
        setActivationError(text(AccountTexts::invalidEmail));
        co_return;
    }
    setActivationBusy(true);
    setActivationError(std::nullopt);
    const std::string email = trimmed.toStdString();

    std::optional<EmailChallenge> challenge;
    std::exception_ptr failure;
    try {
        // Prefers the token of a current access, so a guest who signs in by e-mail goes on with
        // the same token, unless appleToken_ already holds another.
        choosePendingToken(true);
        // A repeat for the same address reuses the request ID, so a retry after a failure goes out
        // under the same ID. A changed address, an explicit new request or a cleared ID creates a
        // new one.
        if (emailRequestID_.empty() || newRequest || emailRequestedAddress_ != email) {
            emailRequestID_ = AccessAPI::makeDeviceKey();
            emailRequestedAddress_ = email;
        }
        AccessAPI::EmailCodeRequest body{email, appleToken_, emailRequestID_};
        challenge = co_await AccessAPI::request<EmailChallenge>(connections_.requests,
                                                                std::string(AccessAPI::emailRequestPath), std::nullopt,
                                                                json::encodeText(body, AccessAPI::serviceCoder()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await showActivationFailure(failure);
        setActivationBusy(false);
        co_return;
    }
    // Read before the challenge is moved away. A retryAfter of 60 puts emailRetryAt_ 60 past
    // now().
    const double retryAfter = static_cast<double>(challenge->retryAfter);
    publish(emailChallenge_, std::move(challenge), &VPNModel::emailChallengeChanged);
    publish(emailAddress_, trimmed, &VPNModel::emailAddressChanged);
    publish(emailRetryAt_, now() + retryAfter, &VPNModel::emailRetryAtChanged);
    setActivationBusy(false);
}

asio::awaitable<void> VPNModel::verifyEmailCode(QString code) {
    // A code is only meaningful with the challenge it answers, so without one the call does
    // nothing. A failed attempt leaves the challenge in place, and another code can be tried
    // against it.
    if (activationBusy_ || !emailChallenge_) co_return;
    const std::string digits = code.toStdString();
    if (!isSixDigits(digits)) {
        setActivationError(text(AccountTexts::invalidCode));
        co_return;
    }
    setActivationBusy(true);
    setActivationError(std::nullopt);
    // Built as a function so that it runs inside logIn's try block, where an encoding failure is
    // reported like a failed request.
    std::function<std::string()> body = [this, digits] {
        AccessAPI::EmailLogin login;
        login.challenge = emailChallenge_->id;
        login.code = digits;
        login.token = appleToken_;
        return json::encodeText(login, AccessAPI::serviceCoder());
    };
    // logIn reports its own failures and returns nothing, so the busy flag is cleared here on
    // either outcome.
    co_await logIn(AccessAPI::emailLoginPath, std::move(body), Adoption::email);
    setActivationBusy(false);
}

asio::awaitable<void> VPNModel::signInReviewer(QString username, QString password) {
    if (activationBusy_) co_return;
    // A guest may go on, and so may a device without access; a signed-in account has to sign out
    // first.
    if (access_ && !guest_) {
        setActivationError(text(AccountTexts::signOutFirst));
        co_return;
    }
    setActivationBusy(true);
    setActivationError(std::nullopt);
    std::function<std::string()> body = [this, username, password] {
        // A guest's own token is not reused here: the review account gets a token of its own.
        choosePendingToken(false);
        AccessAPI::ReviewLogin login;
        // Only the user name is trimmed. Spaces in the password may be part of it and are sent as
        // typed.
        login.username = username.trimmed().toStdString();
        login.password = password.toStdString();
        login.token = appleToken_;
        return json::encodeText(login, AccessAPI::serviceCoder());
    };
    co_await logIn(AccessAPI::reviewLoginPath, std::move(body), Adoption::review);
    setActivationBusy(false);
}

// The shared last step of the e-mail and review sign-ins: it posts the body, then adopts the
// configuration under appleToken_. The reply carries the configuration only, so the token sent in
// the body becomes the access token.
asio::awaitable<void> VPNModel::logIn(std::string_view path, std::function<std::string()> body, Adoption kind) {
    std::optional<AccessConfiguration> configuration;
    std::exception_ptr failure;
    try {
        // The body function runs before the request is made and may itself set appleToken_, as the
        // review sign-in does. No separate token argument is passed, unlike in deleteAccount,
        // because the token is inside the body.
        configuration = co_await AccessAPI::request<AccessConfiguration>(connections_.requests, std::string(path),
                                                                          std::nullopt, body());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await showActivationFailure(failure);
    } else {
        // The result can be ignored: when saving fails, adoptAccess has already set the error
        // text. The token is copied, so appleToken_ keeps its value.
        adoptAccess(appleToken_, std::move(*configuration), kind);
    }
}

asio::awaitable<void> VPNModel::requestAppleChallenge() {
    if (activationBusy_) co_return;
    setActivationBusy(true);
    setActivationError(std::nullopt);
    // The old challenge is withdrawn first, so a failed request leaves none behind that belongs to
    // an earlier token.
    publish(appleChallenge_, std::optional<AppleChallenge>(), &VPNModel::appleChallengeChanged);
    std::optional<AppleChallenge> challenge;
    std::exception_ptr failure;
    try {
        // Chosen afresh every time; only a new key is stored.
        if (access_) {
            // Unlike choosePendingToken, this overwrites a token already held, so the challenge is
            // always requested for the current access if there is one.
            appleToken_ = access_->token;
        } else if (auto pending = services_.sharedStore().load<std::string>(Account::pendingApple)) {
            appleToken_ = std::move(*pending);
        } else {
            std::string key = AccessAPI::makeDeviceKey();
            // Saved before it is adopted: if the save throws, appleToken_ keeps its earlier value
            // and no request is sent.
            services_.sharedStore().save(key, Account::pendingApple);
            appleToken_ = std::move(key);
        }
        AccessAPI::AppleChallengeRequest body{appleToken_};
        challenge = co_await AccessAPI::request<AppleChallenge>(
            connections_.requests, std::string(AccessAPI::appleChallengePath), std::nullopt,
            json::encodeText(body, AccessAPI::serviceCoder()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await showActivationFailure(failure);
    } else {
        publish(appleChallenge_, std::move(challenge), &VPNModel::appleChallengeChanged);
    }
    setActivationBusy(false);
}

asio::awaitable<void> VPNModel::showActivationFailure(std::exception_ptr failure) {
    // A cancelled operation leaves no error text. Callers still clear the busy flag themselves
    // afterwards.
    const bool cancelled = co_await taskCancelled();
    if (!cancelled && !isCancellationFailure(failure)) setActivationError(failureMessage(failure));
}

// Entry for an access obtained through a link. It makes no request and does not look at the busy
// flag; a failed save shows up only as the activation error.
void VPNModel::activate(std::string token, AccessConfiguration configuration) {
    adoptAccess(std::move(token), std::move(configuration), Adoption::link);
}

// --- Signing out and deleting the account ---

asio::awaitable<void> VPNModel::endAccountFailure(std::exception_ptr failure) {
    const bool cancelled = co_await taskCancelled();
    if (cancelled || isCancellationFailure(failure)) {
        handleStatusChange();
        co_return;
    }
    const QString message = failureMessage(failure);
    setError(message);
    // Re-deriving the state clears the error of a running tunnel; this
    // failure's text must stay visible.
    handleStatusChange();
    setError(message);
}

// The local half of signing out and deleting, run after the server has agreed. It returns false if
// the tunnel settings cannot be saved; the failure is then already published, the stored tokens
// are still there, and the caller must stop. The in-memory access is left for the caller to clear.
asio::awaitable<bool> VPNModel::forgetAccountLocally(bool markStop) {
    services_.diagnostics()->setConsent(false);
    syncDiagnosticsSettings();
    publishReserveSelected(false);
    writeDefaults(reserveSelectedKey, [](DefaultsStore& defaults) { defaults.remove(reserveSelectedKey); });

    if (manager_) {
        std::exception_ptr failure;
        try {
            // On-demand has to be off in the saved settings before the stop, or the system could
            // bring the tunnel up again for an account that is gone.
            manager_->isOnDemandEnabled = false;
            manager_ = co_await connections_.tunnels->saveToPreferences(*manager_);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The tunnel is not stopped: it must not be shown as stopping.
            co_await endAccountFailure(failure);
            co_return false;
        }
        // Set after the save has succeeded but before the stop is requested, so that status
        // changes caused by the stop already find it.
        if (markStop) intentionalStop_ = true;
        co_await requestStop();
    } else if (markStop) {
        intentionalStop_ = true;
    }

    // The tunnel's secret is kept apart from the shared store and needs its own removal, which is
    // possible only when the keychain group is known.
    if (const auto group = services_.identity().infoString(InfoKey::keychainGroup)) {
        SecureFileStore items = services_.secureItems();
        TunnelSecretItem::remove(items, *group);
    }
    services_.sharedStore().remove(Account::active);
    services_.sharedStore().remove(Account::pendingApple);
    if (connections_.photoCache) co_await connections_.photoCache->removeAll();
    co_return true;
}

asio::awaitable<void> VPNModel::signOut() {
    if (busy_ || !access_) co_return;
    publish(busy_, true, &VPNModel::busyChanged);
    setError(std::nullopt);
    std::exception_ptr failure;
    try {
        // The server goes first: if it refuses or cannot be reached, nothing local has been
        // removed and the device stays signed in.
        co_await AccessAPI::logoutDevice(connections_.requests, access_->token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await endAccountFailure(failure);
        co_return;
    }
    const bool forgotten = co_await forgetAccountLocally(true);
    // No message is needed here, since forgetAccountLocally has already published the failure.
    if (!forgotten) co_return;

    setAccess(std::nullopt);
    publish(accessExpiresAt_, std::optional<Date>(), &VPNModel::accessExpiresAtChanged);
    setFullTunnelUntil(std::nullopt);
    // The stored pending token is gone by now. Without clearing this copy, choosePendingToken
    // would return early and carry the old token into the next sign-in.
    appleToken_.clear();
    emailRequestID_.clear();
    publish(emailAddress_, QString(), &VPNModel::emailAddressChanged);
    publish(preferredNodeID_, QString(), &VPNModel::preferredNodeIDChanged);
    publish(appleChallenge_, std::optional<AppleChallenge>(), &VPNModel::appleChallengeChanged);
    publish(emailChallenge_, std::optional<EmailChallenge>(), &VPNModel::emailChallengeChanged);
    // The choice of node is dropped from the defaults as well as from memory, so it does not
    // return at the next start.
    writeDefaults(preferredNodeKey, [](DefaultsStore& defaults) { defaults.remove(preferredNodeKey); });
    if (connections_.billing) connections_.billing->reset();
    if (connections_.push) co_await connections_.push->disablePush();

    publish(connected_, false, &VPNModel::connectedChanged);
    publish(recovering_, false, &VPNModel::recoveringChanged);
    publish(guest_, false, &VPNModel::guestChanged);
    publish(needsActivation_, false, &VPNModel::needsActivationChanged);
    // Runs last, so the state is derived from the cleared members.
    handleStatusChange();
}

asio::awaitable<void> VPNModel::deleteAccount() {
    // Unlike signOut, this does not stop at busy_: a start still in flight is cancelled below
    // instead.
    if (!access_) co_return;
    // A connect in flight would store the deleted account's token again and
    // start a tunnel with it: it ends here, as an explicit stop ends it.
    if (startTask_) startTask_.cancel();
    // Leaves an empty handle, so later checks of startTask_ see no running start.
    startTask_ = ModelTask();
    publish(busy_, true, &VPNModel::busyChanged);
    std::exception_ptr failure;
    try {
        AccessAPI::AccountDeletion body;
        co_await AccessAPI::request<AccessAPI::Ack>(connections_.requests, std::string(AccessAPI::deleteAccountPath),
                                                    access_->token, json::encodeText(body, AccessAPI::serviceCoder()));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await endAccountFailure(failure);
        co_return;
    }
    // Passing false leaves intentionalStop_ untouched, while the tunnel is still asked to stop.
    const bool forgotten = co_await forgetAccountLocally(false);
    if (!forgotten) co_return;

    setAccess(std::nullopt);
    publish(guest_, false, &VPNModel::guestChanged);
    publish(accessExpiresAt_, std::optional<Date>(), &VPNModel::accessExpiresAtChanged);
    publish(appleChallenge_, std::optional<AppleChallenge>(), &VPNModel::appleChallengeChanged);
    if (connections_.billing) connections_.billing->reset();
    // Published only after both the server and the local removal have succeeded.
    publish(accountDeleted_, true, &VPNModel::accountDeletedChanged);
    setFullTunnelUntil(std::nullopt);
    if (connections_.push) co_await connections_.push->disablePush();
    handleStatusChange();
}

// --- Diagnostics settings ---

void VPNModel::syncDiagnosticsSettings() {
    // Without an access an empty token is handed on, which replaces the one given earlier. The
    // settings are exchanged with the tunnel only when a manager exists.
    services_.diagnostics()->updateToken(access_ ? access_->token : std::string());
    if (manager_) exchangeDirectSettingsNow();
}

}  // namespace qm
