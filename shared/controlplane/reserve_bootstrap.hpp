#pragma once

// The reserve ticket and its renewal through the reserve host itself.
//
// A reserve ticket is "<payload>.<signature>", both in the URL-safe Base64
// alphabet (fill optional), at most 2,048 characters; the signature is Ed25519
// over the payload bytes under the node-catalog key, and the payload is the
// JSON of a Ticket. Renewal posts {"deviceID","issuedAt","proof"} to
// "https://<reserve host[:port]>/v1/reserve/bootstrap" with no bearer token:
// the proof is HMAC-SHA256 keyed with the hex SHA-256 of the access token. The
// answer is a whole new AccessConfiguration, accepted only once its reserve
// entry, ticket and catalogs pass reserveNode() and the smart catalog check.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "platform/core/bytes.hpp"
#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/core/url.hpp"
#include "platform/net/https_client.hpp"
#include "platform/net/trust_verifier.hpp"
#include "shared/controlplane/access_configuration.hpp"
#include "shared/controlplane/vpn_node.hpp"

namespace qm {

class Clock;
class Runtime;

class ReserveBootstrap {
public:
    // The signed content of a reserve ticket.
    struct Ticket {
        std::string purpose;
        std::string deviceID;
        std::string nodeID;
        std::int64_t expiresAt = 0;

        static constexpr auto jsonFields() {
            return std::tuple{json::field("purpose", &Ticket::purpose), json::field("deviceID", &Ticket::deviceID),
                              json::field("nodeID", &Ticket::nodeID), json::field("expiresAt", &Ticket::expiresAt)};
        }
    };

    static constexpr std::string_view ticketPurpose = "reserve-v1";
    static constexpr std::string_view bootstrapPath = "/v1/reserve/bootstrap";
    static constexpr std::string_view proofContext = "reserve-bootstrap-v1\n";
    static constexpr std::size_t maximumTicketLength = 2048;
    static constexpr std::size_t maximumAnswerBytes = 40000;
    // How far ahead a ticket may run out: seven days and one minute.
    static constexpr std::int64_t maximumTicketLifetime = 604860;
    // Request (idle) and resource (total) time-outs of a renewal, in seconds.
    static constexpr double requestTimeout = 15;
    static constexpr double resourceTimeout = 20;

    static constexpr std::string_view notPreparedText =
        "Подключение при ограничениях ещё не подготовлено. Войди в аккаунт в обычной сети один раз.";
    static constexpr std::string_view refusedFallbackText =
        "Резервный вход не смог проверить доступ. Повтори подключение.";
    static constexpr std::string_view accessExpiredText = "Срок доступа закончился. Обнови доступ в обычной сети.";
    static constexpr std::string_view noReserveText =
        "Vedudod ive ещё не подготовлен. Открой Квиллмир в обычной сети один раз, чтобы сохранить параметры входа.";
    static constexpr std::string_view reserveUnavailableText =
        "Vedudod ive недоступен или пакет закончился. Обнови параметры в обычной сети.";
    static constexpr std::string_view staleEntryText =
        "Сохранённый вход в Vedudod ive устарел или повреждён. Обнови параметры в обычной сети.";
    static constexpr std::string_view badTicketText =
        "Не удалось проверить сохранённый вход в Vedudod ive. Обнови параметры в обычной сети.";
    static constexpr std::string_view nodeMissingText =
        "Сохранённый сервер Vadoveraz ovaz недоступен. Обнови параметры в обычной сети.";

    // The built-in reserve entry ("wss", a host chosen at build time,
    // "/v1/reserve"), used when a configuration names none.
    static Url defaultReserveURL();

    // True for a reserve URL that can be renewed and used: scheme exactly
    // "wss", a host, no user or password, no query, no fragment, and a port
    // that is absent or 1 to 65535. Both the bootstrap URL and the entry check
    // apply this one rule, so a renewal never accepts a URL that could not be
    // renewed again.
    static bool isRenewableURL(const Url& url);

    // The bootstrap URL for this configuration: its reserve URL (or the
    // built-in one) with scheme "https" and path "/v1/reserve/bootstrap",
    // host and port kept. Throws OstaError::message(notPreparedText) when the
    // reserve URL breaks isRenewableURL, AccessAPIError::unavailable() when no
    // URL can be formed.
    static Url makeRequest(const AccessConfiguration& configuration);

    // The 64 lower-case hex digits of HMAC-SHA256 over "reserve-bootstrap-v1\n"
    // + deviceID + "\n" + issuedAt, keyed with the UTF-8 of the token's
    // lower-case hex SHA-256.
    static std::string proof(std::string_view deviceID, std::string_view token, std::int64_t issuedAt);
    // The request body: "deviceID", "issuedAt" and "proof".
    static json::Json bootstrapBody(const std::string& deviceID, std::string_view token, std::int64_t issuedAt);

    // The catalog node the configuration's reserve ticket admits to, after
    // every check of the entry, the ticket and the ordinary catalog; throws
    // OstaError::message with the texts above, or the catalog check's error.
    static VPNNode reserveNode(const AccessConfiguration& configuration, const Bytes& catalogKey, Date now);

    // Renewals go over HTTPS on the runtime's threads and clock; the reserve
    // host is checked against `anchors`.
    explicit ReserveBootstrap(Runtime& runtime, TrustAnchors anchors = TrustAnchors::machine());
    ReserveBootstrap(HttpsClient client, std::shared_ptr<const Clock> clock,
                     TrustAnchors anchors = TrustAnchors::machine());

    // Asks the reserve host for a new configuration and returns it once
    // deviceID, catalog key, reserve entry, ticket and both catalogs passed.
    // Errors: the not-prepared text; AccessAPIError::unavailable (answer over
    // 40,000 bytes or not HTTP, unreadable date, device or key changed);
    // AccessAPIError::rejected (status other than 200, with the service's
    // "error" text or refusedFallbackText); reserveNode's errors; a smart
    // catalog's refusal; network and decoding errors unchanged.
    boost::asio::awaitable<AccessConfiguration> refreshTicket(AccessConfiguration current, std::string token,
                                                              Bytes catalogKey) const;

private:
    HttpsClient client_;
    std::shared_ptr<const Clock> clock_;
    TrustAnchors anchors_;
};

}  // namespace qm
