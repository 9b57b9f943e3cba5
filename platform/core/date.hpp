#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A wall-clock instant, kept as seconds since 2001-01-01 00:00:00 UTC, the form
// the stored records use for their dates.
struct Date {
    double sinceReferenceDate = 0;

    // Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double referenceDateUnixSeconds = 978307200.0;

    static constexpr Date fromUnix(double unixSeconds) {
        return Date{unixSeconds - referenceDateUnixSeconds};
    }
    constexpr double unixSeconds() const { return sinceReferenceDate + referenceDateUnixSeconds; }
    // The most distant past, for "a missing date counts as long ago".
    static Date distantPast() { return Date{-63114076800.0}; }

    constexpr Date operator+(double seconds) const { return Date{sinceReferenceDate + seconds}; }
    constexpr Date operator-(double seconds) const { return Date{sinceReferenceDate - seconds}; }
    constexpr double operator-(Date other) const { return sinceReferenceDate - other.sinceReferenceDate; }
    constexpr auto operator<=>(const Date&) const = default;
};

// Strict ISO 8601 internet date-time: YYYY-MM-DDTHH:MM:SS[.f+](Z|+HH:MM|-HH:MM).
// Nothing looser is accepted: no blank for "T", no missing zone, no bare date.
namespace iso8601 {

enum class Fraction {
    required,   // the text must carry fractional seconds
    forbidden,  // the text must not carry them
    optional,   // either
};

std::optional<Date> parse(std::string_view text, Fraction fraction = Fraction::optional);

// "2025-03-01T08:15:30Z": UTC, whole seconds (the fraction is dropped).
std::string formatWholeSeconds(Date date);
// "2025-03-01T08:15:30.250Z": UTC, three fraction digits (truncated).
std::string formatMilliseconds(Date date);

}  // namespace iso8601
}  // namespace qm
