/*
 * Keeps the Russian wording for connection states, progress, failures and warnings as compile-time
 * string views, with text() turning one into a QString for the views. Long sentences are written
 * as adjacent literals that the compiler joins, so the space between two pieces must stand inside
 * one of them. A few entries depend on each other's wording or are meant to be continued, so
 * rewording one can require a change elsewhere.
 */
#pragma once

// The texts the connection model shows, in one place.

#include <string_view>

#include <QString>

namespace qm {

// One of these texts as the views take it.
inline QString text(std::string_view value) {
    // The size counts bytes, not letters: "Выключен" has 8 letters and 16 bytes. Passing it means
    // the view needs no terminating zero.
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

}  // namespace qm

namespace qm::ConnectionTexts {

// Status words.
inline constexpr std::string_view statusOff = "Выключен";
inline constexpr std::string_view statusConnecting = "Подключаем";
inline constexpr std::string_view statusConnected = "Подключён";
// Says that a connection is being restored, as opposed to statusConnecting, which announces a new
// one.
inline constexpr std::string_view statusReasserting = "Восстанавливаем соединение";
inline constexpr std::string_view statusDisconnecting = "Отключаем";

// Progress lines of the connect step.
inline constexpr std::string_view progressSavedEntry = "Открываем сохранённый вход…";
// Lines for work in progress end in the single character "…"; the status words above have none.
inline constexpr std::string_view progressRefreshing = "Обновляем параметры подключения…";
inline constexpr std::string_view progressReserve = "Открываем резервный вход и проверяем доступ…";
inline constexpr std::string_view progressConfiguring = "Настраиваем VPN на устройстве…";

// Failures of the connect step.
inline constexpr std::string_view noKeychainGroup = "Не настроена группа хранения ключей";
inline constexpr std::string_view noControlConfiguration = "Нет конфигурации сервиса доступа";
inline constexpr std::string_view noCatalogKey = "Нет ключа сервиса доступа";
// Must go on beginning with the words of deviceLimitMarker below.
inline constexpr std::string_view deviceLimit =
    "Все места для VPN заняты. Отключи старое устройство или добавь место в тарифе.";
inline constexpr std::string_view smartUnavailable = "Умный режим пока недоступен. Выбери другой режим.";
inline constexpr std::string_view noServers = "Нет доступных серверов";
// One sentence for two causes: the reserve connection is unavailable, or its package is used up.
inline constexpr std::string_view reserveUnavailable = "Подключение при ограничениях недоступно или пакет закончился";
inline constexpr std::string_view accessExpired = "Срок доступа закончился";
// Ends in a colon and a space so that the detail can be appended directly; the same holds for
// secretSaveFailed.
inline constexpr std::string_view secretUpdateFailed = "Не удалось обновить ключ: ";
inline constexpr std::string_view secretSaveFailed = "Не удалось сохранить ключ: ";

// Authorization and traffic.
inline constexpr std::string_view accessRequiredDailyFree =
    "Войди или зарегистрируйся: после окончания доступа доступен ежедневный бесплатный пакет. Также можно "
    "привязать устройство или выбрать тариф.";
// Unlike accessRequiredDailyFree, this wording does not mention a daily free package, so the two
// are not interchangeable.
inline constexpr std::string_view accessRequired =
    "Для подключения нужен активный доступ. Войди в аккаунт с подпиской, привяжи устройство или купи подписку.";
inline constexpr std::string_view trafficExhausted =
    "Трафик закончился. Докупи пакет трафика, чтобы снова подключиться.";

// The connect pipeline and mode switches.
inline constexpr std::string_view labelSmart = "Подключаем умный режим…";
inline constexpr std::string_view labelFull = "Подключаем полный VPN…";
inline constexpr std::string_view labelServices = "Подключаем VPN для сервисов…";
inline constexpr std::string_view progressWaitingForServers = "Ждём готовности серверов…";
// Tells the user that the chosen mode is kept although the servers are not ready, so only the
// attempt has to be repeated.
inline constexpr std::string_view serversUpdating =
    "Режим сохранён, но серверы ещё обновляются. Попробуйте снова через несколько секунд";
// Matches the opening of deviceLimit letter for letter, up to its first full stop. If either is
// reworded alone, looking for this marker in that message no longer succeeds.
inline constexpr std::string_view deviceLimitMarker = "Все места для VPN заняты";
// The trailing space is part of the text: whatever follows is joined on without a separator.
inline constexpr std::string_view switchingPrefix = "Переключаемся: ";
inline constexpr std::string_view previousNotStopped = "Не удалось завершить прежнее подключение. Попробуйте ещё раз";
// The stop before an update found the tunnel still up after 20 seconds.
inline constexpr std::string_view updateStopFailed =
    "Не удалось остановить VPN. Отключи его и снова нажми «Проверить обновления».";
inline constexpr std::string_view modeServices = "Для сервисов";
inline constexpr std::string_view modeFull = "Весь интернет";
// tlsClosedByServer quotes this name to the user, split there across two literals, so a search for
// the whole phrase misses it. Rename both together.
inline constexpr std::string_view modeReserve = "При ограничениях";
inline constexpr std::string_view modeSmart = "Умный · Экспериментальный";

// The server and reserve-entry switches.
inline constexpr std::string_view labelServerSwitch = "Подключаем выбранный сервер…";
// Entering the reserve connection and leaving it have separate labels; the one for leaving speaks
// of bringing back the previous connection.
inline constexpr std::string_view labelOntoReserve = "Подключаемся при ограничениях…";
inline constexpr std::string_view labelOffReserve = "Возвращаем прежнее подключение…";

// Tunnel errors.
inline constexpr std::string_view tunnelFailed =
    "Не удалось установить VPN-соединение. Нажми на лапку, чтобы повторить подключение.";
inline constexpr std::string_view tlsClosedByServer =
    "Сервер прервал защищённое соединение. Попробуй подключиться ещё раз. Если ошибка повторяется, выбери «При "
    "ограничениях» или другую сеть.";

// The daily free package's warning.
inline constexpr std::string_view dailyFreeWarningIdentifier = "daily-free-warning";
inline constexpr std::string_view dailyFreeWarningTitle = "Бесплатный VPN скоро закончится";
// The 2 minutes are fixed wording, not a computed value, so the text is true only if the warning
// appears about that long before the end.
inline constexpr std::string_view dailyFreeWarningBody =
    "Осталось около 2 минут. Чтобы продолжить без дневного лимита, выбери тариф.";

// The connection check for support.
inline constexpr std::string_view diagnosticPreviousNotStopped =
    "Не удалось завершить предыдущую попытку. Отчёт сохранён для поддержки.";
// Promises a later delivery, so it fits only where the report has really been stored.
inline constexpr std::string_view diagnosticReportKept =
    "Отчёт сохранён. Отправим его в поддержку, когда сервер станет доступен.";

}  // namespace qm::ConnectionTexts
