// The traffic size text, the saturating arithmetic on the service's counters
// and the daily free package's card, as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "app/home/pim_start_column.hpp"
#include "app/home/traffic_size.hpp"

namespace qm {
namespace {

constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();

// Megabytes are cut off and gigabytes rounded to one digit: 1 999 999 bytes stay 1 MB and 999 999
// 999 stay 999 MB, while 1.46 GB becomes 1.5. Nothing and negative counts read as 0 MB, but a
// single byte already reads as less than 1 MB, so a small rest is not shown as none.
TEST(TrafficSize, DecimalUnitsRussianTextHalfEven) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {minInt, "0 МБ"},
        {-5, "0 МБ"},
        {0, "0 МБ"},
        {1, "<1 МБ"},
        {999'999, "<1 МБ"},
        {1'000'000, "1 МБ"},
        {1'999'999, "1 МБ"},
        {999'999'999, "999 МБ"},
        {1'000'000'000, "1 ГБ"},
        {1'460'000'000, "1,5 ГБ"},
        // Ties go to the even digit, a zero fraction is dropped.
        {1'450'000'000, "1,4 ГБ"},
        {1'550'000'000, "1,6 ГБ"},
        {1'050'000'000, "1 ГБ"},
        {6'500'000'000, "6,5 ГБ"},
        {24'000'000'000, "24 ГБ"},
        // The locale's grouping: a no-break space.
        {1'234'500'000'000, "1\u00a0234,5 ГБ"},
        {maxInt, "9\u00a0223\u00a0372\u00a0036,9 ГБ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatTrafficSize(c.bytes).toStdString(), c.text) << c.bytes;
    }
}

// Signed overflow is undefined in C++, so sums of the service's counters must stop at the ends of
// the range. For example 0 - minInt would be one more than maxInt, and gives maxInt.
TEST(TrafficSize, CountersSaturateInsteadOfWrapping) {
    EXPECT_EQ(saturatingAdd(maxInt, 1), maxInt);
    EXPECT_EQ(saturatingAdd(minInt, -1), minInt);
    EXPECT_EQ(saturatingAdd(maxInt, maxInt), maxInt);
    EXPECT_EQ(saturatingSubtract(minInt, 1), minInt);
    EXPECT_EQ(saturatingSubtract(0, minInt), maxInt);
    EXPECT_EQ(saturatingSubtract(5, 3), 2);

    // The result stays between 0 and the limit: 10 GB less 3 GB used and 0.5 GB reserved leaves
    // 6.5 GB. Negative counters add nothing, so a limit of 10 with -5 used and -5 reserved still
    // leaves 10.
    const struct {
        std::int64_t limit, used, reserved, left;
    } left[] = {
        {25'000'000'000, 1'000'000'000, 0, 24'000'000'000},
        {10, 20, 0, 0},
        {10'000'000'000, 3'000'000'000, 500'000'000, 6'500'000'000},
        {maxInt, minInt, 0, maxInt},
        {minInt, maxInt, maxInt, 0},
        {maxInt, maxInt, maxInt, 0},
        {0, minInt, minInt, 0},
        {10, -5, -5, 10},
    };
    for (const auto& c : left) {
        EXPECT_EQ(trafficLeft(c.limit, c.used, c.reserved), c.left) << c.limit << " " << c.used << " " << c.reserved;
    }

    // A minute that has begun counts in full, so 61 s are 2 minutes, and negative time is 0. At
    // the top of the range the rounding up stops: maxInt is 7 s past a whole minute, yet the plain
    // quotient is expected.
    const struct {
        std::int64_t seconds, minutes;
    } minutes[] = {{0, 0}, {1, 1}, {60, 1}, {61, 2}, {-100, 0}, {maxInt, maxInt / 60}, {minInt, 0}};
    for (const auto& c : minutes) EXPECT_EQ(startedMinutes(c.seconds), c.minutes) << c.seconds;
}

TEST(FreePackageCard, TitlesBodiesAndButtonsByTheAccount) {
    // A status with 20 minutes and 250 MB left of a daily 30 minutes and 100 MB. Each case changes
    // only what it is about, so a different card can be traced to that field.
    const auto status = [](auto change) {
        DailyFreeStatus s;
        s.enabled = true;
        s.eligible = true;
        s.secondsRemaining = 1200;
        s.bytesRemaining = 250'000'000;
        s.dailyMinutes = 30;
        s.dailyBytes = 100'000'000;
        change(s);
        return s;
    };
    const auto same = [](DailyFreeStatus&) {};
    using Action = FreePackageCard::Action;
    // Names the daily allowance, 30 minutes and 100 MB, and not what is left today, because a
    // newcomer has used nothing yet.
    const std::string newcomer = "Войди или зарегистрируйся — после пробного периода останется 30 минут и 100 МБ в день. Без рекламы.";
    // The added sentence is expected at a rollout of 40 percent, but neither at 100 nor when the
    // percentage is left unset.
    const std::string rollout = newcomer + " Пока это тест: участие проверим после входа.";
    // Without an expiry, or as a guest, the card invites to sign in, even when the status says not
    // eligible. An account with an expiry must be eligible to see a card at all, and is offered a
    // connection while both time and bytes are left. Megabytes are cut off in the body, so 999 999
    // bytes read as 0 MB although the button still connects.
    const struct {
        const char* what;
        std::optional<DailyFreeStatus> status;
        bool expiry;
        bool guest;
        bool shown;
        std::string title, body, button;
        Action action;
    } cases[] = {
        {"no status", std::nullopt, false, false, false, "", "", "", Action::signIn},
        {"disabled", status([](DailyFreeStatus& s) { s.enabled = false; }), false, false, false, "", "", "", Action::signIn},
        {"newcomer", status(same), false, false, true, "Бесплатный VPN каждый день", newcomer,
         "Войти или зарегистрироваться", Action::signIn},
        {"newcomer, rollout 40", status([](DailyFreeStatus& s) { s.rolloutPercent = 40; }), false, false, true,
         "Бесплатный VPN каждый день", rollout, "Войти или зарегистрироваться", Action::signIn},
        {"newcomer, rollout 100", status([](DailyFreeStatus& s) { s.rolloutPercent = 100; }), false, false, true,
         "Бесплатный VPN каждый день", newcomer, "Войти или зарегистрироваться", Action::signIn},
        {"guest with an expiry, not eligible", status([](DailyFreeStatus& s) { s.eligible = false; }), true, true,
         true, "Бесплатный VPN каждый день", newcomer, "Войти или зарегистрироваться", Action::signIn},
        {"account, not eligible", status([](DailyFreeStatus& s) { s.eligible = false; }), true, false, false, "", "",
         "", Action::signIn},
        {"account, 61 s left", status([](DailyFreeStatus& s) { s.secondsRemaining = 61; }), true, false, true,
         "Твой бесплатный доступ", "Сегодня осталось 2 мин · 250 МБ. Общий пакет для всех устройств.",
         "Подключиться бесплатно", Action::connect},
        {"account, 60 s left", status([](DailyFreeStatus& s) { s.secondsRemaining = 60; }), true, false, true,
         "Твой бесплатный доступ", "Сегодня осталось 1 мин · 250 МБ. Общий пакет для всех устройств.",
         "Подключиться бесплатно", Action::connect},
        {"account, nothing left", status([](DailyFreeStatus& s) { s.secondsRemaining = 0; }), true, false, true,
         "Твой бесплатный доступ", "Сегодня осталось 0 мин · 250 МБ. Общий пакет для всех устройств.",
         "Выбрать тариф", Action::choosePlan},
        {"account, under a megabyte", status([](DailyFreeStatus& s) { s.bytesRemaining = 999'999; }), true, false,
         true, "Твой бесплатный доступ", "Сегодня осталось 20 мин · 0 МБ. Общий пакет для всех устройств.",
         "Подключиться бесплатно", Action::connect},
        {"account, counters at the limits",
         status([](DailyFreeStatus& s) {
             // Time is plentiful here and only the bytes are missing, which is enough to turn the
             // button to the tariffs.
             s.secondsRemaining = maxInt;
             s.bytesRemaining = minInt;
         }),
         true, false, true, "Твой бесплатный доступ",
         "Сегодня осталось 153722867280912930 мин · 0 МБ. Общий пакет для всех устройств.",
         "Выбрать тариф", Action::choosePlan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FreePackageCard card = FreePackageCard::of(c.status, c.expiry, c.guest);
        EXPECT_EQ(card.shown, c.shown);
        // For a hidden card only the flag is compared; the empty texts and the action in its row
        // say nothing about what it holds.
        if (!c.shown) continue;
        EXPECT_EQ(card.title.toStdString(), c.title);
        EXPECT_EQ(card.body.toStdString(), c.body);
        EXPECT_EQ(card.button.toStdString(), c.button);
        EXPECT_EQ(card.action, c.action);
    }
}

}  // namespace
}  // namespace qm
