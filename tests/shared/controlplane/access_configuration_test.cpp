/*
 * Checks how access answers turn from JSON into typed values and back, in two forms. The service
 * form, read with the shared `service` coder, carries ISO 8601 dates; the stored form, used when
 * no coder is passed, carries dates as numbers. The answer tests decode one of two sample texts,
 * as it stands or edited first, and compare the fields or the error. The device record test also
 * takes a decoded answer through the shared store and back, then tries each form against the
 * other's decoder.
 */
#include <gtest/gtest.h>

#include "platform/core/osta_error.hpp"
#include "platform/core/process_identity.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/access_configuration.hpp"
#include "shared/controlplane/apple_challenge.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/email_challenge.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/support/test_shared_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"

namespace qm {
namespace {

const auto service = AccessAPI::serviceCoder();

// Holds no optional field, so the malformed cases can drop or spoil one thing at a time.
const std::string minimalAnswer =
    R"({"deviceID":"dev-1","expiresAt":"2026-03-01T12:00:00Z","catalog":"e30=","catalogKey":"AAEC","readyNodes":3})";

// Sets each optional that the minimal answer omits and stretches the edges: byte counts at both
// ends of the signed 64-bit range, fractional seconds, a zone offset, non-ASCII text, and unknown
// members at the top level and inside `reserve`, which decoding must skip.
const std::string fullAnswer = R"({
  "ordinaryTraffic": {"exhausted": true, "message": "Трафик закончился", "remainingBytes": -9223372036854775808,
                      "resetsAt": "2026-03-02T00:00:00.5+03:00"},
  "dailyFreeActive": false,
  "dailyFree": {"enabled": true, "rolloutPercent": 50, "registrationRequired": false, "eligible": true,
                "secondsRemaining": 3600, "bytesRemaining": 9223372036854775807, "dailyMinutes": 60,
                "dailyBytes": 1073741824, "resetsAt": "завтра в 00:00"},
  "smartMode": true,
  "smartCatalog": "eyJzIjoxfQ==",
  "smartNodeIDs": ["n2", "n1"],
  "reserve": {"enabled": true, "limitBytes": 100, "usedBytes": 10, "reservedBytes": 5,
              "url": "wss://reserve.example/ws", "nodeID": "n1", "ticket": "t.s",
              "expiresAt": "2026-03-01T12:00:00.123456Z", "unknown": [1]},
  "connectionAllowed": false,
  "connectionError": "Слишком много устройств",
  "deviceID": "dev-1",
  "expiresAt": "2026-03-01T12:00:00.250Z",
  "catalog": "e30=",
  "catalogKey": "AAEC",
  "readyNodes": 2,
  "fullTunnelUntil": "2026-03-01T13:00:00Z",
  "fullTunnelPaid": true,
  "futureField": {"x": null}
})";

TEST(AccessConfiguration, AMinimalAnswerDecodesWithEveryOptionalAbsent) {
    const auto c = json::decodeText<AccessConfiguration>(minimalAnswer, service);
    EXPECT_EQ(c.deviceID, "dev-1");
    // 2026-03-01T12:00:00Z in Unix seconds. The stored text below shows the same instant as
    // 794059200.0, counted from 2001-01-01 UTC: 1772366400 - 978307200.
    EXPECT_EQ(c.expiresAt, Date::fromUnix(1772366400));
    EXPECT_EQ(c.catalog, toBytes("{}"));
    EXPECT_EQ(c.catalogKey, (Bytes{0, 1, 2}));
    EXPECT_EQ(c.readyNodes, 3);
    // Tests presence, not value: an optional that holds false would still count as set and fail
    // here.
    EXPECT_FALSE(c.ordinaryTraffic || c.dailyFreeActive || c.dailyFree || c.smartMode || c.smartCatalog ||
                 c.smartNodeIDs || c.reserve || c.connectionAllowed || c.connectionError || c.fullTunnelUntil ||
                 c.fullTunnelPaid);
    // Absent optionals are left out when stored, never written as null.
    EXPECT_EQ(json::encodeText(c), R"({"deviceID":"dev-1","expiresAt":794059200.0,"catalog":"e30=","catalogKey":"AAEC","readyNodes":3})");
}

