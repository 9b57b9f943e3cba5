/*
 * Checks which signed lists of API entry points `APIEntryDirectory::verify` accepts. The tests
 * start from a valid draft, vary its fields, its size, its signature or the key, and hand over the
 * envelope with a fixed current time. Three outcomes of failure are told apart: a refused
 * directory counts as unavailable, unreadable JSON as a decoding error, and a key of the wrong
 * length as a crypto error.
 */
#include <functional>

#include <gtest/gtest.h>

#include "platform/crypto/crypto_error.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/api_entry_directory.hpp"
#include "devservice/peers/entry_directory_signer.hpp"

namespace qm {
namespace {

using test::EntryDirectoryDraft;
using Json = nlohmann::ordered_json;

constexpr std::int64_t nowUnix = 1'780'000'000;
// The fraction pins down rounding: taken as nowUnix + 1, the time would refuse the case that
// expires 1 s ahead and accept the one issued 301 s ahead.
const Date now = Date::fromUnix(nowUnix + 0.75);

// Built anew for each test, so edits to the draft do not leak from one test to the next.
class APIEntryDirectoryTest : public ::testing::Test {
protected:
    test::Ed25519KeyPair keys = test::Ed25519KeyPair::generate();
    EntryDirectoryDraft draft =
        EntryDirectoryDraft::valid(nowUnix, {"https://a.example/v1/control", "https://b.example"}, 7);
};

TEST_F(APIEntryDirectoryTest, AcceptsAValidDirectoryAndKeepsItsOrder) {
    auto directory = APIEntryDirectory::verify(draft.sign(keys), keys.publicKey, now);
    EXPECT_EQ(directory.version, 7);
    ASSERT_EQ(directory.endpoints.size(), 2u);
    EXPECT_EQ(directory.endpoints[0].url.text(), "https://a.example/v1/control");
    EXPECT_EQ(directory.endpoints[1].url.text(), "https://b.example");
    EXPECT_FALSE(directory.endpoints[0].certificate);
}

TEST_F(APIEntryDirectoryTest, SizeLimitIsInclusive) {
    // The limit counts the whole envelope, not the payload alone.
    EXPECT_NO_THROW(APIEntryDirectory::verify(draft.signPaddedTo(keys, 16'384), keys.publicKey, now));
    try {
        APIEntryDirectory::verify(draft.signPaddedTo(keys, 16'385), keys.publicKey, now);
        FAIL() << "an envelope of 16,385 bytes was accepted";
    } catch (const Error& error) {
        EXPECT_TRUE(AccessAPIError::isUnavailable(error));
    }
}

TEST_F(APIEntryDirectoryTest, SignatureAndKeyAreChecked) {
    auto other = test::Ed25519KeyPair::generate();
    try {
        // Well formed and properly signed, but by a key other than the one given.
        APIEntryDirectory::verify(draft.sign(other), keys.publicKey, now);
        FAIL();
    } catch (const Error& error) {
        EXPECT_TRUE(AccessAPIError::isUnavailable(error));
    }
    // A signature over other bytes than the payload is refused too.
    auto envelope = Json::parse(toString(draft.sign(keys)));
    // The extra blank leaves the payload valid JSON with the same fields, so the signature kept
    // from the original is what no longer fits.
    envelope["payload"] = base64::encode(draft.payload.dump() + " ");
    EXPECT_THROW(APIEntryDirectory::verify(toBytes(envelope.dump()), keys.publicKey, now), Error);
    // An unusable key passes through as its own error.
    try {
        // An Ed25519 public key has 32 bytes. With 31 the fault is reported as the key's, so a bad
        // key can be told from a bad directory.
        APIEntryDirectory::verify(draft.sign(keys), Bytes(31, 1), now);
        FAIL();
    } catch (const Error& error) {
        EXPECT_TRUE(CryptoError::isIncorrectKeySize(error));
    }
}

TEST_F(APIEntryDirectoryTest, MalformedEnvelopeOrPayloadIsADecodingError) {
    // FAIL returns from the lambda alone, so the later inputs are still tried.
    auto expectDecodingError = [&](const Bytes& raw) {
        try {
            APIEntryDirectory::verify(raw, keys.publicKey, now);
            FAIL() << toString(raw);
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), ErrorDomain::json) << toString(raw);
        }
    };
    expectDecodingError(toBytes("not json"));
    // An envelope with nothing but a payload is malformed, which is not the same as a failed
    // signature check.
    expectDecodingError(toBytes(R"({"payload":"e30="})"));
    auto missingVersion = draft;
    missingVersion.payload.erase("version");
    // Signed after the field is removed, so the signature fits and the payload is what fails.
    expectDecodingError(missingVersion.sign(keys));
}

// Each case changes one thing of a valid directory; `accepted` says whether the
// result must still pass.
struct FieldCase {
    const char* name;
    // Edits the payload in place before it is signed, so the signature holds and the field rules
    // alone decide. Table entries that capture by reference use the local `endpoint` helper and
    // must not outlive the test.
    std::function<void(Json&)> change;
    bool accepted;
};

TEST_F(APIEntryDirectoryTest, FieldRules) {
    // Replaces the second endpoint and leaves the first, which is why repeating the first one's
    // URL makes a duplicate. A null certificate counts as none, while an actual one is refused.
    auto endpoint = [](Json& p, Json value) { p["endpoints"][1] = std::move(value); };
    // The time cases sit on both sides of each limit: issued at most 300 s ahead, expiry after now
    // and after issue, lifetime up to 30 * 86,400 = 2,592,000 s. The case 301 s ahead also moves
    // the expiry to 999 s ahead, a valid lifetime of 698 s, so the issue time alone is at fault.
    // With the smallest 64-bit issue time, expiry minus issue exceeds INT64_MAX and must be
    // refused, not wrapped.
    const std::vector<FieldCase> cases = {
        {"wrong purpose", [](Json& p) { p["purpose"] = "quillmere-api-entrypoints-v2"; }, false},
        {"version 0", [](Json& p) { p["version"] = 0; }, false},
        {"issued 300 s ahead", [](Json& p) { p["issuedAt"] = nowUnix + 300; }, true},
        {"issued 301 s ahead", [](Json& p) { p["issuedAt"] = nowUnix + 301; p["expiresAt"] = nowUnix + 999; }, false},
        {"expires now", [](Json& p) { p["expiresAt"] = nowUnix; }, false},
        {"expires 1 s ahead", [](Json& p) { p["expiresAt"] = nowUnix + 1; }, true},
        {"issued at expiry",
         [](Json& p) { p["issuedAt"] = nowUnix + 100; p["expiresAt"] = nowUnix + 100; }, false},
        {"lifetime of 30 days",
         [](Json& p) { p["issuedAt"] = nowUnix - 100; p["expiresAt"] = nowUnix - 100 + 2'592'000; }, true},
        {"lifetime one second longer",
         [](Json& p) { p["issuedAt"] = nowUnix - 100; p["expiresAt"] = nowUnix - 99 + 2'592'000; }, false},
        {"lifetime beyond 64 bits",
         [](Json& p) { p["issuedAt"] = std::numeric_limits<std::int64_t>::min(); }, false},
        {"no endpoints", [](Json& p) { p["endpoints"] = Json::array(); }, false},
        {"eight endpoints",
         [](Json& p) {
             // Starts from an empty list, so exactly e0 to e7 are listed, the largest number that
             // passes.
             p["endpoints"] = Json::array();
             for (int i = 0; i < 8; ++i) p["endpoints"].push_back({{"url", "https://e" + std::to_string(i) + ".example"}});
         },
         true},
        {"nine endpoints",
         [](Json& p) {
             // One more than the limit, e0 to e8, with distinct URLs so that the duplicate rule
             // cannot be the cause.
             p["endpoints"] = Json::array();
             for (int i = 0; i < 9; ++i) p["endpoints"].push_back({{"url", "https://e" + std::to_string(i) + ".example"}});
         },
         false},
        {"same URL twice", [&](Json& p) { endpoint(p, {{"url", "https://a.example/v1/control"}}); }, false},
        {"trailing slash", [&](Json& p) { endpoint(p, {{"url", "https://b.example/"}}); }, false},
        {"dot-dot in path", [&](Json& p) { endpoint(p, {{"url", "https://b.example/x/../y"}}); }, false},
        {"escaped dot-dot in path", [&](Json& p) { endpoint(p, {{"url", "https://b.example/x/%2E%2e/y"}}); }, false},
        {"query", [&](Json& p) { endpoint(p, {{"url", "https://b.example/x?y=1"}}); }, false},
        {"fragment", [&](Json& p) { endpoint(p, {{"url", "https://b.example/x#y"}}); }, false},
        {"user", [&](Json& p) { endpoint(p, {{"url", "https://u@b.example"}}); }, false},
        {"http", [&](Json& p) { endpoint(p, {{"url", "http://b.example"}}); }, false},
        {"no host", [&](Json& p) { endpoint(p, {{"url", "https:///x"}}); }, false},
        {"pinned", [&](Json& p) { endpoint(p, {{"url", "https://b.example"}, {"certificate", "AAEC"}}); }, false},
        {"null certificate", [&](Json& p) { endpoint(p, {{"url", "https://b.example"}, {"certificate", nullptr}}); }, true},
        {"numeric host with port", [&](Json& p) { endpoint(p, {{"url", "https://127.0.0.2:8443/v1/control"}}); }, true},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps one edit from carrying into the next.
        auto changed = draft;
        c.change(changed.payload);
        const Bytes raw = changed.sign(keys);
        if (c.accepted) {
            EXPECT_NO_THROW(APIEntryDirectory::verify(raw, keys.publicKey, now)) << c.name;
        } else {
            try {
                APIEntryDirectory::verify(raw, keys.publicKey, now);
                ADD_FAILURE() << c.name << " was accepted";
            } catch (const Error& error) {
                // The broken rules share one error, so the case name is what tells a failure
                // apart.
                EXPECT_TRUE(AccessAPIError::isUnavailable(error)) << c.name << ": " << error.text();
            }
        }
    }
}

}  // namespace
}  // namespace qm
