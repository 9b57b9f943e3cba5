/*
 * Checks the ISO 8601 parser and its two formatters against fixed instants, mostly given in Unix
 * seconds. Parsing is tested for accepted forms, for near misses and under each fraction rule.
 * Formatting is tested for rounding, for times before 1970 and for dates beyond the four-digit
 * years. The last test ties Date's own zero point to 2001.
 */
#include <gtest/gtest.h>

#include "platform/core/date.hpp"

namespace qm {
namespace {

using iso8601::Fraction;

TEST(Iso8601, AcceptsInternetDateTimeWithAndWithoutFraction) {
    struct Case {
        const char* text;
        double unixSeconds;
    };
    // An offset is subtracted to reach UTC: 15:00 at +03:00 is 12:00Z, and 11:30:00.5 at -00:30 is
    // 12:00:00.5Z.
    const Case cases[] = {
        {"2026-03-01T12:00:00Z", 1772366400.0},
        {"2026-03-01T12:00:00.250Z", 1772366400.25},
        {"2026-03-01T15:00:00+03:00", 1772366400.0},
        {"2026-03-01T11:30:00.5-00:30", 1772366400.5},
        {"2000-02-29T00:00:00Z", 951782400.0},
        {"1970-01-01T00:00:00Z", 0.0},
    };
    for (const auto& c : cases) {
        auto date = iso8601::parse(c.text);
        ASSERT_TRUE(date) << c.text;
        EXPECT_DOUBLE_EQ(date->unixSeconds(), c.unixSeconds) << c.text;
    }
}

TEST(Iso8601, RefusesAnythingLooser) {
    // Each text is one step away from a valid form. 2026-02-29 fails because 2026 is not a leap
    // year, while 2000-02-29 is accepted above.
    for (const char* text : {"2026-03-01 12:00:00Z", "2026-03-01T12:00:00", "2026-03-01", "2026-03-01T12:00Z",
                             "2026-3-01T12:00:00Z", "2026-03-01T12:00:00.Z", "2026-03-01T12:00:00+0300",
                             "2026-03-01T12:00:00z", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                             "2026-03-01T24:00:00Z", "2026-03-01T12:00:60Z", "2026-03-01T12:00:00Z ", "",
                             "2026-03-01T12:00:00+03:00:00"}) {
        EXPECT_FALSE(iso8601::parse(text)) << text;
    }
}

TEST(Iso8601, FractionRule) {
    EXPECT_FALSE(iso8601::parse("2026-03-01T12:00:00Z", Fraction::required));
    EXPECT_TRUE(iso8601::parse("2026-03-01T12:00:00.1Z", Fraction::required));
    EXPECT_FALSE(iso8601::parse("2026-03-01T12:00:00.1Z", Fraction::forbidden));
    EXPECT_TRUE(iso8601::parse("2026-03-01T12:00:00Z", Fraction::forbidden));
}

TEST(Iso8601, FormatsWholeSecondsAndMilliseconds) {
    const Date date = Date::fromUnix(1740816930.25);
    EXPECT_EQ(iso8601::formatWholeSeconds(date), "2025-03-01T08:15:30Z");
    EXPECT_EQ(iso8601::formatMilliseconds(date), "2025-03-01T08:15:30.250Z");
    // The double nearest to this value lies just below .001, so cutting digits off instead of
    // rounding would print .000.
    EXPECT_EQ(iso8601::formatMilliseconds(Date::fromUnix(1740816930.001)), "2025-03-01T08:15:30.001Z");
    // Division that truncates toward zero would put this second on the wrong day.
    EXPECT_EQ(iso8601::formatWholeSeconds(Date::fromUnix(-1)), "1969-12-31T23:59:59Z");
    const auto roundTrip = iso8601::parse(iso8601::formatMilliseconds(date));
    ASSERT_TRUE(roundTrip);
    // Exact equality can hold because .25 has an exact binary form and fits in milliseconds.
    EXPECT_EQ(*roundTrip, date);
}

// Stored dates are any finite number; one far outside the four-digit years
// still gives text that parses.
TEST(Iso8601, FormatsDatesOutsideFourDigitYearsAtTheRangeEnds) {
    EXPECT_EQ(iso8601::formatMilliseconds(Date{1e300}), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(iso8601::formatWholeSeconds(Date{-1e300}), "0000-01-01T00:00:00Z");
    // This is 10000-01-01T00:00:00Z, the first second past the range, so it is held at the last
    // one.
    EXPECT_EQ(iso8601::formatWholeSeconds(Date::fromUnix(253402300800.0)), "9999-12-31T23:59:59Z");
}

TEST(Date, ReferenceDateIs2001) {
    EXPECT_EQ(iso8601::formatWholeSeconds(Date{0}), "2001-01-01T00:00:00Z");
    EXPECT_DOUBLE_EQ(iso8601::parse("2001-01-01T00:00:01.5Z")->sinceReferenceDate, 1.5);
}

}  // namespace
}  // namespace qm
