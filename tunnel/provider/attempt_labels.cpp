/*
 * Turns a node id or a failure into a short text by scanning a fixed table from the top for an
 * exact match. A miss still gives a usable string, a generic label or a code built from the error
 * itself, so callers need no empty case.
 */
#include "tunnel/provider/attempt_labels.hpp"

#include <array>
#include <utility>

namespace qm {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> nodeLabels{{
    {"us", "🇺🇸 США"},
    {"pl", "🇵🇱 Польша"},
    {"de", "🇩🇪 Германия"},
    {"fi", "🇫🇮 Финляндия"},
    {"nl", "🇳🇱 Нидерланды"},
    {"ee", "🇪🇪 Эстония"},
    {"lv", "🇱🇻 Латвия"},
    {"kz", "🇰🇿 Казахстан"},
    {"at", "🇦🇹 Австрия"},
    {"ru", "🇷🇺 Россия"},
    {"lt", "🇱🇹 Литва"},
}};

// The key is the whole message, so a message reworded where its error is made falls through to the
// generic codes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> reasonCodes{{
    {"Сервер не подтвердил рабочее соединение", "liveness_timeout"},
    {"Потеряна связь с сервером", "receive_timeout"},
    {"Передача QUIC-пакетов зависла", "quic_send_timeout"},
    {"Передача пакетов зависла", "tls_send_timeout"},
    {"Соединение с сервером закрыто", "peer_closed"},
    {"Проверка сервера заняла слишком много времени", "initial_ready_timeout"},
    {"Сервер обновляет режим подключения", "mode_mismatch"},
    {"Доступ отклонён или истёк", "access_rejected"},
    {"Не удалось проверить сертификат сервера", "certificate_rejected"},
    {"Узлы выдали несовместимые адреса устройства", "device_address_mismatch"},
    {"Превышен лимит сохранённых маршрутов", "route_cache_limit"},
}};

// The result is a view into `id` and lives no longer than its characters. "-de-2" first gives an
// empty segment, loses its dash and then yields "de"; "--" runs out and yields an empty view,
// which matches no label.
std::string_view firstSegment(std::string_view id) {
    while (!id.empty()) {
        const auto dash = id.find('-');
        const auto segment = id.substr(0, dash);
        if (!segment.empty()) return segment;
        if (dash == std::string_view::npos) break;
        id.remove_prefix(dash + 1);
    }
    return {};
}

}  // namespace

std::string tunnelNodeLabel(std::string_view nodeID) {
    const auto key = firstSegment(nodeID);
    for (const auto& [code, label] : nodeLabels) {
        if (code == key) return std::string(label);
    }
    return "сервер";
}

std::string connectionFailureReason(const Error& error) {
    for (const auto& [text, code] : reasonCodes) {
        if (error.text() == text) return std::string(code);
    }
    if (error.is(ErrorDomain::net, static_cast<std::int64_t>(NetCode::timedOut))) return "timeout";
    return "channel_error_" + std::to_string(error.code());
}

}  // namespace qm
