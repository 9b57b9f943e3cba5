#pragma once

#include <string_view>

// The packet tunnel provider's user texts (Russian, exactly as the user sees
// them; they travel inside OstaError values) and its log lines (English).
namespace qm::ProviderText {

// The start and the configuration.
inline constexpr std::string_view noAccessConfiguration = "Нет конфигурации доступа";
inline constexpr std::string_view badReserveEntry = "Некорректный запасной вход";
inline constexpr std::string_view reserveHostUnresolved = "Не удалось найти адрес запасного входа";
inline constexpr std::string_view reserveNodeMissing = "Резервный сервер отсутствует в каталоге";
inline constexpr std::string_view preparing = "Подготавливаем подключение…";

// The connect loop.
inline constexpr std::string_view connectingPrefix = "Подключаемся: ";
inline constexpr std::string_view probingPrefix = "Проверяем серверы: 0 из ";
inline constexpr std::string_view checkingChannelPrefix = "Проверяем канал: ";
inline constexpr std::string_view waitingForMode = "Ждём обновления настроек сервера…";
inline constexpr std::string_view modeMismatch = "Сервер обновляет режим подключения";
inline constexpr std::string_view attemptTimedOut = "Проверка сервера заняла слишком много времени";
inline constexpr std::string_view chosenServerUnavailable =
    "Выбранный сервер недоступен. Выбери другой сервер или «Авто».";
inline constexpr std::string_view chosenServerFailed =
    "Не удалось подключиться к выбранному серверу. Выбери другой сервер или «Авто».";
inline constexpr std::string_view noServerFound = "Не удалось найти доступный сервер. Повторите подключение";
inline constexpr std::string_view connectionCancelled = "Подключение отменено";

// The credential error: prefix + status + suffix.
inline constexpr std::string_view credentialErrorPrefix = "Не удалось прочитать системный ключ VPN (";
inline constexpr std::string_view credentialErrorSuffix = "). Открой Квиллмир и подключись ещё раз.";

}  // namespace qm::ProviderText

namespace qm::ProviderLog {

inline constexpr std::string_view tryingNode = "Trying node=";  // + id + " network=" + class
inline constexpr std::string_view quicCooldown = "QUIC cooldown: retrying node through pinned TLS";
inline constexpr std::string_view modeNotApplied = "Node has not applied the requested connection mode yet";
inline constexpr std::string_view interrupted = "Connection interrupted: ";  // + localized description
inline constexpr std::string_view pathConfirmed = "QUIC path confirmed after network change";
inline constexpr std::string_view tunnelStopped = "Tunnel stopped reason=";  // + the reason's integer value

}  // namespace qm::ProviderLog