TEST(AccessConfiguration, AFullAnswerDecodesEveryField) {
    const auto c = json::decodeText<AccessConfiguration>(fullAnswer, service);
    // Stops the test before the arrows below dereference an empty optional.
    ASSERT_TRUE(c.ordinaryTraffic && c.dailyFree && c.reserve);
    EXPECT_TRUE(c.ordinaryTraffic->exhausted);
    EXPECT_EQ(c.ordinaryTraffic->remainingBytes, INT64_MIN);
    // Midnight at +03:00 is 21:00 UTC of the day before, nine hours after 12:00: 1772366400 +
    // 32400 + 0.5.
    EXPECT_EQ(c.ordinaryTraffic->resetsAt, Date::fromUnix(1772398800.5));
    EXPECT_EQ(c.dailyFree->bytesRemaining, INT64_MAX);
    // Unlike the date of the same name in `ordinaryTraffic`, this one stays plain text, so words
    // pass where a date would fail.
    EXPECT_EQ(c.dailyFree->resetsAt, "завтра в 00:00");
    EXPECT_EQ(c.smartNodeIDs, (std::vector<std::string>{"n2", "n1"}));
    EXPECT_EQ(c.smartCatalog, toBytes("{\"s\":1}"));
    EXPECT_EQ(c.reserve->url->text(), "wss://reserve.example/ws");
    EXPECT_EQ(c.reserve->expiresAt, Date::fromUnix(1772366400.123456));
    // Compared with false rather than tested for falsehood, since an absent value must not pass
    // for a present false.
    EXPECT_EQ(c.connectionAllowed, false);
    EXPECT_EQ(c.connectionError, "Слишком много устройств");
    EXPECT_EQ(c.expiresAt, Date::fromUnix(1772366400.25));
    EXPECT_EQ(c.fullTunnelUntil, Date::fromUnix(1772370000));
    EXPECT_EQ(c.fullTunnelPaid, true);
}

// A missing optional is fine, but one that is present must be whole. The edits remove a required
// field, make a number a string, a fraction, null or one more than INT64_MAX, strip base64 of its
// padding, or spoil a nested object by a missing or wrong member.
TEST(AccessConfiguration, MalformedAnswersAreDecodingErrors) {
    struct Case {
        std::string from;
        std::string to;
    };
    // Each case edits the minimal answer.
    const Case cases[] = {
        {R"(,"readyNodes":3)", ""},
        {R"("deviceID":"dev-1",)", ""},
        {R"("catalog":"e30=",)", ""},
        {R"("readyNodes":3)", R"("readyNodes":"3")"},
        {R"("readyNodes":3)", R"("readyNodes":1.5)"},
        {R"("readyNodes":3)", R"("readyNodes":9223372036854775808)"},
        {R"("readyNodes":3)", R"("readyNodes":null)"},
        {R"("catalog":"e30=")", R"("catalog":"e30")"},
        {R"("catalog":"e30=")", R"("catalog":[1])"},
        {R"("readyNodes":3)", R"("readyNodes":3,"smartNodeIDs":["a",1])"},
        {R"("readyNodes":3)", R"("readyNodes":3,"reserve":{"enabled":true,"limitBytes":1,"reservedBytes":0})"},
        {R"("readyNodes":3)", R"("readyNodes":3,"reserve":{"enabled":true,"limitBytes":1,"usedBytes":0,"reservedBytes":0,"url":"wss://a b"})"},
        {R"("readyNodes":3)", R"("readyNodes":3,"dailyFree":{"enabled":true,"registrationRequired":false,"secondsRemaining":1,"bytesRemaining":1,"dailyMinutes":1,"dailyBytes":1,"resetsAt":"x"})"},
        {R"("readyNodes":3)", R"("readyNodes":3,"ordinaryTraffic":{"message":"x"})"},
        {R"("readyNodes":3)", R"("readyNodes":3,"fullTunnelUntil":1772366400)"},
    };
    for (const auto& c : cases) {
        std::string text = minimalAnswer;
        const auto at = text.find(c.from);
        // Guards the table itself: an edit that matches nothing would leave a valid answer and
        // test nothing.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        try {
            json::decodeText<AccessConfiguration>(text, service);
            // Reached when decoding did not throw; the failure is recorded and the loop goes on
            // with the next case.
            ADD_FAILURE() << text;
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "com.quillmere.json") << text;
        }
    }
    // A bad date anywhere in an answer is the service's own date error.
    std::string badDate = fullAnswer;
    // Swaps the 20 characters of `fullTunnelUntil` for the same date with a space in place of the
    // "T". That text occurs once in the answer, so no other field changes.
    badDate.replace(badDate.find("2026-03-01T13:00:00Z"), 20, "2026-03-01 13:00:00Z");
    try {
        json::decodeText<AccessConfiguration>(badDate, service);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_TRUE(OstaError::isMessage(error));
        EXPECT_EQ(error.text(), "Некорректный срок доступа");
    }
    // Every cut-off answer is an error, never a crash.
    for (std::size_t size = 0; size < fullAnswer.size() - 1; ++size) {
        // Cuts by bytes, so prefixes also end inside a string, a number or a two-byte Cyrillic
        // letter; size 0 is the empty text.
        EXPECT_THROW(json::decodeText<AccessConfiguration>(fullAnswer.substr(0, size), service), Error) << size;
    }
}

