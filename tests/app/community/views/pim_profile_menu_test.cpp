// The profile menu's derived texts: the plan card in each state of the
// account (badge and title precedence, the daily free usage, the traffic
// line with its bar on the service's odd counters), the access date's
// parsing, the seat count, the version line and the extension's page.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include <QTimeZone>

#include "app/community/views/pim_profile_menu.hpp"

namespace qm {
namespace {

const QTimeZone utc = QTimeZone::utc();
// The fixed present for all the tests: an access date of 5 March is still ahead, and one of 1
// February is past. The parsed value is dereferenced unchecked because the literal is a valid
// timestamp.
const Date now = *iso8601::parse("2026-03-01T12:00:00Z");

// The first two traffic numbers add up to the use: 12.0 and 0.3 GB of 50 leave the 37.7 GB
// expected below. The daily free status stays unset, so a test has to add it.
PimBillingAccount account(std::string expiresAt) {
    PimBillingAccount made;
    made.expiresAt = std::move(expiresAt);
    made.deviceLimit = 5;
    made.traffic = {12'000'000'000, 300'000'000, 50'000'000'000, "2026-04-01T00:00:00Z"};
    return made;
}

// Both flags are on, so the free usage counts unless a test switches one off.
DailyFreeStatus freeToday(std::int64_t seconds, std::int64_t bytes) {
    DailyFreeStatus status;
    status.enabled = true;
    status.eligible = true;
    status.secondsRemaining = seconds;
    status.bytesRemaining = bytes;
    return status;
}

TEST(ProfilePlanCard, BadgeTitleAndUsageFollowTheAccount) {
    PimBillingAccount paid = account("2026-03-05T10:00:00Z");
    PimBillingAccount paidAndFree = paid;
    paidAndFree.dailyFree = freeToday(61, 480'999'999);
    PimBillingAccount expiredFree = account("2026-02-01T00:00:00Z");
    expiredFree.dailyFree = freeToday(0, 999'999);
    PimBillingAccount expired = account("2026-02-01T00:00:00Z");
    PimBillingAccount notEligible = expired;
    notEligible.dailyFree = freeToday(600, 1'000'000);
    // Time and bytes remain, yet without eligibility they are ignored and the card looks like that
    // of a plain expired account.
    notEligible.dailyFree->eligible = false;
    struct Case {
        const char* what;
        std::optional<PimBillingAccount> account;
        const char* badge;
        const char* title;
        const char* usage;
        bool bar;
    };
    // Paid access wins the badge, but free usage available today wins the title and the usage
    // line, even on a paid account. The bar belongs to the traffic line, so it is hidden with the
    // daily text and before the account is loaded.
    const Case cases[] = {
        {"not loaded", std::nullopt, "Истёк", "Загружаем…", "", false},
        {"paid", paid, "Активен", "До 5 марта 2026", "Осталось 37,7 ГБ из 50,0 ГБ", true},
        {"paid and free today", paidAndFree, "Активен", "Бесплатный VPN", "Сегодня осталось 2 мин · 480 МБ", false},
        {"expired, free today", expiredFree, "Бесплатный", "Бесплатный VPN", "Сегодня осталось 0 мин · 0 МБ", false},
        {"expired", expired, "Истёк", "До 1 февраля 2026", "Осталось 37,7 ГБ из 50,0 ГБ", true},
        {"free not offered", notEligible, "Истёк", "До 1 февраля 2026", "Осталось 37,7 ГБ из 50,0 ГБ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The moment and the time zone are passed in, so the result depends on neither the clock
        // nor the settings of the machine.
        const PimPlanCard card = ProfileMenu::planCard(c.account, now, utc);
        EXPECT_EQ(card.badge.toStdString(), c.badge);
        EXPECT_EQ(card.title.toStdString(), c.title);
        EXPECT_EQ(card.usage.toStdString(), c.usage);
        EXPECT_EQ(card.showsBar, c.bar);
    }
}

TEST(ProfilePlanCard, StartedMinutesRoundUpAndMegabytesDown) {
    // 61 seconds give 2 minutes because a started minute counts in full, while 1,999,999 bytes
    // give 1 MB because only whole megabytes count. The last row expects the plain quotient by 60;
    // adding to that number before dividing would overflow.
    const struct {
        std::int64_t seconds;
        std::int64_t bytes;
        const char* usage;
    } cases[] = {
        {1, 999'999, "Сегодня осталось 1 мин · 0 МБ"},
        {0, 1'000'000, "Сегодня осталось 0 мин · 1 МБ"},
        {61, 1'999'999, "Сегодня осталось 2 мин · 1 МБ"},
        {60, 0, "Сегодня осталось 1 мин · 0 МБ"},
        // The service's odd values: never negative, never wrapped.
        {-5, -1, "Сегодня осталось 0 мин · 0 МБ"},
        {std::numeric_limits<std::int64_t>::max(), 0, "Сегодня осталось 153722867280912930 мин · 0 МБ"},
    };
    for (const auto& c : cases) {
        // The paid access has expired, but the free status added next is what selects the daily
        // usage line.
        PimBillingAccount free = account("2026-02-01T00:00:00Z");
        free.dailyFree = freeToday(c.seconds, c.bytes);
        EXPECT_EQ(ProfileMenu::planCard(free, now, utc).usage.toStdString(), c.usage) << c.seconds;
    }
}

TEST(ProfilePlanCard, TheTrafficLineAndItsBarHoldOnOddCounters) {
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    // The use is the sum of the first two counters, held between zero and the limit: 40 and 20 GB
    // against 50 fill the bar at 50, and -4 GB counts as 0, leaving 10 and not 14. A limit of zero
    // or less gives a bar total of 1, so the bar never has an empty range. Adding two maximum
    // counters must stop at the maximum instead of wrapping to a negative number.
    const struct {
        const char* what;
        PimBillingTraffic traffic;
        const char* usage;
        double value;
        double total;
    } cases[] = {
        {"some used", {12'000'000'000, 300'000'000, 50'000'000'000, ""}, "Осталось 37,7 ГБ из 50,0 ГБ", 12.3e9, 50e9},
        {"over the limit", {40'000'000'000, 20'000'000'000, 50'000'000'000, ""}, "Осталось 0,0 ГБ из 50,0 ГБ", 50e9,
         50e9},
        {"no limit", {0, 0, 0, ""}, "Осталось 0,0 ГБ из 0,0 ГБ", 0, 1},
        {"negative limit", {5, 0, -7, ""}, "Осталось 0,0 ГБ из 0,0 ГБ", 0, 1},
        {"sums at the top", {top, top, top, ""}, "Осталось 0,0 ГБ из 9223372036,9 ГБ", double(top), double(top)},
        {"negative used", {-4'000'000'000, 0, 10'000'000'000, ""}, "Осталось 10,0 ГБ из 10,0 ГБ", 0, 10e9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PimBillingAccount paid = account("2026-03-05T10:00:00Z");
        // Only the traffic is replaced. The account stays active and without free usage, which
        // keeps the card on the traffic line.
        paid.traffic = c.traffic;
        const PimPlanCard card = ProfileMenu::planCard(paid, now, utc);
        EXPECT_EQ(card.usage.toStdString(), c.usage);
        EXPECT_TRUE(card.showsBar);
        // The largest integer has no exact double, so both sides go through the same conversion
        // and are compared with a small tolerance.
        EXPECT_DOUBLE_EQ(card.barValue, c.value);
        EXPECT_DOUBLE_EQ(card.barTotal, c.total);
    }
}

TEST(ProfilePlanCard, AccessDatesParseWithOrWithoutFractionButNotBare) {
    // An offset is applied before the day is taken: 23:30 at -05:00 is 04:30 UTC on the next day,
    // hence 6 March. A bare date or an empty text does not parse, which means no access and a dash
    // in place of the date.
    const struct {
        const char* expiresAt;
        bool active;
        const char* title;
    } cases[] = {
        {"2026-03-05T10:00:00.123Z", true, "До 5 марта 2026"},
        {"2026-03-05T10:00:00Z", true, "До 5 марта 2026"},
        {"2026-03-05T23:30:00-05:00", true, "До 6 марта 2026"},
        {"2026-03-05", false, "До —"},
        {"", false, "До —"},
        {"2026-03-01T12:00:00Z", false, "До 1 марта 2026"},  // ends now: no longer active
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expiresAt);
        const PimBillingAccount paid = account(c.expiresAt);
        // The activity check and the card's badge are tested on the same account, since the two
        // have to agree at the exact moment of expiry as well.
        EXPECT_EQ(ProfileMenu::isAccessActive(paid, now), c.active);
        const PimPlanCard card = ProfileMenu::planCard(paid, now, utc);
        EXPECT_EQ(card.title.toStdString(), c.title);
        EXPECT_EQ(card.badge.toStdString(), c.active ? "Активен" : "Истёк");
    }
    // The date is the day in the given time zone.
    EXPECT_EQ(ProfileMenu::accessDateText("2026-03-05T23:30:00Z", QTimeZone(9 * 3600)).toStdString(),
              "6 марта 2026");
}

TEST(ProfileMenuTexts, SeatsCountOnlyAllowedDevicesInUse) {
    PimBillingAccount seats = account("2026-03-05T10:00:00Z");
    seats.deviceLimit = 3;
    // Only the first device counts. The second has its last flag off, and the third is excluded by
    // the flag before it although its last one is on.
    seats.devices = {{"a", "Ноутбук", "linux", false, true},
                     {"b", "Телефон", "ios", false, false},
                     {"c", "Старый", "macos", true, true}};
    EXPECT_EQ(ProfileMenu::occupiedSeats(seats), 1);
    EXPECT_EQ(ProfileMenu::devicesDetail(seats).toStdString(), "1 из 3 подключены");
    // The limit is printed as plain digits, with no grouping in 12000.
    seats.deviceLimit = 12'000;
    EXPECT_EQ(ProfileMenu::devicesDetail(seats).toStdString(), "1 из 12000 подключены");
    // Without an account the text is empty, not a count of zero.
    EXPECT_TRUE(ProfileMenu::devicesDetail(std::nullopt).isEmpty());
}

TEST(ProfileMenuTexts, VersionLineAndExtensionPageWithMissingKeys) {
    EXPECT_EQ(ProfileMenu::versionLine("1.4.0", "412").toStdString(), "Квиллмир · 1.4.0 (412)");
    // Missing values become empty strings while the separator and the brackets stay, so the line
    // keeps its shape.
    EXPECT_EQ(ProfileMenu::versionLine(std::nullopt, std::nullopt).toStdString(), "Квиллмир ·  ()");

    EXPECT_EQ(ProfileMenu::extensionPage("quillmere.app", "412")->toString().toStdString(),
              "https://quillmere.app/chrome.html?platform=mac&app=412");
    // A missing build number is sent as 0, so the address always carries the app parameter.
    EXPECT_EQ(ProfileMenu::extensionPage("quillmere.app", std::nullopt)->toString().toStdString(),
              "https://quillmere.app/chrome.html?platform=mac&app=0");
    // A development service's host with its port.
    EXPECT_EQ(ProfileMenu::extensionPage("127.0.0.1:8443", "7")->toString().toStdString(),
              "https://127.0.0.1:8443/chrome.html?platform=mac&app=7");
    // Texts that form no URL open nothing.
    EXPECT_FALSE(ProfileMenu::extensionPage("", "412"));
    // The space makes the address invalid, and the result is then empty instead of a repaired or
    // partly built URL. Callers have to check it before dereferencing.
    EXPECT_FALSE(ProfileMenu::extensionPage("quillmere.app", "4 12"));
}

}  // namespace
}  // namespace qm
