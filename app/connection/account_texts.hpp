#pragma once

// The texts of the sign-in checks, in one place.

#include <string_view>

namespace qm::AccountTexts {

inline constexpr std::string_view invalidEmail = "Проверь адрес электронной почты";
inline constexpr std::string_view invalidCode = "Введи шесть цифр из письма";
inline constexpr std::string_view signOutFirst = "Сначала выйди из текущего аккаунта";

}  // namespace qm::AccountTexts
