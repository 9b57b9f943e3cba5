/*
 * Holds the Russian wording of the sheet as plain C strings. Sentences with a number or an amount
 * in them are split into a part before and a part after, with the spaces and punctuation at the
 * seams kept inside the pieces, so callers join them without adding their own.
 */
#pragma once

// The texts of the connection sheet and the full-VPN server choice.

namespace qm::ConnectionSheetTexts {

inline constexpr const char* title = "Подключение";
inline constexpr const char* serversTitle = "Сервер полного VPN";
inline constexpr const char* close = "Закрыть";
inline constexpr const char* fullMode = "Полный VPN";
inline constexpr const char* servicesMode = "VPN для сервисов";
inline constexpr const char* loadingTraffic = "Загружаем расход трафика…";
inline constexpr const char* traffic = "Трафик";
inline constexpr const char* of = " из ";
inline constexpr const char* usedBefore = "Использовано ";
// With usedBefore and the " из " above, amounts of 3 ГБ and 10 ГБ read "Использовано 3 ГБ из 10 ГБ
// · остаток…".
inline constexpr const char* usedAfter = " · остаток обновляется каждый расчётный период";
// Names the paw as the way to disconnect and the start screen as the place to choose, so it must
// follow changes to either.
inline constexpr const char* switchHint =
    "Чтобы выбрать другой способ, отключись лапкой и выбери его на стартовом экране.";
inline constexpr const char* servicesLine =
    "Через VPN работают сервисы из списка Квиллмира. Остальной интернет идёт напрямую.";
inline constexpr const char* freeLine = "Расходуется бесплатный пакет. По его окончании VPN отключится.";
inline constexpr const char* paidLine = "Полный VPN без таймера включён. Расходуется трафик твоего тарифа.";
inline constexpr const char* timedBefore = "Весь интернет идёт через VPN. Вернём режим для сервисов через ";
// Ends the sentence opened by timedBefore, full stop included: 15 gives "…через 15 мин."
inline constexpr const char* timedAfter = " мин.";
inline constexpr const char* server = "Сервер";
inline constexpr const char* check = "Проверить";
inline constexpr const char* checkAgain = "Проверить снова";
inline constexpr const char* checking = "Проверяем серверы…";
inline constexpr const char* disconnect = "Отключиться";
inline constexpr const char* disconnectName = "Отключить VPN";
inline constexpr const char* automatic = "Автовыбор";
inline constexpr const char* automaticSubtitle = "Самый быстрый доступный сервер";
inline constexpr const char* availableBefore = "Доступен · ";
inline constexpr const char* milliseconds = " мс";
inline constexpr const char* unavailable = "Недоступен";

}  // namespace qm::ConnectionSheetTexts