TEST(DailyFreeStatus, RolloutIsOptionalEligibilityIsNot) {
    const std::string status =
        R"({"enabled":true,"registrationRequired":true,"eligible":false,"secondsRemaining":0,)"
        R"("bytesRemaining":0,"dailyMinutes":30,"dailyBytes":500,"resetsAt":"2026-03-02T00:00:00Z"})";
    const auto decoded = json::decodeText<DailyFreeStatus>(status, service);
    EXPECT_FALSE(decoded.rolloutPercent);
    EXPECT_EQ(decoded.resetsAt, "2026-03-02T00:00:00Z");  // the text, not a date
    std::string withoutEligible = status;
    // 17 is the length of the matched text with its trailing comma, so the rest is still valid
    // JSON and the missing field is the sole reason to fail.
    withoutEligible.erase(withoutEligible.find(R"("eligible":false,)"), 17);
    EXPECT_THROW(json::decodeText<DailyFreeStatus>(withoutEligible, service), Error);
}

TEST(DeviceAccess, StoredFormKeepsEveryDateExactly) {
    test::TempDir dir;
    // The store works under the temporary directory, so `dir` is declared first and destroyed
    // last.
    const auto store = test::sharedStoreOf(test::identityUnder(dir.path()));

    DeviceAccess access;
    access.token = std::string(43, 'A');
    access.configuration = json::decodeText<AccessConfiguration>(fullAnswer, service);
    access.configuration.expiresAt = Date{794059200.123456789};  // a fraction no text form keeps
    access.guest = true;
    store.save(access, SharedSecureStore::Account::active);
    const auto loaded = store.load<DeviceAccess>(SharedSecureStore::Account::active);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, access);
    // The date nested in `reserve` is compared once more, so that a loss there is reported by
    // itself.
    EXPECT_EQ(loaded->configuration.reserve->expiresAt, access.configuration.reserve->expiresAt);
    EXPECT_FALSE(loaded->appleUserID);

    // Stored dates are numbers; the same configuration on the wire holds ISO 8601 text.
    const auto stored = json::encode(access);
    EXPECT_TRUE(stored["configuration"]["expiresAt"].is_number());
    EXPECT_TRUE(stored["configuration"]["reserve"]["expiresAt"].is_number());
    // An absent optional must have no key at all, as in the minimal answer above.
    EXPECT_FALSE(stored.contains("appleUserID"));
    const auto wire = json::encode(access.configuration, service);
    EXPECT_EQ(wire["fullTunnelUntil"], "2026-03-01T13:00:00Z");
    // The stored form is never read as the service form, nor the reverse.
    EXPECT_THROW(json::decode<DeviceAccess>(stored, service), Error);
    EXPECT_THROW(json::decode<AccessConfiguration>(wire), Error);
}

// A null `delivery` reads as absent, while `retryAfter` and `nonce` are required and fail when
// missing.
TEST(SignInChallenges, DecodeFromTheService) {
    const auto email = json::decodeText<EmailChallenge>(
        R"({"id":"c1","expiresAt":"2026-03-01T12:10:00Z","retryAfter":60,"delivery":null})", service);
    EXPECT_EQ(email.id, "c1");
    // Ten minutes past noon: 1772366400 + 600.
    EXPECT_EQ(email.expiresAt, Date::fromUnix(1772367000));
    EXPECT_EQ(email.retryAfter, 60);
    EXPECT_FALSE(email.delivery);
    EXPECT_THROW(json::decodeText<EmailChallenge>(R"({"id":"c1","expiresAt":"2026-03-01T12:10:00Z"})", service), Error);

    const auto apple = json::decodeText<AppleChallenge>(R"({"id":"a","nonce":"n"})", service);
    EXPECT_EQ(apple.nonce, "n");
    EXPECT_THROW(json::decodeText<AppleChallenge>(R"({"id":"a"})", service), Error);
}

}  // namespace
}  // namespace qm
