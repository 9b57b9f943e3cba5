/*
 * Checks how a tunnel welcome is decoded from JSON, validated against a fixed instant, compared
 * with another and carried in a policy update. Cases start from one valid welcome and change parts
 * of it, so an expected result can be traced to the change. Missing keys and wrong types fail
 * while decoding; well-typed but unacceptable values fail in validation, whose error text tells
 * which group of rules was broken.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/core/error.hpp"
#include "platform/core/osta_error.hpp"
#include "tunnel/transport/tunnel_policy_update.hpp"
#include "tunnel/transport/tunnel_welcome.hpp"

namespace qm {
namespace {

// 2026-05-28 20:26:40 UTC. The literal dates in the cases below are past or future relative to
// this instant, so moving it can change their results.
const Date now = Date::fromUnix(1'780'000'000);

// Returns a fresh object that passes validation as it stands. The rule a_b.c-1.d shows that
// underscores, digits and inner dashes are allowed.
json::Json validWelcome() {
    return json::parse(R"({"version":1,"ipv4":"10.77.0.2","ipv6":"fd00::2","mtu":1280,
        "routes":[{"address":"203.0.113.0","prefix":24},{"address":"2001:db8::","prefix":32}],
        "policyVersion":"services-7","dnsServer":"10.77.0.1","domainRules":["example.com","a_b.c-1.d"]})");
}

TunnelWelcome welcomeFrom(const json::Json& object) { return json::decode<TunnelWelcome>(object); }

// Returns the error's text, or an empty string when the welcome is accepted. Decoding runs inside
// the same try, so its errors would be returned too, and an error that is not permanent fails the
// test.
std::string validationText(const json::Json& object) {
    try {
        welcomeFrom(object).validate(now);
    } catch (const Error& error) {
        EXPECT_TRUE(OstaError::isPermanent(error)) << error.text();
        return error.text();
    }
    return "";
}

json::Json routes(int count) {
    json::Json list = json::Json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"address", "11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0"},
                        {"prefix", 24}});
    }
    return list;
}

TEST(TunnelWelcome, DecodesTheNodeWelcomeAndEncodesItBackInOrder) {
    auto object = validWelcome();
    // Already past at the test's instant, yet validation below accepts it.
    object["fullTunnelUntil"] = "2026-05-01T10:00:00Z";
    object["unknownKey"] = true;
    const auto welcome = welcomeFrom(object);
    EXPECT_EQ(welcome.routes[1], (TunnelRoute{"2001:db8::", 32}));
    EXPECT_EQ(welcome.domainRules->size(), 2u);
    EXPECT_NO_THROW(welcome.validate(now));
    // The first 60 characters end right after the mtu field, so this fixes the order of the first
    // four keys and leaves the rest open.
    EXPECT_EQ(json::encodeText(welcome).substr(0, 60), R"({"version":1,"ipv4":"10.77.0.2","ipv6":"fd00::2","mtu":1280,)");

    // A missing key and an explicit null both decode to an empty optional, and an empty dnsServer
    // is left out of the encoded text.
    object.erase("dnsServer");
    object["domainRules"] = nullptr;
    object.erase("fullTunnelUntil");
    const auto bare = welcomeFrom(object);
    EXPECT_FALSE(bare.dnsServer);
    EXPECT_FALSE(bare.domainRules);
    EXPECT_EQ(json::encodeText(bare).find("dnsServer"), std::string::npos);

    // These six keys are required by decoding itself; validate is never reached.
    for (const char* key : {"version", "ipv4", "ipv6", "mtu", "routes", "policyVersion"}) {
        auto missing = validWelcome();
        missing.erase(key);
        EXPECT_THROW(welcomeFrom(missing), Error) << key;
    }
    auto wrongType = validWelcome();
    // A number written as a string is not converted.
    wrongType["mtu"] = "1280";
    EXPECT_THROW(welcomeFrom(wrongType), Error);
}

TEST(TunnelWelcome, ValidationRejectsWithTheTextOfTheFirstFailingRule) {
    const std::string policy = "Неподдерживаемая политика сервера";
    const std::string dns = "Некорректные DNS-правила";
    const std::string deadline = "Некорректный срок полного подключения";
    // The change is applied to a fresh valid welcome; an empty text means that validation must
    // pass.
    struct Case {
        const char* name;
        std::function<void(json::Json&)> change;
        std::string text;
    };
    // Limits are tested from both sides: 384 routes pass and 385 fail, 256 rules pass and 257
    // fail, 366 days pass and 367 fail.
    const Case cases[] = {
        {"valid", [](json::Json&) {}, ""},
        {"mtu 1400", [](json::Json& w) { w["mtu"] = 1400; }, policy},
        {"version 2", [](json::Json& w) { w["version"] = 2; }, policy},
        {"bad ipv4", [](json::Json& w) { w["ipv4"] = "10.77.0.256"; }, policy},
        {"ipv6 in ipv4", [](json::Json& w) { w["ipv4"] = "fd00::2"; }, policy},
        {"bad ipv6", [](json::Json& w) { w["ipv6"] = "fd00::g"; }, policy},
        {"no routes", [](json::Json& w) { w["routes"] = json::Json::array(); }, policy},
        {"385 routes", [](json::Json& w) { w["routes"] = routes(385); }, policy},
        {"384 routes", [](json::Json& w) { w["routes"] = routes(384); }, ""},
        {"private route", [](json::Json& w) { w["routes"].push_back({{"address", "10.0.0.0"}, {"prefix", 8}}); }, policy},
        // The structure is checked before DNS, DNS before the deadline.
        {"policy before dns", [](json::Json& w) { w["mtu"] = 0; w["dnsServer"] = "1.1.1.1"; }, policy},
        {"dns server", [](json::Json& w) { w["dnsServer"] = "10.77.0.2"; }, dns},
        {"no rules", [](json::Json& w) { w.erase("domainRules"); }, dns},
        {"empty rules", [](json::Json& w) { w["domainRules"] = json::Json::array(); }, dns},
        {"257 rules", [](json::Json& w) {
             w["domainRules"] = json::Json::array();
             // Gives d0.ru to d256.ru, each acceptable alone, so only the count can cause the
             // refusal.
             for (int i = 0; i < 257; ++i) w["domainRules"].push_back("d" + std::to_string(i) + ".ru");
         }, dns},
        {"256 rules", [](json::Json& w) {
             w["domainRules"] = json::Json::array();
             for (int i = 0; i < 256; ++i) w["domainRules"].push_back("d" + std::to_string(i) + ".ru");
         }, ""},
        {"rule without dot", [](json::Json& w) { w["domainRules"] = {"localhost"}; }, dns},
        {"upper case", [](json::Json& w) { w["domainRules"] = {"A.b"}; }, dns},
        {"leading dash", [](json::Json& w) { w["domainRules"] = {"-a.b"}; }, dns},
        {"trailing dot", [](json::Json& w) { w["domainRules"] = {"a.b."}; }, dns},
        {"leading dot", [](json::Json& w) { w["domainRules"] = {".a.b"}; }, dns},
        {"trailing newline", [](json::Json& w) { w["domainRules"] = {"a.b\n"}; }, dns},
        {"empty rule", [](json::Json& w) { w["domainRules"] = {"a.b", ""}; }, dns},
        {"non-ascii", [](json::Json& w) { w["domainRules"] = {"пример.рф"}; }, dns},
        {"rules unchecked without dns", [](json::Json& w) {
             // Rules are checked only when a DNS server is given, so even an empty rule passes
             // here.
             w.erase("dnsServer");
             w["domainRules"] = {"A..B", ""};
         }, ""},
        {"deadline yesterday", [](json::Json& w) { w["fullTunnelUntil"] = "2026-05-27T00:00:00Z"; }, ""},
        {"deadline in 366 days", [](json::Json& w) {
             // Exactly 366 days ahead is 2027-05-29 20:26:40 UTC and still passes. The test's
             // instant has no fraction, so formatting to whole seconds does not move it.
             w["fullTunnelUntil"] = iso8601::formatWholeSeconds(now + 366 * 86400.0);
         }, ""},
        {"deadline in 367 days", [](json::Json& w) {
             w["fullTunnelUntil"] = iso8601::formatWholeSeconds(now + 367 * 86400.0);
         }, deadline},
        {"deadline with milliseconds", [](json::Json& w) { w["fullTunnelUntil"] = "2026-06-01T00:00:00.250Z"; }, ""},
        {"deadline with offset", [](json::Json& w) { w["fullTunnelUntil"] = "2026-06-01T03:00:00+03:00"; }, ""},
        {"date without time", [](json::Json& w) { w["fullTunnelUntil"] = "2026-06-01"; }, deadline},
        {"not a date", [](json::Json& w) { w["fullTunnelUntil"] = "soon"; }, deadline},
    };
    for (const auto& c : cases) {
        auto object = validWelcome();
        c.change(object);
        EXPECT_EQ(validationText(object), c.text) << c.name;
    }
}

TEST(TunnelWelcome, RouteRuleAcceptsOnlyPublicNetworksWithoutHostBits) {
    struct Case {
        const char* address;
        // Wide enough to hand impossible lengths such as 33 for IPv4 or 129 for IPv6 to the
        // function unchanged.
        std::int64_t prefix;
        bool routable;
    };
    const Case cases[] = {
        {"203.0.113.0", 24, true},   {"2001:db8::", 32, true},    {"1.2.3.4", 32, true},
        {"8.0.0.0", 16, true},       {"2a00::", 128, true},       {"100.128.0.0", 16, true},
        {"172.32.0.0", 16, true},    {"192.0.1.0", 24, true},     {"198.20.0.0", 16, true},
        {"10.0.0.0", 8, false},      {"10.0.0.0", 16, false},     {"192.168.1.0", 24, false},
        {"100.64.0.0", 10, false},   {"100.64.0.0", 16, false},   {"198.18.0.0", 15, false},
        {"198.19.0.0", 16, false},   {"169.254.0.0", 16, false},  {"224.0.0.0", 4, false},
        {"240.0.0.0", 16, false},    {"0.1.0.0", 16, false},      {"127.0.0.0", 16, false},
        {"172.16.0.0", 16, false},   {"172.31.0.0", 16, false},   {"192.0.0.0", 24, false},
        {"fc00::", 7, false},        {"fc00::", 32, false},       {"fe80::", 64, false},
        {"::", 32, false},           {"1.2.3.0", 15, false},      {"1.2.3.4", 24, false},
        {"1.2.3.0", 33, false},      {"2001:db8::", 24, false},   {"2001:db8::", 129, false},
        {"2001:db8::1", 64, false},  {"1.2.3", 24, false},        {"not an address", 24, false},
        {"1.2.3.0 ", 24, false},     {"2001:db8::/32", 32, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isRoutableNetwork(c.address, c.prefix), c.routable) << c.address << "/" << c.prefix;
    }
    // The explicit length of 9 keeps the zero byte and the x after it. A parser that stopped at
    // the zero byte would see a plain 8.8.0.0.
    EXPECT_FALSE(isRoutableNetwork(std::string_view("8.8.0.0\0x", 9), 16));
    // This check asks for the right family, not for a public address: ::1 passes as IPv6 and fails
    // as IPv4.
    EXPECT_TRUE(isValidAddress("0.0.0.0", AddressFamily::ipv4));
    EXPECT_FALSE(isValidAddress("::1", AddressFamily::ipv4));
    EXPECT_TRUE(isValidAddress("::1", AddressFamily::ipv6));
}

TEST(TunnelWelcome, SameSettingsIgnoreOrderVersionsAndLeaseInstant) {
    const auto base = welcomeFrom(validWelcome());
    auto reordered = base;
    // The order of routes and rules, the version and the policy version do not count as settings.
    std::swap(reordered.routes[0], reordered.routes[1]);
    std::swap((*reordered.domainRules)[0], (*reordered.domainRules)[1]);
    reordered.version = 2;
    reordered.policyVersion = "other";
    EXPECT_TRUE(base.hasSameSettings(reordered, now));

    // Two running leases are equal whatever their end, but a running lease differs from none.
    auto leased = base;
    leased.fullTunnelUntil = "2026-06-10T00:00:00Z";
    auto leasedLonger = base;
    leasedLonger.fullTunnelUntil = "2026-07-10T00:00:00.5Z";
    EXPECT_TRUE(leased.hasSameSettings(leasedLonger, now));
    EXPECT_FALSE(leased.hasSameSettings(base, now));
    // A deadline that has passed or cannot be read counts as no lease, so both of these match a
    // welcome without one.
    auto expired = base;
    expired.fullTunnelUntil = "2020-01-01T00:00:00Z";
    auto unreadable = base;
    unreadable.fullTunnelUntil = "tomorrow";
    EXPECT_TRUE(expired.hasSameSettings(base, now));
    EXPECT_TRUE(unreadable.hasSameSettings(expired, now));

    // Each of these is a real change. A repeated route counts too, so ignoring order must not turn
    // into ignoring duplicates.
    const std::function<void(TunnelWelcome&)> changes[] = {
        [](TunnelWelcome& w) { w.ipv4 = "10.77.0.3"; },
        [](TunnelWelcome& w) { w.ipv6 = "fd00:0::2"; },  // same address, other text
        [](TunnelWelcome& w) { w.mtu = 1400; },
        [](TunnelWelcome& w) { w.routes.pop_back(); },
        [](TunnelWelcome& w) { w.routes.push_back(w.routes[0]); },
        [](TunnelWelcome& w) { w.routes[0].prefix = 25; },
        [](TunnelWelcome& w) { w.dnsServer.reset(); },
        [](TunnelWelcome& w) { w.domainRules.reset(); },
        [](TunnelWelcome& w) { w.domainRules->push_back("x.ru"); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        auto changed = base;
        changes[i](changed);
        // Compared in both directions, so a value present on one side only is noticed from either.
        EXPECT_FALSE(base.hasSameSettings(changed, now)) << i;
        EXPECT_FALSE(changed.hasSameSettings(base, now)) << i;
    }
}

TEST(TunnelPolicyUpdate, DecodesTypeRevisionAndTheWelcomeBesideThem) {
    auto object = validWelcome();
    object["type"] = "policy";
    // The largest unsigned 64-bit value; a detour through a signed integer or a double would not
    // keep it.
    object["revision"] = 18446744073709551615ull;
    const auto update = TunnelPolicyUpdate::decode(object, now);
    EXPECT_EQ(update.revision, 18446744073709551615ull);
    EXPECT_EQ(update.welcome.policyVersion, "services-7");

    // Expects a permanent error with the text for an unknown message; a decode that succeeds is
    // reported with the offending JSON.
    auto expectUnknown = [&](json::Json changed) {
        try {
            TunnelPolicyUpdate::decode(changed, now);
            ADD_FAILURE() << changed.dump();
        } catch (const Error& error) {
            EXPECT_TRUE(OstaError::isPermanent(error));
            EXPECT_EQ(error.text(), "Неизвестное управляющее сообщение");
        }
    };
    auto zero = object;
    // Zero is a well-formed number but no valid revision, and it gets the same text as an unknown
    // type.
    zero["revision"] = 0;
    expectUnknown(zero);
    auto upper = object;
    // The type is compared with case.
    upper["type"] = "Policy";
    expectUnknown(upper);
    // An unknown type is refused before the welcome inside is validated.
    auto invalidAndUnknown = upper;
    invalidAndUnknown["mtu"] = 1400;
    expectUnknown(invalidAndUnknown);

    auto invalid = object;
    // With a known type the same mtu now gives the policy text, so decode also validates the
    // welcome.
    invalid["mtu"] = 1400;
    try {
        TunnelPolicyUpdate::decode(invalid, now);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.text(), "Неподдерживаемая политика сервера");
    }
    // A negative, textual or fractional revision fails earlier than zero does, as an error from
    // the JSON domain.
    for (auto bad : {json::Json(-1), json::Json("1"), json::Json(1.5)}) {
        auto changed = object;
        changed["revision"] = bad;
        EXPECT_THROW(
            try { TunnelPolicyUpdate::decode(changed, now); } catch (const Error& e) {
                // The domain is checked inside, then the error is rethrown so that EXPECT_THROW
                // can still see it.
                EXPECT_EQ(e.domain(), "com.quillmere.json");
                throw;
            },
            Error);
    }
    auto noWelcome = json::parse(R"({"type":"policy","revision":3})");
    EXPECT_THROW(TunnelPolicyUpdate::decode(noWelcome, now), Error);
}

}  // namespace
}  // namespace qm
