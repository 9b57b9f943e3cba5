#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace qm {

// The error that carries a Russian text for the user. Its case tells how final
// the failure is: `message` may pass, `permanent` will not by repeating the
// same attempt, `trafficExhausted` means the paid traffic is used up.
namespace OstaError {

inline constexpr std::string_view domain = "com.quillmere.tunnel";
inline constexpr std::int64_t messageCode = 1;
inline constexpr std::int64_t permanentCode = 2;
inline constexpr std::int64_t trafficExhaustedCode = 3;
inline constexpr std::string_view trafficExhaustedText =
    "Трафик закончился. Докупи пакет трафика, чтобы снова подключиться.";

Error message(std::string text);
Error permanent(std::string text);
Error trafficExhausted();

bool isMessage(const Error& error) noexcept;
bool isPermanent(const Error& error) noexcept;
bool isTrafficExhausted(const Error& error) noexcept;

}  // namespace OstaError
}  // namespace qm
