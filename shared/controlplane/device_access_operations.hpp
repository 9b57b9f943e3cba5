#pragma once

// The operations of the access API that create, refresh and change a device's
// access. Each request is one call of AccessAPI::request through the
// `requests` environment given; none of the AccessAPI operations stores
// anything (their callers keep what they get), only ensureDeviceAccess()
// writes to the shared secure store.

#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "platform/core/json_codec.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/access_configuration.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

inline constexpr std::string_view consentRequiredText = "Подтвердите обработку данных VPN";

// The device's access for a control-plane call: requires the VPN-data consent
// (the one `requests` reads), then takes the stored "active" access, or else
// registers a guest. The guest's
// device key is kept under "pending-guest" (made new when there is none) from
// before the registration is sent until the guest access is stored under
// "active", so an interrupted registration resumes with the same key.
//
// The records live in `store`, the program's shared secure store.
// Throws OstaError::message("Подтвердите обработку данных VPN") without
// touching the store or the network when there is no consent; otherwise the
// store's errors and the registration's errors unchanged, "pending-guest"
// then keeping the key. Await it from the app's
// main executor, so its store reads and writes do not interleave with the
// app's other users of "active".
boost::asio::awaitable<DeviceAccess> ensureDeviceAccess(AccessAPI::Requests requests, SharedSecureStore store);

namespace AccessAPI {

inline constexpr std::string_view deviceKeyFailureText = "Не удалось создать ключ устройства";
inline constexpr std::string_view unsupportedModeText =
    "Сервер ещё не поддерживает выбранный режим. Выбери другой режим.";

// The body of a guest registration.
struct GuestRegistration {
    std::string token;
    std::string platform = "macOS";
    std::string consent = "vpn-data-v1";

    static constexpr auto jsonFields() {
        return std::tuple{json::field("token", &GuestRegistration::token),
                          json::field("platform", &GuestRegistration::platform),
                          json::field("consent", &GuestRegistration::consent)};
    }
};

// The body of a full-tunnel change.
struct FullTunnelChange {
    bool enabled = false;
    bool extendedLease = true;
    bool smartMode = false;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("enabled", &FullTunnelChange::enabled),
                          json::field("extendedLease", &FullTunnelChange::extendedLease),
                          json::field("smartMode", &FullTunnelChange::smartMode)};
    }
};

// A new device key: 32 secure random bytes as Base64url text without padding
// (43 characters). Throws OstaError::message("Не удалось создать ключ
// устройства") when the system gives no random bytes.
std::string makeDeviceKey();

// POST "v1/access/billing/guest" without a bearer token.
boost::asio::awaitable<AccessConfiguration> registerGuest(Requests requests, std::string token);

// GET "v1/access/config". A 401 starts the daily free package when it can be
// started and answers with its configuration; otherwise the first 401 is
// thrown again.
boost::asio::awaitable<AccessConfiguration> loadConfiguration(Requests requests, std::string token);

// GET "v1/access/daily-free": true when the package is enabled and this
// device is eligible; false also when the service answers 401 or 404.
boost::asio::awaitable<bool> dailyFreeStatus(Requests requests, std::string token);

// POST "v1/access/daily-free/start" with "{}".
boost::asio::awaitable<AccessConfiguration> startDailyFree(Requests requests, std::string token);

// POST "v1/access/full-tunnel", with the daily-free fallback of
// loadConfiguration (the request is then sent once more). The answer's smart
// mode must be on exactly when both `enabled` and `smartMode` were asked for,
// else OstaError::message with unsupportedModeText; asking for smart mode and
// getting no smart catalog throws AccessAPIError::unavailable().
boost::asio::awaitable<AccessConfiguration> setFullTunnel(Requests requests, std::string token, bool enabled,
                                                          bool smartMode);

// POST "v1/customer/device-logout" with "{}"; the acknowledgement's value is
// not looked at.
boost::asio::awaitable<void> logoutDevice(Requests requests, std::string token);

}  // namespace AccessAPI
}  // namespace qm
