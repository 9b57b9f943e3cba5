/*
 * Filters packets through tests of rising cost: fixed header bytes first, then the consent, then
 * the parsing of the name. recordDNSFailure runs the chain, and the first step that fails ends it
 * without a record. The helpers are static and keep no state; the name is copied out, so nothing
 * refers to the packet after the call.
 */
#include "tunnel/provider/dns_failure_observer.hpp"

#include "tunnel/provider/diagnostics_recorder.hpp"

namespace qm {
namespace {

constexpr std::uint8_t protocolUDP = 17;
constexpr std::size_t udpHeaderBytes = 8;
constexpr std::size_t dnsHeaderBytes = 12;

bool isLabelCharacter(std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

DnsFailureObserver::DnsFailureObserver(std::shared_ptr<DiagnosticsRecorder> recorder)
    : recorder_(std::move(recorder)) {}

std::optional<DnsFailureObserver::FailingAnswer> DnsFailureObserver::failingAnswer(
    std::span<const std::uint8_t> packet) noexcept {
    const std::size_t size = packet.size();
    // 40 bytes are a whole IPv6 header, or the smallest IPv4, UDP and DNS headers together (20 + 8
    // + 12), so the fixed offsets read below are in range.
    if (size < 40) return std::nullopt;
    const std::uint8_t* p = packet.data();
    std::size_t udpAt = 0;
    switch (p[0] >> 4) {
        case 4:
            // The low nibble is the IPv4 header length in 4-byte words: 5 puts the UDP header at
            // byte 20, 6 at byte 24 after one word of options.
            if (p[9] != protocolUDP || (p[0] & 0x0f) < 5) return std::nullopt;
            // A later fragment carries no UDP header where one would be read.
            if ((((p[6] << 8) | p[7]) & 0x1fff) != 0) return std::nullopt;
            udpAt = std::size_t{p[0] & 0x0fu} * 4;
            break;
        case 6:
            if (p[6] != protocolUDP) return std::nullopt;  // extension headers are not followed
            udpAt = 40;
            break;
        default:
            return std::nullopt;
    }
    const std::size_t nameAt = udpAt + udpHeaderBytes + dnsHeaderBytes;
    // Must precede the reads below: the furthest is dns[3] at udpAt + 11, while the name starts at
    // udpAt + 20.
    if (size <= nameAt) return std::nullopt;  // not even one byte of a name
    if (p[udpAt] != 0 || p[udpAt + 1] != 53) return std::nullopt;
    const std::uint8_t* dns = p + udpAt + udpHeaderBytes;
    if (!(dns[2] & 0x80)) return std::nullopt;  // a query, not an answer
    const auto rcode = static_cast<std::uint8_t>(dns[3] & 0x0f);
    if (rcode == 0) return std::nullopt;
    return FailingAnswer{nameAt, rcode};
}

std::optional<std::string> DnsFailureObserver::questionName(std::span<const std::uint8_t> packet, std::size_t at) {
    std::string name;
    std::size_t labels = 0;
    // Each round reads a length byte and then that many characters: 7 "example" 3 "COM" 0 gives
    // "example.com" and stops at the zero.
    while (at < packet.size()) {
        const std::size_t length = packet[at];
        if (length == 0) break;
        if (length >= 64) return std::nullopt;  // a compression pointer or garbage
        // `at` is below the size here, so the subtraction cannot wrap.
        if (length > packet.size() - at - 1) return std::nullopt;
        if (++labels > maximumLabels) return std::nullopt;
        if (!name.empty()) name.push_back('.');
        for (std::size_t i = at + 1; i <= at + length; ++i) {
            const std::uint8_t c = packet[i];
            if (!isLabelCharacter(c)) return std::nullopt;
            name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        }
        if (name.size() > maximumNameLength) return std::nullopt;
        at += length + 1;
    }
    if (labels < 2) return std::nullopt;
    return name;
}

bool DnsFailureObserver::isCovered(const std::vector<std::string>& ruleDomains, std::string_view name) noexcept {
    for (const auto& rule : ruleDomains) {
        if (name == rule) return true;
        // The dot keeps "notexample.com" from matching the rule "example.com", while
        // "a.example.com" matches. The longer size guarantees that there is a character before the
        // suffix.
        if (name.size() > rule.size() && name.ends_with(rule) && name[name.size() - rule.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

void DnsFailureObserver::recordDNSFailure(std::span<const std::uint8_t> packet,
                                          const std::vector<std::string>& ruleDomains,
                                          const std::string& networkClass) const {
    const auto answer = failingAnswer(packet);
    if (!answer) return;
    // Loaded only after the header tests, so packets that are not failing answers do not pay for
    // it.
    if (!recorder_->consentEnabled()) return;
    auto name = questionName(packet, answer->nameAt);
    if (!name) return;
    // Needs the name before it is moved into the record.
    const bool covered = isCovered(ruleDomains, *name);
    DiagnosticsRecord record;
    record.kind = covered ? "dns_failure" : "domain_candidate";
    record.network = networkClass;
    record.code = "rcode_" + std::to_string(answer->rcode);
    record.domain = std::move(name);
    record.covered = covered;
    record.count = 1;
    recorder_->record(record);
}

}  // namespace qm
