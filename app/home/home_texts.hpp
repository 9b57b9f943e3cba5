// The home screen's alert and confirmation texts.
#pragma once

namespace qm::HomeTexts {

inline constexpr const char* accessRequiredTitle = "Нужен доступ к VPN";
// The adjacent literals are joined as they stand, so the space before the closing quote is what
// separates the words at the break. The three ways out it names are those of the button texts
// below.
inline constexpr const char* accessRequiredDailyFree =
    "Войди или зарегистрируйся, чтобы пользоваться ежедневным бесплатным пакетом после окончания доступа. Также "
    "можно привязать устройство или выбрать тариф.";
inline constexpr const char* signIn = "Войти в аккаунт";
inline constexpr const char* linkDevice = "Привязать устройство";
inline constexpr const char* buySubscription = "Купить подписку";
inline constexpr const char* later = "Позже";

inline constexpr const char* accountDeletedTitle = "Аккаунт удалён";
// Shown wording for after the deletion, while deleteMessage speaks of it as still to come. Both
// say that the Apple subscription has to be cancelled separately, so they should change together.
inline constexpr const char* accountDeletedMessage =
    "Профиль и котики удалены, доступ всех устройств отозван. Подписку App Store можно отменить отдельно в "
    "настройках Apple.";
inline constexpr const char* done = "Готово";

inline constexpr const char* deleteTitle = "Удалить аккаунт и отключить доступ на всех устройствах?";
inline constexpr const char* deleteMessage =
    "Профиль, фотографии, комментарии и лайки будут удалены без возможности восстановления. Подписку Apple нужно "
    "отменить отдельно в App Store.";
inline constexpr const char* deleteAccount = "Удалить аккаунт";
inline constexpr const char* cancel = "Отмена";

inline constexpr const char* trafficTitle = "Трафик закончился";
// Quotes the label modeReserve of the connection panel, and tells the user that this mode draws on
// a separate package.
inline constexpr const char* trafficMessage =
    "Пакет трафика для обычного VPN закончился. Докупи трафик или дождись обновления пакета. У режима «При "
    "ограничениях» отдельный пакет.";
inline constexpr const char* buyTraffic = "Докупить трафик";

inline constexpr const char* deviceLimitTitle = "Все места для VPN заняты";
inline constexpr const char* devices = "Устройства";
inline constexpr const char* addSeat = "Добавить место";

// The billing sheet's pages the home screen opens it on.
inline constexpr const char* accessPage = "access";
// These two are page identifiers, not wording: they must match the names the billing sheet knows
// and must not be translated.
inline constexpr const char* extrasPage = "extras";

}  // namespace qm::HomeTexts
