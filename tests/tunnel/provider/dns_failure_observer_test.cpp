#include <gtest/gtest.h>

#include "tests/support/packet_builder.hpp"
#include "tests/tunnel/provider/recording_diagnostics.hpp"
#include "tunnel/provider/dns_failure_observer.hpp"

namespace qm {
namespace {

using test::DnsMessage;
using test::PacketBuilder;

// The order has no meaning for the result: the table below has names that match either rule.
const std::vector<std::string> rules = {"example.org", "tg.dev"};

// The source port marks a packet as a DNS answer, so a test can pass another one to have it turned
// away.
Bytes answerV4(const DnsMessage& message, std::uint16_t sourcePort = 53) {
    return PacketBuilder::ipv4("10.8.0.1", "10.8.0.2").udp(sourcePort, 40000).payload(message.build()).build();
}

Bytes answerV6(const DnsMessage& message) {
    return PacketBuilder::ipv6("fd00::1", "fd00::2").udp(53, 40000).payload(message.build()).build();
}

// Takes the name as raw bytes, for names that a text could not express: pointers, wrong lengths
// and non-ASCII bytes.
Bytes rawAnswerV4(const Bytes& nameBytes, std::uint8_t rcode = 3) {
    return PacketBuilder::ipv4("10.8.0.1", "10.8.0.2").udp(53, 40000)
        .payload(test::dnsAnswerWithRawName(rcode, nameBytes))
        .build();
}

// The event expected for one packet, or none.
struct Case {
    const char* name;
    Bytes packet;
    // No value means that the packet must leave no event at all.
    std::optional<DiagnosticsRecord> expected;
};

// Coverage decides the kind: a name under a rule is a dns_failure, one outside the rules a
// domain_candidate.
DiagnosticsRecord event(bool covered, std::string domain, std::string code = "rcode_3") {
    DiagnosticsRecord record;
    record.kind = covered ? "dns_failure" : "domain_candidate";
    record.network = "wifi";
    record.code = std::move(code);
    record.domain = std::move(domain);
    record.covered = covered;
    return record;
}

// The first group of rows yields events, the second none. The limits are tested from both sides:
// 30 labels pass and 31 do not, 253 characters pass and 254 do not.
TEST(DnsFailureObserver, FailingAnswersBecomeEventsByTheDomainRules) {
    const Bytes label63(63, 'a');
    std::string long63(63, 'a');
    // Sizes in the table follow from the headers: 20 bytes of IPv4, 8 of UDP and 12 of DNS put the
    // name at byte 40. Cutting at 28 + 12 + 12 keeps 12 bytes of name, 1 + 3 for "api" and 1 + 7
    // for "example", so the event has "api.example", which no rule covers. The long name counts 3
    // * 63 characters, 3 dots and 61 more, 253 in all.
    const std::vector<Case> cases = {
        {"a rule domain itself", answerV4({"example.org", 3}), event(true, "example.org")},
        {"one label under a rule", answerV4({"api.example.org", 3}), event(true, "api.example.org")},
        {"the second rule", answerV4({"x.y.tg.dev", 2}), event(true, "x.y.tg.dev", "rcode_2")},
        {"a rule's text without the dot", answerV4({"badexample.org", 3}), event(false, "badexample.org")},
        {"outside the rules", answerV4({"cats.example.com", 5}), event(false, "cats.example.com", "rcode_5")},
        {"the largest RCODE", answerV4({"a.b", 15}), event(false, "a.b", "rcode_15")},
        {"upper case is recorded lower-cased", answerV4({"API.Example.ORG", 3}), event(true, "api.example.org")},
        {"digits and hyphens", answerV4({"x-1.9.example.org", 3}), event(true, "x-1.9.example.org")},
        {"over IPv6", answerV6({"api.example.org", 3}), event(true, "api.example.org")},
        {"IP options before UDP", PacketBuilder::ipv4("10.8.0.1", "10.8.0.2").ipOptionWords(3).udp(53, 1)
             .payload(DnsMessage{"a.example.org", 3}.build()).build(), event(true, "a.example.org")},
        {"a name cut off at a label's end", test::truncated(answerV4({"api.example.org", 3}), 28 + 12 + 12),
         event(false, "api.example")},
        {"a first fragment", PacketBuilder::ipv4("10.8.0.1", "10.8.0.2").fragment(true, 0).udp(53, 1)
             .payload(DnsMessage{"a.example.org", 3}.build()).build(), event(true, "a.example.org")},
        {"30 labels", answerV4({"a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a", 3}),
         event(false, "a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a")},
        {"253 characters", answerV4({long63 + "." + long63 + "." + long63 + "." + std::string(61, 'b'), 3}),
         event(false, long63 + "." + long63 + "." + long63 + "." + std::string(61, 'b'))},

        {"RCODE 0", answerV4({"api.example.org", 0}), std::nullopt},
        {"a query", answerV4({"api.example.org", 3, false}), std::nullopt},
        {"another source port", answerV4({"api.example.org", 3}, 5353), std::nullopt},
        {"a single label", answerV4({"localhost", 3}), std::nullopt},
        {"the root name", answerV4({"", 3}), std::nullopt},
        {"an underscore", answerV4({"_sip.example.org", 3}), std::nullopt},
        {"a space", answerV4({"a b.example.org", 3}), std::nullopt},
        {"31 labels", answerV4({"a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a", 3}), std::nullopt},
        {"254 characters", answerV4({long63 + "." + long63 + "." + long63 + "." + std::string(62, 'b'), 3}),
         std::nullopt},
        {"a compression pointer", rawAnswerV4({3, 'a', 'p', 'i', 0xc0, 0x0c}), std::nullopt},
        {"a label length of 64", rawAnswerV4([&] {
             // A length of 64 is one more than a label may have. The 63 letters and the extra 'a'
             // supply all 64 bytes and the zero ends the name, so the length is the only reason to
             // refuse it.
             Bytes name{3, 'a', 'p', 'i', 64};
             name.insert(name.end(), label63.begin(), label63.end());
             name.insert(name.end(), {'a', 0});
             return name;
         }()), std::nullopt},
        {"a label past the packet's end", rawAnswerV4({3, 'a', 'p', 'i', 9, 'e', 'x'}), std::nullopt},
        {"a non-ASCII byte", rawAnswerV4({3, 'a', 0xd0, 'i', 3, 'o', 'r', 'g', 0}), std::nullopt},
        {"an IPv6 extension header", PacketBuilder::ipv6("fd00::1", "fd00::2").hopByHopHeader().udp(53, 1)
             .payload(DnsMessage{"api.example.org", 3}.build()).build(), std::nullopt},
        {"TCP from port 53", PacketBuilder::ipv4("10.8.0.1", "10.8.0.2").tcp(53, 1, 0x18)
             .payload(DnsMessage{"api.example.org", 3}.build()).build(), std::nullopt},
        {"a later fragment", PacketBuilder::ipv4("10.8.0.1", "10.8.0.2").fragment(false, 4).udp(53, 1)
             .payload(DnsMessage{"api.example.org", 3}.build()).build(), std::nullopt},
        {"no byte of a name", test::truncated(answerV4({"api.example.org", 3}), 40), std::nullopt},
        {"under 40 bytes", test::truncated(answerV4({"api.example.org", 3}), 39), std::nullopt},
        {"IPv4 header of 4 words", PacketBuilder::ipv4("10.8.0.1", "10.8.0.2").headerWords(4).udp(53, 1)
             .payload(DnsMessage{"api.example.org", 3}.build()).build(), std::nullopt},
        {"version 5", PacketBuilder::ipv4("10.8.0.1", "10.8.0.2").version(5).udp(53, 1)
             .payload(DnsMessage{"api.example.org", 3}.build()).build(), std::nullopt},
    };
    for (const auto& c : cases) {
        // A new recorder for each row keeps one row's events out of the next.
        const auto recorder = std::make_shared<test::RecordingDiagnostics>();
        DnsFailureObserver observer(recorder);
        observer.recordDNSFailure(c.packet, rules, "wifi");
        const auto records = recorder->takeRecords();
        if (c.expected) {
            // This must stop the test on a wrong count, as the next line reads the first record.
            ASSERT_EQ(records.size(), 1u) << c.name;
            EXPECT_EQ(records[0], *c.expected) << c.name;
        } else {
            // The message is built only when the check fails, and then the list has a first record
            // to print.
            EXPECT_TRUE(records.empty()) << c.name << ": " << records[0].domain.value_or("");
        }
    }
}

// A rule covers the domain equal to it and those that end in a dot and the rule: "org" covers
// "example.org", but not the other way round. Rules are not tidied up first, so one in upper case,
// with a leading dot or empty matches nothing here.
TEST(DnsFailureObserver, RulesAreTriedAsGivenWithoutCaseFolding) {
    EXPECT_TRUE(DnsFailureObserver::isCovered({"org"}, "example.org"));
    EXPECT_FALSE(DnsFailureObserver::isCovered({"Example.org"}, "example.org"));
    EXPECT_FALSE(DnsFailureObserver::isCovered({"example.org"}, "org"));
    EXPECT_FALSE(DnsFailureObserver::isCovered({".org"}, "example.org"));
    EXPECT_FALSE(DnsFailureObserver::isCovered({}, "example.org"));
    EXPECT_FALSE(DnsFailureObserver::isCovered({""}, "example.org"));
}

// Consent is looked up last among the packet checks, so ordinary traffic does not cost a lookup.
TEST(DnsFailureObserver, ConsentIsAskedOnlyForFailingAnswersAndGatesTheEvent) {
    const auto recorder = std::make_shared<test::RecordingDiagnostics>();
    recorder->consent = false;
    DnsFailureObserver observer(recorder);
    observer.recordDNSFailure(answerV4({"api.example.org", 0}), rules, "wifi");
    observer.recordDNSFailure(PacketBuilder::ipv4("10.8.0.1", "10.8.0.2").tcp(1, 2, 0x10).build(), rules, "wifi");
    // Neither the answer with RCODE 0 nor the TCP packet got as far as the question.
    EXPECT_EQ(recorder->consentLoads, 0);
    observer.recordDNSFailure(answerV4({"api.example.org", 3}), rules, "wifi");
    // The failing answer asks once, and the refusal stops the event.
    EXPECT_EQ(recorder->consentLoads, 1);
    EXPECT_TRUE(recorder->takeRecords().empty());
}

// Every prefix of a failing answer is read within its bounds (the sanitizers
// of the fuzz build check the same on random input).
TEST(DnsFailureObserver, EveryTruncationIsSafe) {
    const auto packet = answerV6({"api.example.org", 3});
    // Both ends are included: size 0 is an empty packet and the last one is the whole answer.
    for (std::size_t size = 0; size <= packet.size(); ++size) {
        // A copy of its own, not a view into the packet, lets a sanitizer notice a read past the
        // cut.
        const Bytes cut(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(size));
        const auto answer = DnsFailureObserver::failingAnswer(cut);
        // The name's position exists only for a recognised answer. The result is dropped because
        // the reading itself is what is tested.
        if (answer) (void)DnsFailureObserver::questionName(cut, answer->nameAt);
    }
    SUCCEED();
}

}  // namespace
}  // namespace qm
