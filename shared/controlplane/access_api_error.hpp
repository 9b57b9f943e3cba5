#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace qm {

// The error of a control-plane request: rejected by the service (with its HTTP
// status and message), the service unavailable, or an outcome not confirmed.
namespace AccessAPIError {

inline constexpr std::string_view domain = "AccessAPIError";
inline constexpr std::int64_t rejectedCode = 0;
inline constexpr std::int64_t unavailableCode = 1;
inline constexpr std::int64_t uncertainCode = 2;

inline constexpr std::string_view rejectedFallbackText = "Не удалось подтвердить доступ";
inline constexpr std::string_view unavailableText = "Сервис доступа временно недоступен. Попробуйте ещё раз.";
inline constexpr std::string_view uncertainText = "Не получили подтверждение запроса. Обнови экран перед повтором.";

Error rejected(std::int64_t status, std::string message);
Error unavailable();
Error uncertain();

bool isRejected(const Error& error) noexcept;
bool isUnavailable(const Error& error) noexcept;
bool isUncertain(const Error& error) noexcept;

}  // namespace AccessAPIError
}  // namespace qm
