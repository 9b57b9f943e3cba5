/*
 * Holds what the two ends of the daemon socket share: the socket path, the error values, the
 * framing and the basic replies. encodeMessage puts a length header before the JSON text, while
 * parseMessage takes a body whose header has already been removed. hostError gives a code its
 * domain and user-facing text, and errorReply carries such an error to the other side as JSON. No
 * state is kept between calls.
 */
#include "platform/tunnelhost/tunnel_host_protocol.hpp"

#include <cstdlib>

#include "platform/core/json_codec.hpp"

namespace qm::tunnelhost {

std::string socketPath() {
    const char* path = std::getenv("FERROWIN_SOCKET");
    // A variable that is set but empty counts as unset, so the default path is used.
    if (path && *path) return path;
    return std::string(defaultSocketPath);
}

Error hostError(HostErrorCode code) {
    std::string text;
    // Without a default case the compiler can warn when a new code has no text. A number outside
    // the enumerators leaves the text empty but still gives an error with that code.
    switch (code) {
    case HostErrorCode::configurationInvalid: text = "Конфигурация VPN недействительна"; break;
    case HostErrorCode::configurationDisabled: text = "Конфигурация VPN выключена"; break;
    case HostErrorCode::configurationReadWriteFailed: text = "Не удалось сохранить конфигурацию VPN"; break;
    case HostErrorCode::configurationUnknown: text = "Конфигурация VPN не найдена"; break;
    case HostErrorCode::notPermitted: text = "Это подключение VPN принадлежит другому пользователю"; break;
    case HostErrorCode::sessionBusy: text = "VPN уже занят другим подключением"; break;
    case HostErrorCode::stopInProgress: text = "VPN ещё отключается. Попробуй через несколько секунд"; break;
    case HostErrorCode::noSession: text = "VPN не запущен"; break;
    case HostErrorCode::unsupportedProvider: text = "Неизвестное расширение VPN"; break;
    case HostErrorCode::unreachable: text = "Служба VPN ferrowin недоступна"; break;
    case HostErrorCode::versionMismatch: text = "Служба VPN ferrowin другой версии. Обнови Квиллмир"; break;
    case HostErrorCode::badRequest: text = "Некорректный запрос к службе VPN"; break;
    case HostErrorCode::connectionLost: text = "Связь со службой VPN прервалась"; break;
    case HostErrorCode::messageTooLarge: text = "Слишком большое сообщение для службы VPN"; break;
    case HostErrorCode::providerUnavailable: text = "В этой сборке ferrowin туннель ещё не работает"; break;
    case HostErrorCode::tooManyConnections: text = "Слишком много подключений к службе VPN"; break;
    }
    return Error(std::string(errorDomain), static_cast<std::int64_t>(code), std::move(text));
}

// Compares domain and code but not the text, so the wording can change without affecting callers.
bool isHostError(const Error& error, HostErrorCode code) noexcept {
    return error.is(errorDomain, static_cast<std::int64_t>(code));
}

nlohmann::ordered_json parseMessage(std::string_view text) {
    auto json = json::parse(text);
    // Text such as [1] or 5 is valid JSON but has no keys to look up, so it is refused here,
    // before callers search for fields.
    if (!json.is_object()) throw decodingError(DecodingCode::typeMismatch, "message is not an object");
    return json;
}

Bytes encodeMessage(const nlohmann::ordered_json& message) {
    const std::string text = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    // The limit counts the JSON text without its header: exactly 1,048,576 bytes pass and make a
    // frame of 1,048,580. Checking first also keeps the cast to 32 bits below from cutting the
    // size.
    if (text.size() > maxMessageSize) throw hostError(HostErrorCode::messageTooLarge);
    Bytes out;
    out.reserve(4 + text.size());
    const auto size = static_cast<std::uint32_t>(text.size());
    // The highest byte goes first and each cast keeps the low eight bits: a size of 300 is written
    // as 00 00 01 2C.
    out.push_back(static_cast<std::uint8_t>(size >> 24));
    out.push_back(static_cast<std::uint8_t>(size >> 16));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

nlohmann::ordered_json okReply(std::int64_t id) { return {{"id", id}, {"ok", true}}; }

nlohmann::ordered_json errorReply(std::int64_t id, const Error& error) {
    return {{"id", id}, {"ok", false}, {"error", error.toJson()}};
}

}  // namespace qm::tunnelhost
