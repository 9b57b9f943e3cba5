/*
 * Pins the wire format of settings, bootstrap and reply, and what their receivers refuse. The
 * encoding tests compare whole JSON texts, so key order, omitted optionals and base64 are all
 * fixed. The accept functions return nothing for input that is too long, does not decode, lacks a
 * required key or, for settings and bootstrap, has the wrong kind.
 */
#include <gtest/gtest.h>

#include "shared/connectionstate/ferrowin_runtime_messages.hpp"

namespace qm {
namespace {

using Settings = FerrowinRuntime::Settings;
using Bootstrap = FerrowinRuntime::Bootstrap;
using Reply = FerrowinRuntime::Reply;

// `prefix` + a run of "x" + `suffix`, exactly `size` bytes long.
Bytes padded(const std::string& prefix, const std::string& suffix, std::size_t size) {
    // The size must be at least the length of prefix and suffix together, since the unsigned
    // subtraction would wrap. For settingsHead, 29 bytes, and a 2-byte tail, 8192 leaves 8161 fill
    // bytes.
    return toBytes(prefix + std::string(size - prefix.size() - suffix.size(), 'x') + suffix);
}

TEST(FerrowinRuntimeMessages, EncodeToFixedBytes) {
    Settings empty;
    EXPECT_EQ(json::encodeText(empty), R"({"kind":"direct-sync"})");

    Settings full;
    full.consent = toBytes(R"({"enabled":true})");
    full.marker = toBytes(R"({"id":"A","started":1.5})");
    EXPECT_EQ(json::encodeText(full),
              R"({"kind":"direct-sync","consent":"eyJlbmFibGVkIjp0cnVlfQ==","marker":"eyJpZCI6IkEiLCJzdGFydGVkIjoxLjV9"})");
    // The same value always gives the same bytes.
    EXPECT_EQ(json::encodeBytes(full), json::encodeBytes(*FerrowinRuntime::acceptSettings(json::encodeBytes(full))));

    Bootstrap bootstrap;
    bootstrap.token = "tok/en+";
    // These bytes are not valid UTF-8, so they could not go as plain JSON text. As base64 they
    // become "//4=".
    bootstrap.settings.marker = Bytes{0xff, 0xfe};
    EXPECT_EQ(json::encodeText(bootstrap), R"({"token":"tok/en+","settings":{"kind":"direct-sync","marker":"//4="}})");

    Reply reply;
    reply.progress = "Подключаемся…";
    EXPECT_EQ(json::encodeText(reply), R"({"progress":"Подключаемся…"})");
    reply.browser = Bytes{1};
    reply.journal = Bytes{2, 3};
    EXPECT_EQ(json::encodeText(reply), R"({"progress":"Подключаемся…","browser":"AQ==","journal":"AgM="})");
}

TEST(FerrowinRuntimeMessages, NullOrMissingOptionalsAreAbsentAndRequiredKeysAreRequired) {
    // A null optional counts as absent and an unknown key is skipped, so neither makes the message
    // fail.
    auto settings = FerrowinRuntime::acceptSettings(toBytes(R"({"kind":"direct-sync","consent":null,"extra":1})"));
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->consent);
    EXPECT_FALSE(settings->marker);

    // Each of these four inputs has a single defect: no kind, bad base64, no token, no progress. A
    // bad optional part thus refuses the whole message and is not merely left out.
    EXPECT_FALSE(FerrowinRuntime::acceptSettings(toBytes(R"({"consent":"AA=="})")));
    EXPECT_FALSE(FerrowinRuntime::acceptSettings(toBytes(R"({"kind":"direct-sync","consent":"not base64!"})")));
    EXPECT_FALSE(FerrowinRuntime::acceptBootstrap(toBytes(R"({"settings":{"kind":"direct-sync"}})")));
    EXPECT_FALSE(FerrowinRuntime::acceptReply(toBytes(R"({"browser":"AA=="})")));
    auto reply = FerrowinRuntime::acceptReply(toBytes(R"({"progress":"","journal":null})"));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->journal);
}

// Limits are inclusive and count the whole message: 8,192 bytes for settings and bootstrap, 60,000
// for a reply. The kind is compared exactly, capitals included.
TEST(FerrowinRuntimeMessages, ReceiversKeepTheSizeLimitsAndTheKindRule) {
    const std::string settingsHead = R"({"kind":"direct-sync","pad":")";
    const std::string bootstrapHead = R"({"token":"t","settings":{"kind":"direct-sync"},"pad":")";
    const std::string replyHead = R"({"progress":"","pad":")";
    struct Case {
        const char* name;
        Bytes bytes;
        bool settings, bootstrap, reply;
    };
    // The unknown key "pad" carries the fill, so only the length differs between the two rows of a
    // pair. Every input goes to all three receivers, and a valid one passes only its own because
    // the others miss a required key.
    const Case cases[] = {
        {"settings of 8,192 bytes", padded(settingsHead, "\"}", 8192), true, false, false},
        {"settings of 8,193 bytes", padded(settingsHead, "\"}", 8193), false, false, false},
        {"another kind", toBytes(R"({"kind":"full-sync"})"), false, false, false},
        {"bootstrap of 8,192 bytes", padded(bootstrapHead, "\"}", 8192), false, true, false},
        {"bootstrap of 8,193 bytes", padded(bootstrapHead, "\"}", 8193), false, false, false},
        {"bootstrap of another kind", toBytes(R"({"token":"t","settings":{"kind":"Direct-Sync"}})"), false, false,
         false},
        {"reply of 60,000 bytes", padded(replyHead, "\"}", 60000), false, false, true},
        {"reply of 60,001 bytes", padded(replyHead, "\"}", 60001), false, false, false},
        {"not JSON", toBytes("connection-snapshot"), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FerrowinRuntime::acceptSettings(c.bytes).has_value(), c.settings);
        EXPECT_EQ(FerrowinRuntime::acceptBootstrap(c.bytes).has_value(), c.bootstrap);
        EXPECT_EQ(FerrowinRuntime::acceptReply(c.bytes).has_value(), c.reply);
    }
}

}  // namespace
}  // namespace qm
