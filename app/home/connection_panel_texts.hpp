/*
 * Holds the Russian wording of the panel as compile-time views over string literals, grouped by
 * the part that shows it. Most entries are whole texts; a few are pieces to be put around a
 * runtime value, and these carry the joining space themselves: prefixes end with one, suffixes
 * start with one. The version line instead has numbered places, so 1.4 and 27 give "Версия 1.4
 * (сборка 27)".
 */
#pragma once

// The texts of the connection panel, in one place.

#include <string_view>

namespace qm::ConnectionPanelTexts {

// The bare name in its base form. Texts below spell it out in other grammatical cases, so changing
// it here does not change them.
inline constexpr std::string_view productName = "Квиллмир";

// The status line.
inline constexpr std::string_view statusReconnecting = "Восстанавливаем соединение…";
inline constexpr std::string_view statusConnected = "Подключено";
inline constexpr std::string_view statusOff = "Не подключено";

// The live connection and the rates.
inline constexpr std::string_view underAMinute = "меньше минуты";
// Goes straight after the number: 5 gives "5 мин". A space added by the caller would be doubled.
inline constexpr std::string_view minutesSuffix = " мин";
inline constexpr std::string_view noValue = "—";
inline constexpr std::string_view receive = "Приём";
inline constexpr std::string_view send = "Отправка";

// The modes.
inline constexpr std::string_view modesHeading = "Режим подключения";
inline constexpr std::string_view modeServices = "Для сервисов";
inline constexpr std::string_view modeFull = "Весь интернет";
// The traffic alert in home_texts.hpp quotes this label word for word, so a new wording has to be
// made in both places.
inline constexpr std::string_view modeReserve = "При ограничениях";
inline constexpr std::string_view modeSmart = "Умный · Экспериментальный";
inline constexpr std::string_view smartCaption = "Экспериментальный режим. Сервер выбирается автоматически.";

// The main button.
inline constexpr std::string_view cancel = "Отменить подключение";
inline constexpr std::string_view disconnect = "Отключить";
inline constexpr std::string_view connect = "Подключить";
inline constexpr std::string_view closePanel = "Закрыть панель подключения";

// The server choice and the server page.
inline constexpr std::string_view serverPrefix = "Сервер: ";
inline constexpr std::string_view automatic = "Автовыбор";
inline constexpr std::string_view serversTitle = "Выбор сервера";
inline constexpr std::string_view automaticCaption = "По доступности и задержке";
inline constexpr std::string_view probing = "Проверяем серверы…";
inline constexpr std::string_view probingLatency = "…";
inline constexpr std::string_view unavailable = "Недоступен";
// Starts with its own space as the minutes do: 42 gives "42 мс".
inline constexpr std::string_view millisecondsSuffix = " мс";
inline constexpr std::string_view loadFailed = "Не удалось загрузить серверы";
inline constexpr std::string_view refresh = "Обновить список";
inline constexpr std::string_view latencyCaption = "Задержка до сервера. Скорость зависит от сети.";

// The footer.
inline constexpr std::string_view openApp = "Открыть приложение";
// The name is inflected here and in the next entries, which is why they are not composed from
// productName.
inline constexpr std::string_view actions = "Действия Квиллмира";
inline constexpr std::string_view about = "О Квиллмире";
inline constexpr std::string_view checkForUpdates = "Проверить обновления…";
inline constexpr std::string_view quit = "Выйти из Квиллмира";

// The About window: the version and build from the program's information keys.
inline constexpr std::string_view aboutVersion = "Версия %1 (сборка %2)";
inline constexpr std::string_view aboutClose = "ОК";

}  // namespace qm::ConnectionPanelTexts
