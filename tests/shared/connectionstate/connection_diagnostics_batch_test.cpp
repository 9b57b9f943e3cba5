/*
 * Checks how queued diagnostic events become one upload. prepareBatch takes events from the oldest
 * on, up to 64 of them and 49,152 bytes of JSON, and returns the text together with a map from
 * each sent id to its count. When not even one event fits there is no batch. The last test covers
 * decoding the service's reply.
 */
#include <gtest/gtest.h>

#include "shared/connectionstate/connection_diagnostics.hpp"

namespace qm {
namespace {

using Event = ConnectionDiagnostics::Event;

// The count is n + 1, so each event carries a different one and the map of sent events shows both
// which were taken and with what count.
Event event(int n, std::size_t nodeLength = 2) {
    Event e;
    e.id = "E" + std::to_string(n);
    e.at = Date::fromUnix(1'780'000'000.25) + n;
    e.kind = "step";
    e.platform = "macos";
    e.node = std::string(nodeLength, 'n');
    e.count = n + 1;
    return e;
}

TEST(DiagnosticsBatch, TakesTheOldest64WithTheirCounts) {
    std::vector<Event> events;
    for (int i = 0; i < 100; ++i) events.push_back(event(i));
    auto batch = ConnectionDiagnostics::prepareBatch(events, "CONSENT-ID");
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->sent.size(), 64u);
    EXPECT_EQ(batch->sent.at("E0"), 1);
    EXPECT_EQ(batch->sent.at("E63"), 64);
    EXPECT_FALSE(batch->sent.contains("E64"));

    const auto body = json::parse(batch->json);
    // 36 characters is the length of a UUID in text form. The batch has its own id, apart from the
    // diagnosticID passed in.
    EXPECT_EQ(body["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(body["diagnosticID"], "CONSENT-ID");
    EXPECT_EQ(body["consentVersion"], 1);
    ASSERT_EQ(body["events"].size(), 64u);
    // Dates go as ISO 8601 text to the millisecond; everything else as stored.
    EXPECT_EQ(body["events"][0]["at"], "2026-05-28T20:26:40.250Z");
    EXPECT_EQ(body["events"][1]["at"], "2026-05-28T20:26:41.250Z");
    EXPECT_EQ(body["events"][0]["count"], 1);
    EXPECT_EQ(body.begin().key(), "id");
}

// The exact size a batch reaches with one event whose node has `length` bytes.
std::size_t batchSize(std::size_t length) {
    auto batch = ConnectionDiagnostics::prepareBatch({event(0, length)}, "D");
    return batch ? batch->json.size() : 0;
}

TEST(DiagnosticsBatch, StaysWithin49152BytesDroppingTheNewest) {
    const std::size_t base = batchSize(0);
    // Each plain letter in the node adds one byte to the JSON, so this length fills the batch to
    // the limit exactly.
    const std::size_t exact = 49'152 - base;
    ASSERT_EQ(batchSize(exact), 49'152u);  // exactly 49,152 bytes is sent
    EXPECT_FALSE(ConnectionDiagnostics::prepareBatch({event(0, exact + 1)}, "D"));  // 49,153 is not

    std::vector<Event> events{event(0, 20'000), event(1, 20'000), event(2, 20'000)};
    auto batch = ConnectionDiagnostics::prepareBatch(events, "D");
    ASSERT_TRUE(batch);
    EXPECT_LE(batch->json.size(), 49'152u);
    // Three nodes hold 60,000 bytes and cannot fit, two hold 40,000 and can. E2, the newest, is
    // the one left out.
    EXPECT_EQ(batch->sent, (std::map<std::string, std::int64_t>{{"E0", 1}, {"E1", 2}}));
}

TEST(DiagnosticsBatch, ReplyNeedsItsOkKey) {
    // Unknown keys in the reply are ignored, but "ok" must be there and be a boolean.
    EXPECT_TRUE(json::decodeText<ConnectionDiagnostics::Reply>(R"({"ok":true,"extra":1})", json::Coder::service()).ok);
    EXPECT_THROW(json::decodeText<ConnectionDiagnostics::Reply>(R"({})", json::Coder::service()), Error);
    EXPECT_THROW(json::decodeText<ConnectionDiagnostics::Reply>(R"({"ok":"yes"})", json::Coder::service()), Error);
}

}  // namespace
}  // namespace qm
