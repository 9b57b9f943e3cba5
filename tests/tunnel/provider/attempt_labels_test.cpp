// The node labels of progress texts and the reason codes of failures.

#include <gtest/gtest.h>

#include "platform/core/osta_error.hpp"
#include "tunnel/provider/attempt_labels.hpp"

namespace qm {
namespace {

// The label comes from the first non-empty part of the id between hyphens, so "-nl-1" and
// "nl-ams-3" give the same country. That part is compared whole and in its given case: "NL-ams-3"
// and "legacy" get the general label, as do an unknown country, an empty id and one made of
// hyphens alone.
TEST(AttemptLabels, NodeLabels) {
    const std::pair<std::string, std::string> cases[] = {
        {"nl-ams-3", "🇳🇱 Нидерланды"}, {"us-1", "🇺🇸 США"},       {"pl", "🇵🇱 Польша"},
        {"de-fra-1", "🇩🇪 Германия"},   {"fi-1", "🇫🇮 Финляндия"}, {"ee-1", "🇪🇪 Эстония"},
        {"lv-1", "🇱🇻 Латвия"},         {"kz-1", "🇰🇿 Казахстан"}, {"at-1", "🇦🇹 Австрия"},
        {"ru-1", "🇷🇺 Россия"},         {"lt-1", "🇱🇹 Литва"},     {"-nl-1", "🇳🇱 Нидерланды"},
        {"NL-ams-3", "сервер"},         {"xx-1", "сервер"},        {"", "сервер"},
        {"---", "сервер"},              {"legacy", "сервер"},
    };
    // The id is printed on a mismatch because several rows share the general label.
    for (const auto& [id, label] : cases) EXPECT_EQ(tunnelNodeLabel(id), label) << id;
}

// Listed texts have codes of their own; other errors become channel_error_ with their number, such
// as 1 from message, 2 from permanent and 3 from trafficExhausted. The number alone decides
// nothing: the com.other error keeps its -1001, while the net error for a timeout reads "timeout".
TEST(AttemptLabels, ReasonCodes) {
    const std::pair<Error, std::string> cases[] = {
        {OstaError::message("Сервер не подтвердил рабочее соединение"), "liveness_timeout"},
        {OstaError::message("Потеряна связь с сервером"), "receive_timeout"},
        {OstaError::message("Передача QUIC-пакетов зависла"), "quic_send_timeout"},
        {OstaError::message("Передача пакетов зависла"), "tls_send_timeout"},
        {OstaError::message("Соединение с сервером закрыто"), "peer_closed"},
        {OstaError::message("Проверка сервера заняла слишком много времени"), "initial_ready_timeout"},
        {OstaError::message("Сервер обновляет режим подключения"), "mode_mismatch"},
        {OstaError::permanent("Доступ отклонён или истёк"), "access_rejected"},
        {OstaError::permanent("Не удалось проверить сертификат сервера"), "certificate_rejected"},
        {OstaError::message("Узлы выдали несовместимые адреса устройства"), "device_address_mismatch"},
        {OstaError::message("Превышен лимит сохранённых маршрутов"), "route_cache_limit"},
        // Compared whole: a longer text is another text.
        {OstaError::message("Соединение с сервером закрыто."), "channel_error_1"},
        {OstaError::permanent("Нет конфигурации доступа"), "channel_error_2"},
        {OstaError::trafficExhausted(), "channel_error_3"},
        {netError(NetCode::timedOut, "timed out"), "timeout"},
        {netError(NetCode::cannotConnectToHost, "refused"), "channel_error_-1004"},
        {Error("com.other", -1001, "x"), "channel_error_-1001"},
    };
    for (const auto& [error, code] : cases) EXPECT_EQ(connectionFailureReason(error), code) << error.text();
}

}  // namespace
}  // namespace qm
