// The support records' strict decoding, and the dates of messages as the
// chat shows them, in a fixed time zone.
#include <gtest/gtest.h>

#include <QTimeZone>

#include "app/support/support_calendar.hpp"
#include "app/support/support_message_list.hpp"
#include "app/support/support_records.hpp"

namespace qm {
namespace {

TEST(SupportRecords, APageDecodesOnlyWhenEveryMessageHasItsSixKeys) {
    const std::string good =
        R"({"id":"m1","sender":"user","name":"Я","text":"","image":true,"at":"2026-05-28T10:00:00Z","extra":1})";
    const auto page = [](const std::string& message) {
        return R"({"thread":"t","status":"open","more":true,"messages":[)" + message + "]}";
    };
    const SupportPage decoded = json::decodeText<SupportPage>(page(good));
    ASSERT_EQ(decoded.messages.size(), 1u);
    EXPECT_TRUE(decoded.messages[0].image);
    EXPECT_TRUE(decoded.messages[0].mine());
    EXPECT_TRUE(decoded.more);

    const std::vector<std::string> broken{
        R"({"sender":"user","name":"","text":"","image":false,"at":""})",            // no id
        R"({"id":7,"sender":"user","name":"","text":"","image":false,"at":""})",     // a number for the id
        R"({"id":"m","sender":"user","name":"","text":"","image":0,"at":""})",       // 0 for a flag
        R"({"id":"m","sender":null,"name":"","text":"","image":false,"at":""})",     // null
        R"({"id":"m","sender":"user","name":"","text":"","image":false})",           // no time
    };
    for (const auto& message : broken) {
        EXPECT_THROW(json::decodeText<SupportPage>(page(message)), Error) << message;
    }
    EXPECT_THROW(json::decodeText<SupportPage>(R"({"thread":"t","status":"s","messages":[]})"), Error);
    EXPECT_THROW(json::decodeText<SupportUnread>(R"({"count":1})"), Error);
}

TEST(SupportRecords, OnlyTheExactSenderUserIsMine) {
    for (const auto& [sender, mine] : std::vector<std::pair<std::string, bool>>{
             {"user", true}, {"User", false}, {"support", false}, {"", false}}) {
        SupportMessage message;
        message.sender = sender;
        EXPECT_EQ(message.mine(), mine) << sender;
    }
}

// Moscow time all year: UTC+3.
const SupportCalendar moscow{QTimeZone(3 * 3600)};
// 2026-05-28 12:00 in Moscow.
const Date now = *SupportCalendar::parse("2026-05-28T09:00:00Z");

TEST(SupportCalendar, DatesParseWithAndWithoutFractions) {
    EXPECT_TRUE(SupportCalendar::parse("2026-05-28T09:00:00.250Z"));
    EXPECT_TRUE(SupportCalendar::parse("2026-05-28T09:00:00+03:00"));
    EXPECT_FALSE(SupportCalendar::parse("2026-05-28"));
    EXPECT_FALSE(SupportCalendar::parse("вчера"));
}

TEST(SupportCalendar, DayTitlesAndTimesFollowTheUsersZone) {
    struct Case {
        const char* at;
        const char* day;
        const char* time;
    };
    const Case cases[] = {
        {"2026-05-28T05:30:00Z", "Сегодня", "08:30"},
        // 22:30 UTC on the 27th is already the 28th in Moscow.
        {"2026-05-27T22:30:00.125Z", "Сегодня", "01:30"},
        {"2026-05-27T20:59:59Z", "Вчера", "23:59"},
        {"2026-03-05T08:00:00Z", "5 марта", "11:00"},
        {"2025-12-31T20:00:00Z", "31 декабря", "23:00"},
        {"не дата", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(moscow.dayTitle(c.at, now), QString::fromUtf8(c.day)) << c.at;
        EXPECT_EQ(moscow.timeText(c.at), QString::fromUtf8(c.time)) << c.at;
    }
}

TEST(SupportCalendar, ChipsGoAboveTheFirstMessageOfEachDay) {
    std::vector<SupportMessage> messages;
    for (const char* at : {"2026-05-27T10:00:00Z", "2026-05-27T11:00:00Z", "2026-05-27T22:00:00Z", "плохо",
                           "2026-05-28T05:00:00Z", "2026-05-28T06:00:00Z"}) {
        SupportMessage message;
        message.id = std::to_string(messages.size());
        message.at = at;
        messages.push_back(message);
    }
    SupportMessageList list(moscow, [] { return now; });
    list.merge(messages, false);
    std::vector<QString> chips;
    for (int row = 0; row < list.count(); ++row) chips.push_back(list.dayTitle(row));
    // A date that does not parse gets a chip, and so does the message after it.
    EXPECT_EQ(chips, (std::vector<QString>{"Вчера", "", "Сегодня", "", "Сегодня", ""}));

    // The old first row loses its chip when an older message of its day comes.
    SupportMessage earlier;
    earlier.id = "early";
    earlier.at = "2026-05-27T09:00:00Z";
    list.merge({earlier}, true);
    EXPECT_EQ(list.dayTitle(0), "Вчера");
    EXPECT_EQ(list.dayTitle(1), "");
}

}  // namespace
}  // namespace qm
