/*
 * Checks how the raw bytes the app sends to the tunnel are sorted into settings, a site status
 * request, or one of two fixed words. Settings are tried before a site request, and input that
 * fits no form ends as unknown instead of an error. The settings or the domain come back with the
 * kind, so the caller need not parse again.
 */
#include <gtest/gtest.h>

#include "shared/connectionstate/provider_app_message.hpp"

namespace qm {
namespace {

using Kind = ProviderAppMessage::Kind;

// `head` + a run of "x" + `tail`, exactly `size` bytes long.
Bytes padded(const std::string& head, const std::string& tail, std::size_t size) {
    // Size must cover head and tail, or the unsigned subtraction wraps round to a huge count.
    return toBytes(head + std::string(size - head.size() - tail.size(), 'x') + tail);
}

TEST(ProviderAppMessage, ClassifiesInOrderWithEveryFallThroughEndingUnknown) {
    struct Case {
        const char* name;
        std::string message;
        Kind kind;
    };
    // The rows vary one detail at a time from an accepted message. A domain must be a lower-case
    // string with at least two labels and no port or path; the two fixed words must match byte for
    // byte, without newline, quotes or capitals.
    const Case cases[] = {
        {"settings", R"({"kind":"direct-sync","marker":"AA=="})", Kind::directSync},
        {"settings of another kind", R"({"kind":"other"})", Kind::unknown},
        {"undecodable settings", R"({"kind":"direct-sync","consent":"not base64"})", Kind::unknown},
        {"site status", R"({"type":"browser-site-status","domain":"example.com"})", Kind::siteStatus},
        // Settings come first: a message that is both is settings.
        {"settings that look like a site request",
         R"({"kind":"direct-sync","type":"browser-site-status","domain":"example.com"})", Kind::directSync},
        {"site status without domain", R"({"type":"browser-site-status"})", Kind::unknown},
        {"site status, single label", R"({"type":"browser-site-status","domain":"localhost"})", Kind::unknown},
        {"site status with port", R"({"type":"browser-site-status","domain":"example.com:443"})", Kind::unknown},
        {"site status with path", R"({"type":"browser-site-status","domain":"example.com/a"})", Kind::unknown},
        {"site status, capitals", R"({"type":"browser-site-status","domain":"Example.com"})", Kind::unknown},
        {"site status, number domain", R"({"type":"browser-site-status","domain":7})", Kind::unknown},
        {"type not a string", R"({"type":["browser-site-status"],"domain":"example.com"})", Kind::unknown},
        {"other type", R"({"type":"browser-site","domain":"example.com"})", Kind::unknown},
        {"array", R"([{"type":"browser-site-status","domain":"example.com"}])", Kind::unknown},
        {"snapshot", "connection-snapshot", Kind::snapshot},
        {"snapshot with newline", "connection-snapshot\n", Kind::unknown},
        {"snapshot in capitals", "Connection-Snapshot", Kind::unknown},
        {"snapshot as JSON string", "\"connection-snapshot\"", Kind::unknown},
        {"diagnostics", "diagnostics-changed", Kind::diagnosticsChanged},
        {"diagnostics with NUL", std::string("diagnostics-changed\0", 20), Kind::unknown},
        {"empty", "", Kind::unknown},
        {"garbage", "\xff\xfe{", Kind::unknown},
    };
    // The payload is checked only for the kinds that carry one. Both site rows that pass use the
    // domain example.com, so one comparison serves.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = ProviderAppMessage::classify(toBytes(c.message));
        EXPECT_EQ(message.kind, c.kind);
        if (c.kind == Kind::siteStatus) {
            EXPECT_EQ(message.domain, "example.com");
        }
        if (c.kind == Kind::directSync) {
            ASSERT_TRUE(message.settings);
            EXPECT_EQ(message.settings->kind, "direct-sync");
        }
    }
    // "AA==" is one zero byte, so this tells a decoded marker apart from an empty one and from the
    // base64 text itself.
    EXPECT_EQ(ProviderAppMessage::classify(toBytes(R"({"kind":"direct-sync","marker":"AA=="})")).settings->marker,
              Bytes{0});
}

// Each form has its own limit: 8,192 bytes for settings and 1,024 for a site request. The messages
// on both sides of a limit differ by one fill byte, so length alone decides.
TEST(ProviderAppMessage, SizeLimitsComeBeforeAnyParse) {
    const std::string settingsHead = R"({"kind":"direct-sync","pad":")";
    const std::string siteHead = R"({"type":"browser-site-status","domain":"example.com","pad":")";
    const std::string tail = "\"}";
    EXPECT_EQ(ProviderAppMessage::classify(padded(settingsHead, tail, 8192)).kind, Kind::directSync);
    EXPECT_EQ(ProviderAppMessage::classify(padded(settingsHead, tail, 8193)).kind, Kind::unknown);
    EXPECT_EQ(ProviderAppMessage::classify(padded(siteHead, tail, 1024)).kind, Kind::siteStatus);
    // At 1,025 bytes this is still short enough for the settings step, but it has no kind and
    // fails there. The site step then refuses it for its length.
    EXPECT_EQ(ProviderAppMessage::classify(padded(siteHead, tail, 1025)).kind, Kind::unknown);
    // Deep nesting within the limit is refused by the parse, not a crash.
    EXPECT_EQ(ProviderAppMessage::classify(toBytes(std::string(1000, '['))).kind, Kind::unknown);
}

}  // namespace
}  // namespace qm
