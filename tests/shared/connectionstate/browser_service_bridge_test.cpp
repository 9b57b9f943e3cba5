/*
 * Checks which JSON values normalizedDomain accepts as a site name and how it turns down the rest.
 * An accepted name must come back exactly as it was given. A refused value goes through
 * expectRefused, which wants an Error that is a user message with the shared invalidDomainText.
 * The length limit is approached from both sides, with 253 bytes passing and 254 refused.
 */
#include <gtest/gtest.h>

#include "platform/core/osta_error.hpp"
#include "shared/connectionstate/browser_service_bridge.hpp"

namespace qm {
namespace {

using BrowserServiceBridge::normalizedDomain;

// The refusal must be the user's text, whatever the reason.
void expectRefused(const json::Json* value, const std::string& label) {
    SCOPED_TRACE(label);
    try {
        normalizedDomain(value);
        // Reached only when normalizedDomain returned instead of throwing. The failure is recorded
        // without ending the test, so the remaining values are still tried.
        ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
        EXPECT_TRUE(OstaError::isMessage(error));
        EXPECT_EQ(error.text(), BrowserServiceBridge::invalidDomainText);
    }
}

TEST(BrowserServiceBridgeDomain, AcceptsPlainLowerCaseNames) {
    // 63 letters is the longest label accepted; the next test has 64 refused.
    const std::string label63(63, 'a');
    const char* accepted[] = {"example.com", "a.b", "www.example.co.uk", "xn--80ak6aa92e.com", "1-2.example",
                              "example.com.", "a..b"};
    for (std::string name : accepted) {
        const json::Json value = name;
        // Nothing is trimmed or folded: the closing dot of "example.com." and the empty label in
        // "a..b" come back too.
        EXPECT_EQ(normalizedDomain(&value), name) << name;
    }
    const json::Json long63 = label63 + ".com";
    EXPECT_EQ(normalizedDomain(&long63), label63 + ".com");
}

TEST(BrowserServiceBridgeDomain, RefusesEverythingElseWithOneText) {
    // 3 * 63 letters, 3 dots and 62 letters make 254. No label is over 63, so only the total can
    // cause the refusal.
    const std::string tooLong = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(62, 'd');  // 254 bytes
    ASSERT_EQ(tooLong.size(), 254u);
    const std::string names[] = {
        "Example.com",           // capital letter
        "EXAMPLE.COM",           //
        "example.com:443",       // port
        "example.com:",          //
        "example.com/",          // path
        "example.com/path",      //
        "user@example.com",      // user information
        "example.com?q=1",       // query
        "example.com#top",       // fragment
        "localhost",             // single label
        "[::1]",                 // IPv6 literal
        "-bad.example.com",      // label begins with "-"
        "bad-.example.com",      // label ends with "-"
        "пример.рф",             // non-ASCII letters
        "exa mple.com",          // space
        "exa_mple.com",          // underscore
        "%41.com",               // percent-encoding
        std::string(64, 'a') + ".com",
        tooLong,
        "",
    };
    for (const auto& name : names) {
        const json::Json value = name;
        expectRefused(&value, name);
    }
    const json::Json notStrings[] = {json::Json(), json::Json(42), json::Json(true), json::Json::array({"a.com"}),
                                     json::Json::object({{"domain", "a.com"}})};
    for (const auto& value : notStrings) expectRefused(&value, value.dump());
    // A null pointer stands for a missing value and must give the same error, not be dereferenced.
    expectRefused(nullptr, "absent");
}

TEST(BrowserServiceBridgeDomain, LengthLimitIsOnUtf8Bytes) {
    // 253 bytes pass the length test and are then judged by the labels.
    const std::string exact = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
    ASSERT_EQ(exact.size(), 253u);
    const json::Json value = exact;
    EXPECT_EQ(normalizedDomain(&value), exact);
}

}  // namespace
}  // namespace qm
