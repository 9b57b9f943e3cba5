/*
 * Feeds ServiceConnectionHealth hand-built packets with explicit times in seconds, so no clock is
 * involved. A device's SYN passed to observe() opens a pending attempt, a server's packet, marked
 * by the second argument, may settle it, and takeReport() times out old attempts and hands over
 * the counts gathered so far. The tests look at the public `pending` and `counts` between these
 * calls. State lives in the object alone, so each test or table row makes a new one.
 */
#include <gtest/gtest.h>

#include "tests/support/packet_builder.hpp"
#include "tunnel/provider/service_connection_health.hpp"

namespace qm {
namespace {

using test::PacketBuilder;
namespace tcp = test::tcp;
using Counts = ServiceConnectionHealth::Counts;

constexpr const char* device = "10.8.0.2";
constexpr const char* server = "149.154.167.50";

// The port tells one connection from another and the sequence tells a repeated SYN from a new
// attempt, so the tests vary these two.
Bytes syn(std::uint32_t sequence, std::uint16_t port = 50000, const char* to = server) {
    return PacketBuilder::ipv4(device, to).tcp(port, 443, tcp::syn, sequence).build();
}

// The way back of syn(): addresses and ports are swapped. 777 is the server's own sequence number;
// what ties the reply to a SYN is the acknowledgment.
Bytes answer(std::uint8_t flags, std::uint32_t acknowledgment, std::uint16_t port = 50000,
             const char* from = server) {
    return PacketBuilder::ipv4(from, device).tcp(443, port, flags, 777, acknowledgment).build();
}

// What one device packet leads to when nothing is pending yet.
struct OutboundCase {
    const char* name;
    Bytes packet;
    bool tracked;
};

TEST(ServiceConnectionHealth, TracksOnlyWellFormedOpeningsToTheServerNetworks) {
    // These return the builder and not the packet, so that a row can distort one field before
    // build().
    const auto v4 = [](const char* to) { return PacketBuilder::ipv4(device, to).tcp(50000, 443, tcp::syn, 1); };
    const auto v6 = [](const char* to) { return PacketBuilder::ipv6("fd00::2", to).tcp(50000, 443, tcp::syn, 1); };
    const std::vector<OutboundCase> cases = {
        {"inside 149.154.160.0/20", v4(server).build(), true},
        {"last address of 149.154.160.0/20", v4("149.154.175.255").build(), true},
        {"just past 149.154.160.0/20", v4("149.154.176.0").build(), false},
        {"inside 91.105.192.0/23", v4("91.105.193.10").build(), true},
        {"past 91.105.192.0/23", v4("91.105.194.1").build(), false},
        {"inside 185.76.151.0/24", v4("185.76.151.200").build(), true},
        {"past 185.76.151.0/24", v4("185.76.152.1").build(), false},
        {"inside 91.108.56.0/22", v4("91.108.59.1").build(), true},
        {"between the 91.108 networks", v4("91.108.24.1").build(), false},
        {"elsewhere", v4("93.184.216.34").build(), false},
        {"IPv6 inside 2001:b28:f23d::/48", v6("2001:b28:f23d::a").build(), true},
        {"IPv6 between the /48s", v6("2001:b28:f23e::1").build(), false},
        {"IPv6 inside 2001:67c:4e8::/48", v6("2001:67c:4e8:1::1").build(), true},
        {"IPv6 inside 2a0a:f280::/32", v6("2a0a:f280:ffff::1").build(), true},
        {"IPv6 past 2a0a:f280::/32", v6("2a0a:f281::1").build(), false},
        {"an IPv4-mapped IPv6 address of a server", v6("::ffff:149.154.167.50").build(), false},
        {"IP options", v4(server).ipOptionWords(2).build(), true},
        {"TCP options", v4(server).tcpOptionWords(3).build(), true},
        {"don't-fragment set, bytes after the IP length", [] {
             auto packet = PacketBuilder::ipv4(device, server).tcp(50000, 443, tcp::syn, 1).build();
             // Byte 6 holds the IPv4 flags and the start of the fragment offset. Don't-fragment
             // sits beside them and must not be taken for a fragment.
             packet[6] |= 0x40;
             // Bytes beyond the IP length are tolerated, while an IP length beyond the bytes is
             // not, as a later row shows.
             packet.insert(packet.end(), 8, 0);
             return packet;
         }(), true},
        {"SYN with PSH", PacketBuilder::ipv4(device, server).tcp(50000, 443, tcp::syn | tcp::psh, 1).build(), true},
        {"SYN with ACK", PacketBuilder::ipv4(device, server).tcp(50000, 443, tcp::syn | tcp::ack, 1).build(), false},
        {"SYN with FIN", PacketBuilder::ipv4(device, server).tcp(50000, 443, tcp::syn | tcp::fin, 1).build(), false},
        {"plain ACK", PacketBuilder::ipv4(device, server).tcp(50000, 443, tcp::ack, 1).build(), false},
        {"first fragment", v4(server).fragment(true, 0).build(), false},
        {"later fragment", v4(server).fragment(false, 3).build(), false},
        {"UDP", PacketBuilder::ipv4(device, server).udp(50000, 443).payload(Bytes(20)).build(), false},
        {"ICMP", PacketBuilder::ipv4(device, server).protocol(1).payload(Bytes(30)).build(), false},
        {"39 bytes", test::truncated(v4(server).build(), 39), false},
        {"IP length past the packet", v4(server).lengthField(41).build(), false},
        {"IP length without room for TCP", v4(server).payload(Bytes(20)).lengthField(39).build(), false},
        {"IPv4 header of 4 words", v4(server).headerWords(4).build(), false},
        {"TCP data offset of 4 words", v4(server).tcpDataOffset(4).build(), false},
        {"TCP header past the IP length", v4(server).tcpDataOffset(6).build(), false},
        {"version 5", v4(server).version(5).build(), false},
        {"IPv6 extension header", v6("2001:b28:f23d::a").hopByHopHeader().build(), false},
        {"IPv6 length past the packet", v6("2001:b28:f23d::a").lengthField(21).build(), false},
        {"IPv6 length without room for TCP", v6("2001:b28:f23d::a").payload(Bytes(8)).lengthField(19).build(),
         false},
    };
    // A fresh object for each row; otherwise a second SYN on the same ports would count as a
    // retry.
    for (const auto& c : cases) {
        ServiceConnectionHealth health;
        health.observe(c.packet, false, 100);
        EXPECT_EQ(health.pending.size(), c.tracked ? 1u : 0u) << c.name;
        EXPECT_EQ(health.counts, (c.tracked ? Counts{{"attempt", 1}} : Counts{})) << c.name;
    }
}

// A SYN uses up one sequence number, so the matching acknowledgment is the sequence plus one: 1001
// for 1000, and 0 for 0xffffffff, where the sum wraps in 32 bits. A RST settles the attempt even
// with no ACK flag and an acknowledgment of 0.
TEST(ServiceConnectionHealth, ServerAnswersSettleTheAttemptOfTheirConnection) {
    struct Case {
        const char* name;
        std::uint32_t sequence;
        Bytes reply;
        Counts outcome;  // besides the attempt
    };
    const std::vector<Case> cases = {
        {"SYN+ACK acknowledging the SYN", 1000, answer(tcp::syn | tcp::ack, 1001), {{"connected", 1}}},
        {"acknowledgment wraps past 2^32", 0xffffffffu, answer(tcp::syn | tcp::ack, 0), {{"connected", 1}}},
        {"RST", 1000, answer(tcp::rst, 0), {{"reset", 1}}},
        {"RST with ACK", 1000, answer(tcp::rst | tcp::ack, 1001), {{"reset", 1}}},
        {"SYN+ACK with a wrong acknowledgment", 1000, answer(tcp::syn | tcp::ack, 1000), {}},
        {"ACK without SYN", 1000, answer(tcp::ack, 1001), {}},
        {"another local port", 1000, answer(tcp::syn | tcp::ack, 1001, 50001), {}},
        {"another server", 1000, answer(tcp::syn | tcp::ack, 1001, 50000, "149.154.167.51"), {}},
    };
    for (const auto& c : cases) {
        ServiceConnectionHealth health;
        health.observe(syn(c.sequence), false, 100);
        health.observe(c.reply, true, 100.5);
        Counts expected = c.outcome;
        expected["attempt"] = 1;
        EXPECT_EQ(health.counts, expected) << c.name;
        // An empty outcome means that the reply did not belong to the attempt, which then has to
        // stay pending.
        EXPECT_EQ(health.pending.size(), c.outcome.empty() ? 1u : 0u) << c.name;
    }
}

// Both packets must lead to the same entry although source and destination trade places. The SYN
// has sequence 5, so the reply acknowledges 6.
TEST(ServiceConnectionHealth, IPv6AttemptIsAnsweredOnItsOwnConnection) {
    ServiceConnectionHealth health;
    health.observe(PacketBuilder::ipv6("fd00::2", "2001:b28:f23f::1").tcp(40000, 443, tcp::syn, 5).build(), false, 1);
    health.observe(PacketBuilder::ipv6("2001:b28:f23f::1", "fd00::2").tcp(443, 40000, tcp::syn | tcp::ack, 9, 6).build(),
                   true, 2);
    EXPECT_EQ(health.counts, (Counts{{"attempt", 1}, {"connected", 1}}));
    EXPECT_TRUE(health.pending.empty());
}

TEST(ServiceConnectionHealth, RepeatedSynIsARetryAndAnUnansweredOneTimesOut) {
    ServiceConnectionHealth health;
    // The same port and sequence at 100, 101 and 102: the first is the attempt, the other two are
    // retries.
    for (int i = 0; i < 3; ++i) health.observe(syn(42), false, 100 + i);
    EXPECT_EQ(health.counts, (Counts{{"attempt", 1}, {"syn_retry", 2}}));
    // The retries keep the first SYN's time: 15 s after it the attempt times out.
    EXPECT_EQ(health.takeReport(true, 114.9), (Counts{{"attempt", 1}, {"syn_retry", 2}}));
    EXPECT_EQ(health.pending.size(), 1u);
    // Exactly 15 s is already a timeout; at 114.9 the attempt was still waiting. The earlier
    // report took its counts with it, so only the timeout is left.
    EXPECT_EQ(health.takeReport(true, 115), (Counts{{"timeout", 1}}));
    EXPECT_TRUE(health.pending.empty());
}

TEST(ServiceConnectionHealth, NewSequenceOnAPendingConnectionStartsANewAttempt) {
    ServiceConnectionHealth health;
    health.observe(syn(1), false, 100);
    health.observe(syn(2), false, 110);
    ASSERT_EQ(health.pending.size(), 1u);
    // The new SYN takes over the entry with its own time and sequence. The attempt it replaces
    // gets no outcome; both merely count as attempts.
    EXPECT_EQ(health.pending.begin()->second, (ServiceConnectionHealth::Pending{110, 2}));
    EXPECT_EQ(health.counts, (Counts{{"attempt", 2}}));
    // 2 is the first SYN's sequence plus one. The entry now holds sequence 2 and waits for 3.
    health.observe(answer(tcp::syn | tcp::ack, 2), true, 111);  // answers the first SYN only
    EXPECT_EQ(health.pending.size(), 1u);
}

TEST(ServiceConnectionHealth, AtMost256AttemptsArePending) {
    ServiceConnectionHealth health;
    // Each port is a connection of its own, so this asks for 257 entries.
    for (std::uint16_t port = 1; port <= 257; ++port) health.observe(syn(7, port), false, 100);
    EXPECT_EQ(health.pending.size(), 256u);
    // The SYN that found the table full is counted under tracking_limit and not as an attempt.
    EXPECT_EQ(health.counts, (Counts{{"attempt", 256}, {"tracking_limit", 1}}));
    // The 257th was not tracked: its answer changes nothing.
    health.observe(answer(tcp::syn | tcp::ack, 8, 257), true, 101);
    EXPECT_FALSE(health.counts.contains("connected"));
    // A tracked connection may still retry or start over while the table is full.
    health.observe(syn(7, 1), false, 102);
    // Port 2 is tracked already, so its new sequence reuses the entry and needs no free place. It
    // raises the attempts from 256 to 257, while port 1 with its old sequence adds the retry.
    health.observe(syn(9, 2), false, 102);
    EXPECT_EQ(health.counts, (Counts{{"attempt", 257}, {"syn_retry", 1}, {"tracking_limit", 1}}));
}

TEST(ServiceConnectionHealth, ReportsArePacedAMinuteApartUnlessForced) {
    ServiceConnectionHealth health;
    health.observe(syn(1), false, 100);
    EXPECT_EQ(health.takeReport(false, 100), (Counts{{"attempt", 1}}));  // the first is due at once
    // 100 + 60.
    EXPECT_EQ(health.nextReport, 160);
    health.observe(syn(5, 2), false, 101);
    // An early call returns nothing but loses nothing: the attempt made at 101 turns up in the
    // report at 160.
    EXPECT_EQ(health.takeReport(false, 159.9), Counts{});
    // The attempts of 100 and 101 are 60 and 59 s old by now, so both time out. Only the second
    // one is a new attempt, as the first was reported at 100.
    EXPECT_EQ(health.takeReport(false, 160), (Counts{{"attempt", 1}, {"timeout", 2}}));
    EXPECT_EQ(health.takeReport(false, 170), Counts{});
    health.observe(syn(9, 3), false, 171);
    EXPECT_EQ(health.takeReport(true, 171), (Counts{{"attempt", 1}}));
    // A forced report moves the pace as well: 171 + 60 replaces the 220 set by the report at 160.
    EXPECT_EQ(health.nextReport, 231);
}

TEST(ServiceConnectionHealth, CountsStopAtTheCap) {
    ServiceConnectionHealth health;
    // 99,999 + 5 would be 100,004 and is held at 100,000.
    health.count("attempt", 99'999);
    health.count("attempt", 5);
    // The cap has to work without overflowing: a plain sum of the largest 64-bit value and 1 would
    // be undefined behaviour.
    health.count("reset", std::numeric_limits<std::int64_t>::max());
    health.count("reset", 1);
    // Adding zero must not create an entry, since an outcome that never happened should not appear
    // in a report.
    health.count("timeout", 0);
    EXPECT_EQ(health.counts, (Counts{{"attempt", 100'000}, {"reset", 100'000}}));
}

// Several outcomes share a kind, so the kind alone does not tell them apart. A name that is not
// known falls back to "connect".
TEST(ServiceConnectionHealth, OutcomesMapToEventKinds) {
    const std::vector<std::pair<const char*, const char*>> table = {
        {"attempt", "connect"},     {"syn_retry", "reconnect"}, {"tracking_limit", "timeout"},
        {"connected", "ready"},     {"reset", "reconnect"},     {"timeout", "timeout"},
        {"interrupted", "stop"},    {"something_else", "connect"},
    };
    for (const auto& [outcome, kind] : table) EXPECT_EQ(ServiceConnectionHealth::eventKind(outcome), kind) << outcome;
}

TEST(ServiceConnectionHealth, RemovePendingReturnsTheEntryOnce) {
    ServiceConnectionHealth health;
    health.observe(syn(3), false, 100);
    // A copy, because removing the entry destroys the key inside the map.
    const auto key = health.pending.begin()->first;
    EXPECT_EQ(health.removePending(key), (ServiceConnectionHealth::Pending{100, 3}));
    EXPECT_EQ(health.removePending(key), std::nullopt);
}

}  // namespace
}  // namespace qm
