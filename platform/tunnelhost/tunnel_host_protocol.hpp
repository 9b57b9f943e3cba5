#pragma once

// The protocol between the tunnel daemon and its clients, over one Unix stream
// socket. Each message is a 4-byte big-endian length and one UTF-8 JSON
// object of that many bytes.
//
//   request  {"id": n, "op": "...", ...arguments}
//   reply    {"id": n, "ok": true, ...results} | {"id": n, "ok": false, "error": {domain, code, text}}
//   event    {"event": "status", "identifier": "...", "status": 0..5}
//            {"event": "refused", "error": {...}}   (the daemon then closes the connection)
//
// Operations: "hello" {version} → {version}; "subscribe" → status events of
// the caller's configurations; "loadAll" → {configurations}; "save"
// {configuration} → {configuration}; "load" {identifier} → {configuration};
// "remove" {identifier}; "status" {identifier} → {status}; "start"
// {identifier, options?} → {status}; "stop" {identifier} → {status};
// "lastError" {identifier} → {error?}; "message" {identifier, data} →
// {reply: null | Base64}. Property-list values are tagged (property_list_value.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"

namespace qm::tunnelhost {

inline constexpr std::int64_t protocolVersion = 1;

// The largest message either side accepts. It carries a configuration with
// two signed catalogs in Base64 and provider replies well over the app's own
// 60,000-byte limit, so that limit is what refuses an oversize reply.
inline constexpr std::size_t maxMessageSize = 1024 * 1024;

inline constexpr std::string_view defaultSocketPath = "/run/ferrowin/ferrowin.sock";
// The socket path of both sides: FERROWIN_SOCKET, else the default.
std::string socketPath();

// The connection status of a configuration, in the platform's numbering.
enum class TunnelStatus : int {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5,
};

// A tunnel that runs: starting, up or recovering its path.
constexpr bool tunnelRunning(TunnelStatus status) {
    return status == TunnelStatus::connecting || status == TunnelStatus::connected ||
           status == TunnelStatus::reasserting;
}
// Neither down nor unknown: a tunnel in this status still has to stop.
constexpr bool tunnelStillUp(TunnelStatus status) {
    return tunnelRunning(status) || status == TunnelStatus::disconnecting;
}

// Why a tunnel is stopped, in the platform's numbering; handed to the
// provider unchanged.
enum class TunnelStopReason : int {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superceded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
};

// Errors of the daemon and of its client.
inline constexpr std::string_view errorDomain = "com.quillmere.ferrowin";

enum class HostErrorCode : std::int64_t {
    configurationInvalid = 1,
    configurationDisabled = 2,
    configurationReadWriteFailed = 5,
    configurationUnknown = 6,
    notPermitted = 10,
    sessionBusy = 11,
    stopInProgress = 12,
    noSession = 13,
    unsupportedProvider = 14,
    unreachable = 15,
    versionMismatch = 16,
    badRequest = 17,
    connectionLost = 18,
    messageTooLarge = 19,
    providerUnavailable = 20,
    tooManyConnections = 21,
};

Error hostError(HostErrorCode code);
bool isHostError(const Error& error, HostErrorCode code) noexcept;

// Parses one message body with json::parse. Refuses text that is not JSON,
// nests deeper than json::maximumDepth or is not an object, with a decoding
// Error.
nlohmann::ordered_json parseMessage(std::string_view text);

// The framed bytes of one message. Throws hostError(messageTooLarge) when the
// JSON text exceeds maxMessageSize.
Bytes encodeMessage(const nlohmann::ordered_json& message);

// A reply to request `id`.
nlohmann::ordered_json okReply(std::int64_t id);
nlohmann::ordered_json errorReply(std::int64_t id, const Error& error);

}  // namespace qm::tunnelhost
