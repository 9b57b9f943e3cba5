/*
 * Holds Russian interface texts as compile-time constants, some complete and some cut into pieces.
 * A line that carries a number or a name is split around it, and the pieces are joined in order
 * with the value between them. Spaces at the edges of the pieces do the separating, so trimming
 * one would glue a word to its neighbour. PimStartColumn hands the texts to the views under these
 * names, so renaming a constant also concerns whoever looks it up there.
 */
#pragma once

// The texts of the home screen's top bar and start column, in one place.

namespace qm::StartTexts {

// The modes: titles and what each one does.
inline constexpr const char* servicesTitle = "Для сервисов";
inline constexpr const char* servicesDescription = "Остальной интернет — напрямую.";
inline constexpr const char* fullTitle = "Весь интернет";
inline constexpr const char* fullDescription = "Все сайты и приложения через VPN.";
inline constexpr const char* reserveTitle = "При ограничениях";
inline constexpr const char* reserveDescription = "Если обычный способ не работает.";
inline constexpr const char* smartTitle = "Умный · Экспериментальный";
inline constexpr const char* smartDescription = "Автоматически выбираем путь через РФ или зарубежный сервер.";

// The top bar.
inline constexpr const char* profile = "Мой профиль";
inline constexpr const char* smallPaw = "Отключить VPN и вернуться на старт";
// Belongs with smallPaw, which names what a tap does, while this names what a hold does. The two
// must stay true to smallPawTapped and smallPawHeld.
inline constexpr const char* smallPawHint = "Удерживай, чтобы выбрать другой режим";
inline constexpr const char* chooseMode = "Выбрать режим";

// The headline and the art.
inline constexpr const char* headline = "Смотри котов.\nОстальное подождёт.";
inline constexpr const char* photo = "Рыжий кот Персик спит в кресле";

// The paw and its caption.
inline constexpr const char* connectPrefix = "Подключить: ";
inline constexpr const char* connecting = "Подключаемся…";
inline constexpr const char* pressThePaw = "Нажми на лапку";
inline constexpr const char* cancelConnecting = "Отменить подключение";

// The free package card.
inline constexpr const char* freeTitleNewcomer = "Бесплатный VPN каждый день";
inline constexpr const char* freeTitleAccount = "Твой бесплатный доступ";
// The first of three pieces around two numbers. With 30 minutes and 500 megabytes they read
// "…останется 30 минут и 500 МБ в день. Без рекламы."
inline constexpr const char* freeNewcomerBefore = "Войди или зарегистрируйся — после пробного периода останется ";
inline constexpr const char* freeNewcomerMinutes = " минут и ";
inline constexpr const char* freeNewcomerAfter = " МБ в день. Без рекламы.";
// Starts with a space because it continues a body that already ends in a full stop.
inline constexpr const char* freeRolloutNote = " Пока это тест: участие проверим после входа.";
inline constexpr const char* freeLeftBefore = "Сегодня осталось ";
// The abbreviated unit reads the same after every number, so "1 мин" and "12 мин" need no separate
// plural forms.
inline constexpr const char* freeLeftMinutes = " мин · ";
inline constexpr const char* freeLeftAfter = " МБ. Общий пакет для всех устройств.";
// The three button texts pair with the values of FreePackageCard::Action, so a further action
// needs a text of its own here.
inline constexpr const char* freeSignIn = "Войти или зарегистрироваться";
inline constexpr const char* freeConnect = "Подключиться бесплатно";
inline constexpr const char* freeChoosePlan = "Выбрать тариф";

// The full-mode block and the reserve line.
inline constexpr const char* serverPrefix = "Сервер: ";
// A complete line, not a value for serverPrefix: put after that prefix it would read "Сервер:
// Сервер: Авто".
inline constexpr const char* serverAutomatic = "Сервер: Авто";
inline constexpr const char* packageFree = "Расходуется бесплатный пакет. По его окончании VPN отключится.";
inline constexpr const char* packagePaid = "Без таймера. Расходуется пакет твоего тарифа.";
// The 30 minutes are fixed wording, so the real duration of the timed mode has to match them.
inline constexpr const char* packageTimed = "На 30 минут, затем автоматически вернём подключение для сервисов.";
// A size goes between this piece and the next. The 25 ГБ in the next piece is the monthly amount
// written out as text and does not follow the size shown.
inline constexpr const char* reserveBefore = "Отдельный пакет: ";
inline constexpr const char* reserveAfter = ". 25 ГБ включены в тариф ежемесячно.";

// The connection check.
inline constexpr const char* checkRunning = "Проверяем подключение…";
inline constexpr const char* checkAsk = "Проблемы с подключением?";
inline constexpr const char* checkTitle = "Проверить подключение?";
// These sentences tell the user what is sent, that it is tied to the account, and how long it
// takes. A change to the check's report or its time limit has to be reflected here.
inline constexpr const char* checkMessage =
    "Попробуем подключиться в выбранном режиме и отправим технический отчёт в поддержку. Он будет связан с твоим "
    "аккаунтом. Без паролей, ключей и содержимого трафика. Проверка займёт до 90 секунд. Ответ оператора придёт в "
    "чат поддержки.";
inline constexpr const char* checkCancel = "Отмена";
inline constexpr const char* checkSend = "Проверить и отправить";

}  // namespace qm::StartTexts
