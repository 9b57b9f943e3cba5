// The answers and bodies of the device-link requests: a ticket with its QR
// image, the poll's answer (waiting, or the approved access configuration)
// and the cancel's acknowledgement.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "platform/core/bytes.hpp"
#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/access_configuration.hpp"

namespace qm {

// POST "v1/auth/device-link/start": every key required.
struct DeviceLinkStart {
    std::string ticket;
    // A PNG picture of the QR code, made by the service.
    Bytes qrPNG;
    Date expiresAt;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("ticket", &DeviceLinkStart::ticket), json::field("qrPNG", &DeviceLinkStart::qrPNG),
                          json::field("expiresAt", &DeviceLinkStart::expiresAt)};
    }
};

// The bodies of the three requests.
struct DeviceLinkStartBody {
    std::string token;
    std::string platform = "macOS";

    static constexpr auto jsonFields() {
        return std::tuple{json::field("token", &DeviceLinkStartBody::token),
                          json::field("platform", &DeviceLinkStartBody::platform)};
    }
};
struct DeviceLinkTicketBody {
    std::string ticket;
    std::string token;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("ticket", &DeviceLinkTicketBody::ticket),
                          json::field("token", &DeviceLinkTicketBody::token)};
    }
};

// POST "v1/auth/device-link/poll", as it came: read by DeviceLinkPoll::read,
// outside the request routine, so that a poll answer that does not decode
// or whose configuration fails the checks shows its own text and polling
// goes on.
struct DeviceLinkPollAnswer {
    json::Json body;
};

// A poll's outcome: none while the phone has not approved the device.
struct DeviceLinkPoll {
    std::optional<AccessConfiguration> configuration;

    static constexpr std::string_view waiting = "waiting";

    // "status" "waiting": none. Without "status" or with any other text the
    // whole answer is the approved AccessConfiguration, which must pass the
    // same checks as any access configuration the service answers (the
    // program's catalog key `catalogKey`, a device ID, catalogs that verify
    // at `now`); a configuration that fails them throws
    // OstaError::message("Некорректная конфигурация доступа"). A "status"
    // that is no text, or an answer that is no configuration, throws the
    // decoding error.
    static DeviceLinkPoll read(const json::Json& answer, const Bytes& catalogKey, Date now);
};

namespace AccessAPI::detail {
template <>
struct AnswerDecoder<DeviceLinkPollAnswer> {
    static DeviceLinkPollAnswer decode(const std::string& body) { return {json::parse(body)}; }
};
}  // namespace AccessAPI::detail

}  // namespace qm
