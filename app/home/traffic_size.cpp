/*
 * Turns 64-bit byte and second counts into the figures a screen shows. formatTrafficSize picks the
 * unit by decimal thresholds and leaves just the gigabyte range to ICU. trafficLeft and
 * startedMinutes calculate through the saturating helpers, so extreme inputs stop at a limit
 * instead of wrapping.
 */
#include "app/home/traffic_size.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>


namespace qm {

namespace {

constexpr std::int64_t megabyte = 1'000'000;
constexpr std::int64_t gigabyte = 1'000'000'000;

QString gigabytes(double value) {
    namespace number = icu::number;
    UErrorCode status = U_ZERO_ERROR;
    // Built once, on the first call, and reused. Half-even rounding shows at exact ties: 1.25
    // gives "1,2", while 1.46 gives "1,5" and 2.0 gives "2".
    static const number::LocalizedNumberFormatter format = number::NumberFormatter::withLocale(icu::Locale("ru", "RU"))
                                                               .precision(number::Precision::minMaxFraction(0, 1))
                                                               .roundingMode(UNUM_ROUND_HALFEVEN);
    const icu::UnicodeString text = format.formatDouble(value, status).toString(status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU cannot format a traffic size: ") + u_errorName(status));
    // Both string types hold UTF-16, so the buffer needs no conversion. QString copies it, which
    // lets the local ICU text go.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace

QString formatTrafficSize(std::int64_t bytes) {
    if (bytes <= 0) return QStringLiteral("0 МБ");
    if (bytes < megabyte) return QStringLiteral("<1 МБ");
    // Integer division cuts: 999,999,999 bytes read "999 МБ", never "1000 МБ".
    if (bytes < gigabyte) return QString::number(bytes / megabyte) + QStringLiteral(" МБ");
    return gigabytes(static_cast<double>(bytes) / static_cast<double>(gigabyte)) + QStringLiteral(" ГБ");
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    // Subtracting a negative number can only overflow upwards: 0 minus the lowest value gives the
    // highest.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t trafficLeft(std::int64_t limitBytes, std::int64_t usedBytes, std::int64_t reservedBytes) noexcept {
    // A counter below zero is nothing used, never more room.
    usedBytes = std::max<std::int64_t>(usedBytes, 0);
    reservedBytes = std::max<std::int64_t>(reservedBytes, 0);
    // With a limit of 100, 70 used and 50 reserved, this is −20, which becomes 0 below.
    const std::int64_t left = saturatingSubtract(saturatingSubtract(limitBytes, usedBytes), reservedBytes);
    return left < 0 ? 0 : left;
}

std::int64_t wholeMegabytes(std::int64_t bytes) noexcept { return bytes <= 0 ? 0 : bytes / megabyte; }

std::int64_t startedMinutes(std::int64_t seconds) noexcept {
    if (seconds <= 0) return 0;
    // Adding 59 rounds up: 60 seconds give 119 / 60 = 1, and 61 give 120 / 60 = 2.
    return saturatingAdd(seconds, 59) / 60;
}

}  // namespace qm
