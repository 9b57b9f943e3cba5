/*
 * Checks the domain, code, text and status that errors carry, and that these survive a trip
 * through JSON. The factory functions build the errors, and predicates such as isPermanent tell
 * them apart afterwards.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/core/osta_error.hpp"
#include "shared/controlplane/access_api_error.hpp"

namespace qm {
namespace {

TEST(OstaError, DomainCodesAndTexts) {
    struct Case {
        Error error;
        std::int64_t code;
        std::string text;
    };
    // The first two cases share one text, so only the code, 1 or 2, separates a plain failure from
    // a permanent one. An empty text stays empty and gets no default.
    const Case cases[] = {
        {OstaError::message("Доступ отклонён или истёк"), 1, "Доступ отклонён или истёк"},
        {OstaError::permanent("Доступ отклонён или истёк"), 2, "Доступ отклонён или истёк"},
        {OstaError::message(""), 1, ""},
        {OstaError::permanent(""), 2, ""},
        {OstaError::trafficExhausted(), 3, "Трафик закончился. Докупи пакет трафика, чтобы снова подключиться."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.domain(), "com.quillmere.tunnel");
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
    EXPECT_TRUE(OstaError::isPermanent(cases[1].error));
    EXPECT_FALSE(OstaError::isPermanent(cases[0].error));
    EXPECT_TRUE(OstaError::isTrafficExhausted(cases[4].error));
}

TEST(AccessAPIError, Texts) {
    EXPECT_EQ(AccessAPIError::unavailable().text(), "Сервис доступа временно недоступен. Попробуйте ещё раз.");
    EXPECT_EQ(AccessAPIError::uncertain().text(), "Не получили подтверждение запроса. Обнови экран перед повтором.");
    const auto rejected = AccessAPIError::rejected(403, "Нет доступа");
    EXPECT_EQ(rejected.text(), "Нет доступа");
    EXPECT_EQ(rejected.status(), 403);
    EXPECT_TRUE(AccessAPIError::isRejected(rejected));
}

TEST(Error, CrossesProcessesAsJson) {
    const auto original = AccessAPIError::rejected(402, "Оплата");
    // Going through dump and parse means that only what the JSON text holds can reach the copy.
    const auto copy = Error::fromJson(nlohmann::ordered_json::parse(original.toJson().dump()));
    EXPECT_EQ(copy.domain(), original.domain());
    EXPECT_EQ(copy.code(), original.code());
    EXPECT_EQ(copy.text(), original.text());
    EXPECT_EQ(copy.status(), 402);
    // A domain of the wrong type must surface as Error, not as the JSON library's own exception.
    EXPECT_THROW(Error::fromJson(nlohmann::ordered_json::parse(R"({"domain":1})")), Error);
    EXPECT_TRUE(cancelledError().isCancellation());
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(cancelledError())));
    // A foreign exception type gives false and does not escape from the check.
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(std::runtime_error("x"))));
}

}  // namespace
}  // namespace qm
