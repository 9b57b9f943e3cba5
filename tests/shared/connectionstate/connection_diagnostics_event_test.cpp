/*
 * Checks the rules that keep the list of stored diagnostic events short and well formed, without
 * files or a service. mergeOrAppend folds a repeat into a recent like entry or adds it, trimEvents
 * cuts by age and number, makeIdsUnique renews repeated ids, and encodePending cuts by bytes. They
 * change the list they are given in place, so the tests inspect that list afterwards. All ages are
 * measured from the fixed `now`.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/connectionstate/connection_diagnostics.hpp"

namespace qm {
namespace {

using Event = ConnectionDiagnostics::Event;
const Date now = Date::fromUnix(1'780'000'000.25);

// Builds an event `ageSeconds` before now; a negative age puts it in the future. Events with the
// same kind and code agree in all other descriptive fields, so a test changes just the field it is
// about.
Event event(std::string kind, std::string code, double ageSeconds, std::int64_t count = 1) {
    Event e;
    // Whole seconds: the id's text must not follow the process's numeric locale.
    e.id = "ID-" + kind + "-" + code + "-" + std::to_string(std::llround(ageSeconds));
    e.at = now - ageSeconds;
    e.kind = std::move(kind);
    e.platform = "macos";
    e.network = "wifi";
    e.mode = "smart";
    e.node = "n1";
    e.transport = "quic";
    e.code = std::move(code);
    e.policy = "p";
    e.durationMs = 100;
    e.count = count;
    return e;
}

TEST(DiagnosticsEventRules, DurationAndCountAreClamped) {
    // The result is held between 0 and 86,400,000 ms, which is one day. Fractions are cut, not
    // rounded: 0.0019999 s is 1.9999 ms and gives 1. NaN needs its own row because converting it
    // to an integer is undefined in C++.
    const struct {
        double seconds;
        std::int64_t ms;
    } durations[] = {{-5, 0},
                     {100'000, 86'400'000},
                     {std::nan(""), 0},
                     {0.0019999, 1},
                     {std::numeric_limits<double>::infinity(), 86'400'000},
                     {1.5, 1500}};
    for (const auto& row : durations) {
        EXPECT_EQ(ConnectionDiagnostics::durationMilliseconds(row.seconds), row.ms) << row.seconds;
    }
    // A count is held between 1 and 100,000, so even a recording with 0 stands for one event.
    const std::pair<std::int64_t, std::int64_t> counts[] = {{0, 1}, {-3, 1}, {250'000, 100'000}, {7, 7}};
    for (const auto& [given, stored] : counts) EXPECT_EQ(ConnectionDiagnostics::clampedCount(given), stored);
}

TEST(DiagnosticsEventRules, RepeatsWithinAMinuteFoldIntoOneEntry) {
    std::vector<Event> events{event("step", "timeout", 59)};
    auto repeat = event("step", "timeout", 0, 3);
    repeat.durationMs = 900;
    repeat.os = "other os";       // not compared
    repeat.covered = true;        // not compared
    ConnectionDiagnostics::mergeOrAppend(events, repeat, now);
    ASSERT_EQ(events.size(), 1u);
    // The counts are added, 1 + 3, and the duration becomes the larger of 100 and 900.
    EXPECT_EQ(events[0].count, 4);
    EXPECT_EQ(events[0].durationMs, 900);
    EXPECT_EQ(events[0].id, "ID-step-timeout-59");  // the stored entry keeps its id and date
    EXPECT_EQ(events[0].at, now - 59);

    // A shorter repeat keeps the longer duration.
    auto shorter = event("step", "timeout", 0);
    shorter.durationMs = 5;
    ConnectionDiagnostics::mergeOrAppend(events, shorter, now);
    EXPECT_EQ(events[0].count, 5);
    EXPECT_EQ(events[0].durationMs, 900);
}

TEST(DiagnosticsEventRules, WhatIsNeverMerged) {
    // Each row offers one incoming event to a list holding one stored event: 2 entries at the end
    // mean it was appended, 1 that it was merged. The two rows with 1 are the counterexamples that
    // show how narrow the neighbouring exceptions are.
    struct Row {
        const char* name;
        Event stored;
        Event incoming;
        std::size_t entries;
    };
    // The same event is used as stored and incoming, so only the presence of metrics can keep the
    // two apart.
    auto withMetrics = event("resource_sample", "app", 0);
    withMetrics.metrics = ConnectionDiagnostics::Metrics{{"threads", 3}};
    auto otherDomain = event("step", "x", 0);
    otherDomain.domain = "example.org";
    auto otherPolicy = event("step", "x", 0);
    otherPolicy.policy = "q";
    // A merge needs an age strictly below 60 seconds. There is no lower bound: an entry dated 300
    // s ahead has a negative age and still takes the repeat. A "ready" event is kept apart only
    // while its code is empty.
    const Row rows[] = {
        {"61 s apart", event("step", "x", 61), event("step", "x", 0), 2},
        {"exactly 60 s apart", event("step", "x", 60), event("step", "x", 0), 2},
        {"user_", event("step", "user_stop", 1), event("step", "user_stop", 0), 2},
        {"system_", event("step", "system_sleep", 1), event("step", "system_sleep", 0), 2},
        {"terminal_", event("step", "terminal_error", 1), event("step", "terminal_error", 0), 2},
        {"app_connect_failed", event("step", "app_connect_failed", 1), event("step", "app_connect_failed", 0), 2},
        {"ready without code", event("ready", "", 1), event("ready", "", 0), 2},
        {"ready with code", event("ready", "warm", 1), event("ready", "warm", 0), 1},
        {"metrics", withMetrics, withMetrics, 2},
        {"domain absent and present", event("step", "x", 1), otherDomain, 2},
        {"policy differs", event("step", "x", 1), otherPolicy, 2},
        {"kind differs", event("step", "x", 1), event("fail", "x", 0), 2},
        {"dated in the future", event("step", "x", -300), event("step", "x", 0), 1},
    };
    for (const auto& row : rows) {
        std::vector<Event> events{row.stored};
        ConnectionDiagnostics::mergeOrAppend(events, row.incoming, now);
        EXPECT_EQ(events.size(), row.entries) << row.name;
    }
}

TEST(DiagnosticsEventRules, CountsStopAtTheirLimit) {
    std::vector<Event> events{event("step", "x", 1, 99'999)};
    // 99,999 + 5 would be 100,004; the sum is held at the limit and the excess is dropped.
    ConnectionDiagnostics::mergeOrAppend(events, event("step", "x", 0, 5), now);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].count, 100'000);
    // A full entry makes the next repeat a separate entry, even if an older
    // recent match still has room.
    events.insert(events.begin(), event("step", "x", 2, 1));
    // The full entry is now at index 1 and is the nearest match from the back, so the search ends
    // there. The entry at index 0 keeps its count of 1 and the newcomer goes to the end.
    ConnectionDiagnostics::mergeOrAppend(events, event("step", "x", 0, 2), now);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].count, 1);
    EXPECT_EQ(events[2].count, 2);
}

TEST(DiagnosticsEventRules, AnOldNewerMatchIsPassedOverForARecentOlderOne) {
    // After a clock change the newest matching entry can be the stale one.
    std::vector<Event> events{event("step", "x", 10), event("step", "x", 120)};
    // Index 1 matches but is too old, so the search must go on to index 0, which is 10 s old and
    // takes the count.
    ConnectionDiagnostics::mergeOrAppend(events, event("step", "x", 0), now);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].count, 2);
    EXPECT_EQ(events[1].count, 1);
}

TEST(DiagnosticsEventRules, TrimDropsOldEventsThenKeepsTheNewest256) {
    std::vector<Event> events;
    events.push_back(event("old", "", 31 * 86'400.0));
    // Exactly 30 days is already too old; one second less is kept. An event dated in the future
    // stays as well.
    events.push_back(event("edge", "", 30 * 86'400.0));
    events.push_back(event("young", "", 30 * 86'400.0 - 1));
    events.push_back(event("future", "", -3600));
    ConnectionDiagnostics::trimEvents(events, now);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "young");
    EXPECT_EQ(events[1].kind, "future");

    events.clear();
    // One more than the limit, all of the same age, so only the number can push out e0, the first
    // in the list.
    for (int i = 0; i < 257; ++i) events.push_back(event("e" + std::to_string(i), "", 0));
    ConnectionDiagnostics::trimEvents(events, now);
    ASSERT_EQ(events.size(), 256u);
    EXPECT_EQ(events.front().kind, "e1");
    EXPECT_EQ(events.back().kind, "e256");
}

TEST(DiagnosticsEventRules, RepeatedIdsAreRenewed) {
    std::vector<Event> events{event("a", "", 0), event("b", "", 0), event("c", "", 0)};
    // The later holder of a repeated id gets the new one, and the first keeps its own. The "--" in
    // the expected ids comes from the empty code.
    events[2].id = events[0].id;
    ConnectionDiagnostics::makeIdsUnique(events);
    EXPECT_EQ(events[0].id, "ID-a--0");
    EXPECT_EQ(events[1].id, "ID-b--0");
    EXPECT_NE(events[2].id, events[0].id);
    EXPECT_EQ(events[2].id.size(), 36u);
}

TEST(DiagnosticsEventRules, PendingFileContentStaysWithin256000Bytes) {
    ConnectionDiagnostics::Pending pending;
    pending.diagnosticID = "D";
    pending.lastSent = now;
    for (int i = 0; i < 3; ++i) {
        auto e = event("big" + std::to_string(i), "", 0);
        e.node = std::string(100'000, 'n');
        pending.events.push_back(e);
    }
    auto text = ConnectionDiagnostics::encodePending(pending);
    // Encoding shortens pending.events itself, not a copy. Three nodes of 100,000 bytes are over
    // the limit and two are under it, so the oldest event, big0, is gone afterwards.
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), 256'000u);
    ASSERT_EQ(pending.events.size(), 2u);
    EXPECT_EQ(pending.events[0].kind, "big1");

    pending.events = {event("huge", "", 0)};
    pending.events[0].node = std::string(256'000, 'n');
    // The node alone fills the 256,000 bytes, so no room is left for the rest of the record. With
    // nothing older to drop, the result is empty.
    EXPECT_FALSE(ConnectionDiagnostics::encodePending(pending));
}

TEST(DiagnosticsEventRules, PendingRecordUsesThePlatformForm) {
    ConnectionDiagnostics::Pending pending;
    pending.diagnosticID = "D";
    pending.lastSent = Date{1.5};
    auto e = event("step", "x", 0);
    e.id = "E";
    e.at = Date{2.25};
    // Set to false, not left absent: the text below must contain it, while the unset domain and
    // metrics leave no key at all. Empty strings such as "os" are written.
    e.covered = false;
    pending.events.push_back(e);
    // Dates appear here as plain numbers of seconds, unlike the ISO 8601 text of an upload batch.
    EXPECT_EQ(json::encodeText(pending),
              R"({"diagnosticID":"D","events":[{"id":"E","at":2.25,"kind":"step","platform":"macos","os":"",)"
              R"("version":"","model":"","network":"wifi","mode":"smart","node":"n1","transport":"quic",)"
              R"("code":"x","policy":"p","covered":false,"durationMs":100,"count":1}],"lastSent":1.5})");
    EXPECT_EQ(json::decodeText<ConnectionDiagnostics::Pending>(json::encodeText(pending)), pending);
    // Every key but the optional ones is required.
    EXPECT_THROW(json::decodeText<ConnectionDiagnostics::Pending>(R"({"diagnosticID":"D","events":[]})"), Error);
}

}  // namespace
}  // namespace qm
