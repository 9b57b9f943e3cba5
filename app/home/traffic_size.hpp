// Byte counts and minutes that come from the service, as the screens show
// them, and the arithmetic on them. The service's counters are 64-bit values
// from outside: sums and differences saturate instead of wrapping, so no
// figure on a screen is ever negative, wrapped or a crash.
#pragma once

#include <cstdint>

#include <QString>

namespace qm {

// A byte count in decimal units, Russian: "0 МБ" for none (or less),
// "<1 МБ" under a megabyte, whole megabytes (cut) under a gigabyte, then
// gigabytes with at most one fraction digit in the "ru_RU" locale (decimal
// comma, the locale's grouping, ties rounded to even, a zero fraction
// dropped): 1,460,000,000 bytes is "1,5 ГБ".
QString formatTrafficSize(std::int64_t bytes);

// a + b and a − b, held at the 64-bit limits.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept;
std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) noexcept;
// limit − used − reserved, at least 0; a used or reserved count below zero
// counts as none.
// Whole megabytes (÷ 1,000,000, cut) of a count, none for less than nothing.
std::int64_t wholeMegabytes(std::int64_t bytes) noexcept;
std::int64_t trafficLeft(std::int64_t limitBytes, std::int64_t usedBytes, std::int64_t reservedBytes) noexcept;
// Every started minute of `seconds` counts: (seconds + 59) ÷ 60, without
// overflow at the top; none for no time or less.
std::int64_t startedMinutes(std::int64_t seconds) noexcept;

}  // namespace qm
