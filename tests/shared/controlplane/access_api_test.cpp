/*
 * Checks how the access service's local resources are loaded and how its JSON values are decoded.
 * The resource tests write files into a temporary folder, run a loader and compare the result or
 * the error, keeping a missing file, an unreadable one and undecodable content apart. The
 * remaining tests need no files and cover the limits on entry points, the accepted date forms and
 * the small answer bodies.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/osta_error.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

// The folder belongs to the fixture object, so each test starts with an empty one and must write
// the files it needs.
class AccessAPIResources : public ::testing::Test {
protected:
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before a loader reads it. Binary mode keeps key bytes and line ends as given. An existing
    // file is replaced.
    void put(const std::string& name, const std::string& content) {
        std::ofstream(dir.path() / name, std::ios::binary) << content;
    }
    // If nothing is thrown, the placeholder's domain and text match none of the expected errors,
    // so the caller's own checks fail.
    static Error errorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const Error& error) {
            return error;
        }
        return Error("none", 0, "(no error)");
    }
    test::TempDir dir;
};

TEST_F(AccessAPIResources, LoadsBothResources) {
    // The three entries cover a certificate that is present, one that is `null` and one that is
    // left out. The last two must load alike.
    put("Control.json",
        R"({"endpoints":[{"url":"https://a.example/v1/control","certificate":"AAEC"},)"
        R"({"url":"https://b.example/","certificate":null},{"url":"https://c.example/"}],"discoveryKey":"eA=="})");
    const std::string key(32, '\x07');
    put("catalog-public.key", key);

    const auto resources = AccessAPI::loadResources(dir.path());
    ASSERT_EQ(resources.bootstrap.endpoints.size(), 3u);
    EXPECT_EQ(resources.bootstrap.endpoints[0].url.text(), "https://a.example/v1/control");
    EXPECT_EQ(resources.bootstrap.endpoints[0].certificate, (Bytes{0, 1, 2}));
    EXPECT_FALSE(resources.bootstrap.endpoints[1].certificate);  // null is absent
    EXPECT_FALSE(resources.bootstrap.endpoints[2].certificate);
    EXPECT_EQ(resources.catalogKey, toBytes(key));
    // The separate loaders must give the same result as the combined one.
    EXPECT_EQ(AccessAPI::loadCatalogKey(dir.path()), toBytes(key));
    EXPECT_EQ(AccessAPI::loadBootstrap(dir.path()).endpoints.size(), 3u);
    // Encoding leaves an absent certificate out.
    EXPECT_EQ(json::encodeText(resources.bootstrap.endpoints[1]), R"({"url":"https://b.example/"})");
}

// Whichever file is missing, and whichever loader is used, the error is the same message. It
// doesn't say which file was looked for.
TEST_F(AccessAPIResources, AMissingResourceIsTheConfigurationError) {
    const auto expectMissing = [](const Error& error) {
        EXPECT_TRUE(OstaError::isMessage(error)) << error.domain();
        EXPECT_EQ(error.text(), "Нет конфигурации сервиса доступа");
    };
    expectMissing(errorOf([this] { AccessAPI::loadResources(dir.path()); }));
    // Either one missing fails before the other is even read.
    put("Control.json", "not json");
    expectMissing(errorOf([this] { AccessAPI::loadResources(dir.path()); }));
    expectMissing(errorOf([this] { AccessAPI::loadCatalogKey(dir.path()); }));
    // Now the other way round: the key is there and the control file isn't. The key's content is
    // only one byte, which doesn't matter because the missing file is reported first.
    std::filesystem::remove(dir.path() / "Control.json");
    put("catalog-public.key", "k");
    expectMissing(errorOf([this] { AccessAPI::loadResources(dir.path()); }));
    expectMissing(errorOf([this] { AccessAPI::loadBootstrap(dir.path()); }));
    // No resource folder at all.
    expectMissing(errorOf([] { AccessAPI::loadResources({}); }));
}

TEST_F(AccessAPIResources, ReadAndDecodingErrorsPassUnchanged) {
    put("catalog-public.key", std::string(32, 'k'));
    // A folder with the file's name exists, so it doesn't count as missing, but reading it fails
    // with `EISDIR`. That error must come through with its own domain and code.
    std::filesystem::create_directory(dir.path() / "Control.json");
    const auto unreadable = errorOf([this] { AccessAPI::loadResources(dir.path()); });
    EXPECT_EQ(unreadable.domain(), "com.quillmere.file");
    EXPECT_EQ(unreadable.code(), EISDIR);
    // The folder has to go before `put` can create a file under the same name in the loop below.
    std::filesystem::remove(dir.path() / "Control.json");

    // Each text breaks one rule: no JSON at all, the wrong outer type, a missing list or URL, a
    // URL that is invalid, empty or a number, a certificate that isn't Base64 or lacks its
    // padding, and a `null` entry. All must keep the JSON error domain instead of turning into the
    // configuration message.
    const char* undecodable[] = {
        "",
        "[]",
        R"({"endpoint":[]})",
        R"({"endpoints":[{"certificate":"AAEC"}]})",
        R"({"endpoints":[{"url":"https://a b"}]})",
        R"({"endpoints":[{"url":""}]})",
        R"({"endpoints":[{"url":7}]})",
        R"({"endpoints":[{"url":"https://a/","certificate":"not base64!"}]})",
        R"({"endpoints":[{"url":"https://a/","certificate":"AAE"}]})",
        R"({"endpoints":[null]})",
    };
    for (const char* text : undecodable) {
        put("Control.json", text);
        EXPECT_EQ(errorOf([this] { AccessAPI::loadResources(dir.path()); }).domain(), "com.quillmere.json") << text;
    }
}

TEST(AccessAPI, EndpointCountAndUsableEntryPoints) {
    const auto endpoint = [](const char* url) { return AccessAPI::Endpoint{*Url::parse(url), std::nullopt}; };
    // One below and one above the permitted range of one to four. The accepted ends of that range
    // are tested further down.
    for (std::size_t count : {0u, 5u}) {
        AccessAPI::Bootstrap bootstrap{std::vector(count, endpoint("https://a/"))};
        try {
            AccessAPI::checkEndpointCount(bootstrap);
            ADD_FAILURE() << count;
        } catch (const Error& error) {
            EXPECT_TRUE(AccessAPIError::isUnavailable(error));
            EXPECT_EQ(error.text(), "Сервис доступа временно недоступен. Попробуйте ещё раз.");
        }
    }
    for (std::size_t count : {1u, 4u}) {
        EXPECT_NO_THROW(AccessAPI::checkEndpointCount({std::vector(count, endpoint("https://a/"))}));
    }
    EXPECT_TRUE(AccessAPI::isUsableEndpoint(endpoint("https://a.example/v1/control")));
    EXPECT_TRUE(AccessAPI::isUsableEndpoint(endpoint("https://203.0.113.7:8443/")));
    for (const char* url : {"http://a.example/", "HTTPS://a.example/", "https:///path", "https:a", "/relative", "ftp://a/"}) {
        EXPECT_FALSE(AccessAPI::isUsableEndpoint(endpoint(url))) << url;
    }
}

// The smallest type with a date field, so that the date rule of the service's coder can be tested
// without a full answer.
struct Dated {
    Date at;
    static constexpr auto jsonFields() { return std::tuple{json::field("at", &Dated::at)}; }
};

// Whole seconds, fractions and an offset are accepted: 15:00 at +03:00 is the same instant as
// 12:00 in UTC. Without a zone, or with a space in place of the `T`, the text is refused, because
// the instant would be ambiguous or the form isn't the agreed one.
TEST(AccessAPI, DecodeDateAcceptsTheTwoInternetFormsOnly) {
    const auto coder = AccessAPI::serviceCoder();
    EXPECT_EQ(json::decodeText<Dated>(R"({"at":"2026-03-01T12:00:00Z"})", coder).at, Date::fromUnix(1772366400));
    EXPECT_EQ(json::decodeText<Dated>(R"({"at":"2026-03-01T12:00:00.250Z"})", coder).at, Date::fromUnix(1772366400.25));
    EXPECT_EQ(json::decodeText<Dated>(R"({"at":"2026-03-01T15:00:00+03:00"})", coder).at, Date::fromUnix(1772366400));
    for (const char* bad : {"2026-03-01 12:00:00Z", "2026-03-01T12:00:00", "2026-03-01", "", "yesterday"}) {
        try {
            json::decodeText<Dated>(std::string(R"({"at":")") + bad + "\"}", coder);
            ADD_FAILURE() << bad;
        } catch (const Error& error) {
            EXPECT_TRUE(OstaError::isMessage(error)) << bad;
            EXPECT_EQ(error.text(), "Некорректный срок доступа");
        }
    }
    // A number never reaches the date rule. It fails earlier as the wrong JSON type, so the error
    // is the decoder's own and not the message about the date.
    try {
        json::decodeText<Dated>(R"({"at":800000000})", coder);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_TRUE(error.is("com.quillmere.json", static_cast<std::int64_t>(DecodingCode::typeMismatch)));
    }
}

// Unknown fields such as `x` are ignored, but the expected one must be present and of the right
// type. There is no conversion: the text "true" isn't accepted as a boolean, and `null` doesn't
// stand for an empty message.
TEST(AccessAPI, FailureAndAckBodies) {
    EXPECT_EQ(json::decodeText<AccessAPI::Failure>(R"({"error":"Нет доступа","x":1})").error, "Нет доступа");
    EXPECT_TRUE(json::decodeText<AccessAPI::Ack>(R"({"ok":true})").ok);
    for (const char* bad : {"", "{}", R"({"error":5})", R"({"error":null})"}) {
        EXPECT_THROW(json::decodeText<AccessAPI::Failure>(bad), Error) << bad;
    }
    EXPECT_THROW(json::decodeText<AccessAPI::Ack>(R"({"ok":"true"})"), Error);
}

}  // namespace
}  // namespace qm
