// The sign-in sheet's texts.
#pragma once

namespace qm::SignInTexts {

// The "\n" is part of the text: it breaks the title after "котики", so whatever shows it needs
// room for two lines.
inline constexpr const char* welcomeTitle = "Твои котики\nвсегда рядом.";
inline constexpr const char* codeTitle = "Проверь почту";
inline constexpr const char* guest = "Тарифы без регистрации";
inline constexpr const char* guestNote =
    "Покупка и восстановление доступны без email. Вход ниже нужен только для общего профиля и синхронизации.";
inline constexpr const char* accountPrompt = "Войди в свой аккаунт, чтобы сохранить доступ и профиль.";
// The two literals join at compile time. The space that ends the first one keeps "Так" and
// "сохранится" apart.
inline constexpr const char* linkPrompt =
    "Если раньше входили через Apple, привяжите этот компьютер по QR-коду с авторизованного телефона. Так "
    "сохранится ваш аккаунт и подписка.";
inline constexpr const char* linkDevice = "Привязать устройство";
inline constexpr const char* orByMail = "или по почте";
inline constexpr const char* emailLabel = "Электронная почта";
inline constexpr const char* emailPlaceholder = "name@example.com";
inline constexpr const char* requestCode = "Получить код";
inline constexpr const char* requestNote = "Пришлём код на почту. Пароль не нужен.";
inline constexpr const char* reviewerTitle = "Вход для проверки / Reviewer sign-in";
inline constexpr const char* reviewerUsername = "Username";
inline constexpr const char* reviewerUsernameLabel = "Reviewer username";
inline constexpr const char* reviewerPassword = "Password";
inline constexpr const char* reviewerPasswordLabel = "Reviewer password";
inline constexpr const char* reviewerSignIn = "Sign in";
// An address has to follow this text, and no space ends it: joined directly, the address would run
// into "на". The six digits are fixed wording, as are the times in the notes below, so a change to
// the real code length must be repeated here.
inline constexpr const char* codeSentTo = "Отправили шестизначный код на";
inline constexpr const char* changeAddress = "Изменить адрес";
inline constexpr const char* codePlaceholder = "Код из письма";
inline constexpr const char* verify = "Войти в аккаунт";
inline constexpr const char* resend = "Отправить ещё раз";
// Followed by the whole seconds left and " с".
inline constexpr const char* resendIn = "Отправить ещё раз через ";
// The leading space separates the unit from its number: with 42 seconds left, resendIn, "42" and
// this piece join to "Отправить ещё раз через 42 с".
inline constexpr const char* secondsUnit = " с";
// The minute named here and the five minutes in codeLifetime are plain words, computed from
// nothing, so they have to be kept in step with the real waiting time and lifetime by hand.
inline constexpr const char* deliveryNote =
    "Письмо могло прийти. Проверь входящие и спам; если его нет, запроси код ещё раз через минуту.";
inline constexpr const char* codeLifetime = "Код действует 5 минут.";
inline constexpr const char* preparing = "Готовим доступ…";
inline constexpr const char* later = "Позже";

}  // namespace qm::SignInTexts
