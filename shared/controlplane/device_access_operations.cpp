/*
 * Obtains a device's access and refreshes or changes its configuration through the access API.
 * ensureDeviceAccess() returns the stored record or registers a guest under a key it saves
 * beforehand. loadConfiguration() and setFullTunnel() share one fallback: after a 401 they ask
 * dailyFreeStatus() whether a package can be started, and call startDailyFree() if so. Errors
 * other than that 401 go straight to the caller.
 */
#include "shared/controlplane/device_access_operations.hpp"

#include <stdexcept>

#include "platform/core/osta_error.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/secure_random.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/daily_free_status.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

namespace asio = boost::asio;
using Account = SharedSecureStore::Account;

namespace {

constexpr std::size_t deviceKeyBytes = 32;
const std::string emptyBody = "{}";

bool isUnauthorized(const Error& error) { return AccessAPIError::isRejected(error) && error.status() == 401; }

}  // namespace

asio::awaitable<DeviceAccess> ensureDeviceAccess(AccessAPI::Requests requests, SharedSecureStore store) {
    if (!requests) throw std::logic_error("AccessAPI: a request without an environment");
    // A missing consent callback counts as no consent.
    if (!requests->hasVPNDataConsent || !requests->hasVPNDataConsent())
        throw OstaError::message(std::string(consentRequiredText));
    if (auto active = store.load<DeviceAccess>(Account::active)) co_return std::move(*active);

    auto key = store.load<std::string>(Account::pendingGuest);
    // A key left by an interrupted registration is used again, so a retry does not register a
    // second identity.
    if (!key) key = AccessAPI::makeDeviceKey();
    // On disk before the network call: a repeated or concurrent attempt
    // registers the same key.
    store.save(*key, Account::pendingGuest);

    auto configuration = co_await AccessAPI::registerGuest(std::move(requests), *key);
    DeviceAccess access;
    access.token = *key;
    access.configuration = std::move(configuration);
    access.guest = true;
    // Saved before the pending key is removed: an interruption between the two steps leaves both
    // records, and the next call returns the active one.
    store.save(access, Account::active);
    store.remove(Account::pendingGuest);
    co_return access;
}

namespace AccessAPI {

std::string makeDeviceKey() {
    Bytes bytes;
    try {
        bytes = secureRandomBytes(deviceKeyBytes);
    } catch (const Error& error) {
        // Only crypto errors get the readable text; errors of other domains pass through
        // unchanged.
        if (error.domain() != CryptoError::domain) throw;
        throw OstaError::message(std::string(deviceKeyFailureText));
    }
    return base64::encodeURL(bytes);
}

asio::awaitable<AccessConfiguration> registerGuest(Requests requests, std::string token) {
    GuestRegistration body;
    body.token = std::move(token);
    co_return co_await request<AccessConfiguration>(std::move(requests), "v1/access/billing/guest", std::nullopt,
                                                    json::encodeText(body, serviceCoder()));
}

asio::awaitable<bool> dailyFreeStatus(Requests requests, std::string token) {
    std::optional<Error> failure;
    try {
        const auto status =
            co_await request<DailyFreeStatus>(std::move(requests), "v1/access/daily-free", std::move(token));
        co_return status.enabled && status.eligible;
    } catch (const Error& error) {
        failure = error;
    }
    // These two answers mean that no package is available. Other failures are thrown, so a network
    // error is not mistaken for "not eligible".
    if (AccessAPIError::isRejected(*failure) && (failure->status() == 401 || failure->status() == 404)) {
        co_return false;
    }
    throw *failure;
}

asio::awaitable<AccessConfiguration> startDailyFree(Requests requests, std::string token) {
    co_return co_await request<AccessConfiguration>(std::move(requests), "v1/access/daily-free/start", std::move(token),
                                                    emptyBody);
}

asio::awaitable<AccessConfiguration> loadConfiguration(Requests requests, std::string token) {
    std::optional<Error> failure;
    try {
        // Environment and token are passed as copies because the fallback below needs them again.
        co_return co_await request<AccessConfiguration>(requests, "v1/access/config", token);
    } catch (const Error& error) {
        if (!isUnauthorized(error)) throw;
        // Kept for use after the handler, since co_await is not allowed inside a catch block.
        failure = error;
    }
    const bool startable = co_await dailyFreeStatus(requests, token);
    if (startable) co_return co_await startDailyFree(std::move(requests), std::move(token));
    // Reports the text of the first 401. An error thrown by the status request itself would
    // replace it.
    throw AccessAPIError::rejected(401, failure->text());
}

asio::awaitable<AccessConfiguration> setFullTunnel(Requests requests, std::string token, bool enabled, bool smartMode) {
    FullTunnelChange change;
    change.enabled = enabled;
    change.smartMode = smartMode;
    const std::string body = json::encodeText(change, serviceCoder());

    std::optional<AccessConfiguration> answer;
    std::optional<Error> failure;
    try {
        answer = co_await request<AccessConfiguration>(requests, "v1/access/full-tunnel", token, body);
    } catch (const Error& error) {
        if (!isUnauthorized(error)) throw;
        failure = error;
    }
    if (!answer) {
        const bool startable = co_await dailyFreeStatus(requests, token);
        if (!startable) throw AccessAPIError::rejected(401, failure->text());
        // The returned configuration is dropped because it predates the tunnel change; the
        // repeated request supplies the answer. A second 401 is not caught, so there is no loop.
        co_await startDailyFree(requests, token);
        answer = co_await request<AccessConfiguration>(requests, "v1/access/full-tunnel", token, body);
    }

    const bool smartOn = answer->smartMode.value_or(false);
    // Smart mode counts only with the tunnel enabled: enabled = false with smartMode = true
    // expects an answer with smart mode off. A missing field is read as off.
    if (smartOn != (enabled && smartMode)) throw OstaError::message(std::string(unsupportedModeText));
    if (smartMode && !answer->smartCatalog) throw AccessAPIError::unavailable();
    co_return std::move(*answer);
}

asio::awaitable<void> logoutDevice(Requests requests, std::string token) {
    co_await request<Ack>(std::move(requests), "v1/customer/device-logout", std::move(token), emptyBody);
}

}  // namespace AccessAPI
}  // namespace qm
