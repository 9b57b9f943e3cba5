/*
 * Reads ISO 8601 text into Date values and writes them back as UTC, with its own integer calendar
 * arithmetic. parse scans the text with Reader, checks the ranges, then counts days with
 * daysFromCivil and moves the result to the 2001 reference date. Both public formatters go through
 * format, which splits the instant into days and seconds of the day and asks civilFromDays for the
 * calendar date. The two day conversions are inverses built on the same March-based year and
 * 400-year eras, so a change to one needs the matching change in the other.
 */
#include "platform/core/date.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qm::iso8601 {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps it from shifting the other months.
    y -= m <= 2;
    // Integer division truncates toward zero, so a negative year is moved down first: year -1
    // falls in era -1 as its year 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months are numbered from March = 0, and (153 * month + 2) / 5 is the number of days before
    // that month: April is 1, giving 155 / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days; 719468 is the number of days from 0000-03-01 to
    // 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

constexpr Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. Day 1460, the leap day ending the era's
    // first four years, gives (1460 - 1) / 365 = 3; a plain division would give 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula above: day 31 of the March-based year gives 157 / 153 = 1, April,
    // and the next line makes it day 31 - 31 + 1 = 1.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table unchecked.
unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// A cursor over text it does not own. A read that fails leaves the position where it was, so the
// caller can try another form.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool digits(std::size_t count, unsigned& out) {
        if (pos_ + count > text_.size()) return false;
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        pos_ += count;
        out = value;
        return true;
    }
    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool atEnd() const { return pos_ == text_.size(); }
    // Reads one or more digits as a fraction of a second.
    bool fraction(double& out) {
        std::size_t start = pos_;
        double value = 0, scale = 0.1;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value += (text_[pos_] - '0') * scale;
            scale /= 10;
            ++pos_;
        }
        out = value;
        return pos_ > start;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::string format(Date date, bool milliseconds) {
    // Work in whole milliseconds to keep the fraction exact; a tiny epsilon keeps
    // values such as 0.001 (stored as 0.000999...) from falling a step short.
    // The text has room for the years 0000 to 9999 only; a date outside them
    // (a corrupt stored number) is written as the nearest end, and the
    // conversion to integers below never overflows.
    constexpr double earliest = -62167219200.0;     // 0000-01-01T00:00:00Z
    constexpr double latest = 253402300799.999;     // 9999-12-31T23:59:59.999Z
    double unixSeconds = date.unixSeconds();
    if (!(unixSeconds >= earliest)) unixSeconds = earliest;  // also NaN
    if (unixSeconds > latest) unixSeconds = latest;
    const auto totalMs = static_cast<std::int64_t>(std::floor(unixSeconds * 1000.0 + 1e-6));
    // Rounds down before 1970 too, so the remainder is never negative: -1 ms becomes second -1
    // with 999 ms. The days below follow the same pattern, where second -1 is day -1 at 23:59:59.
    std::int64_t seconds = totalMs >= 0 ? totalMs / 1000 : (totalMs - 999) / 1000;
    const auto ms = static_cast<int>(totalMs - seconds * 1000);
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const auto secondOfDay = static_cast<int>(seconds - days * 86400);
    const Civil civil = civilFromDays(days);
    char buffer[64];
    if (milliseconds) {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                      static_cast<long long>(civil.year), civil.month, civil.day, secondOfDay / 3600,
                      secondOfDay / 60 % 60, secondOfDay % 60, ms);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02dZ",
                      static_cast<long long>(civil.year), civil.month, civil.day, secondOfDay / 3600,
                      secondOfDay / 60 % 60, secondOfDay % 60);
    }
    return buffer;
}

}  // namespace

std::optional<Date> parse(std::string_view text, Fraction fraction) {
    Reader r(text);
    unsigned year, month, day, hour, minute, second;
    // The chain stops at the first mismatch, so past this point all six numbers have been set.
    if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') ||
        !r.digits(2, day) || !r.literal('T') || !r.digits(2, hour) || !r.literal(':') ||
        !r.digits(2, minute) || !r.literal(':') || !r.digits(2, second)) {
        return std::nullopt;
    }
    double fractionValue = 0;
    if (r.literal('.')) {
        if (fraction == Fraction::forbidden || !r.fraction(fractionValue)) return std::nullopt;
    } else if (fraction == Fraction::required) {
        return std::nullopt;
    }
    int offsetSeconds = 0;
    if (r.literal('Z')) {
        offsetSeconds = 0;
    } else if (r.peek('+') || r.peek('-')) {
        // A '-' is consumed inside the comma expression, whose value is then -1.
        const int sign = r.literal('+') ? 1 : (r.literal('-'), -1);
        unsigned offHour, offMinute;
        if (!r.digits(2, offHour) || !r.literal(':') || !r.digits(2, offMinute)) return std::nullopt;
        if (offHour > 23 || offMinute > 59) return std::nullopt;
        offsetSeconds = sign * static_cast<int>(offHour * 3600 + offMinute * 60);
    } else {
        return std::nullopt;
    }
    if (!r.atEnd()) return std::nullopt;
    // The month is checked first because daysInMonth indexes by it. A leap second (60) is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(year, month, day);
    // Whole seconds are exact in integers; adding the fraction last keeps it exact too.
    const std::int64_t unixWhole = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    const auto referenceWhole = static_cast<std::int64_t>(Date::referenceDateUnixSeconds);
    return Date{static_cast<double>(unixWhole - referenceWhole) + fractionValue};
}

std::string formatWholeSeconds(Date date) { return format(date, false); }
std::string formatMilliseconds(Date date) { return format(date, true); }

}  // namespace qm::iso8601
