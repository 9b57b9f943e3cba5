#pragma once

// DNS answers with an error that come back through the tunnel, recorded as
// diagnostics events: which name failed, with which response code, and
// whether the node routes that name through the tunnel by a domain rule.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class DiagnosticsRecorder;

// Reads the node's packets on their way to the device; the packets are never
// changed or delayed, and of their content only the question name and the
// response code are kept. Anything malformed is left alone without a word,
// and nothing is ever read past a packet's end. Runs on the provider's state
// queue.
//
// The provider calls it only while its service consent gate is open
// (ServiceHealthMonitor::serviceConsent(), refreshed by every settings message
// that brings a consent and every second): with the consent off a packet then
// costs one test. The consent is loaded again here before a name is read.
class DnsFailureObserver {
public:
    // Where the question name starts in a failing answer, and its RCODE.
    struct FailingAnswer {
        std::size_t nameAt = 0;
        std::uint8_t rcode = 0;
        bool operator==(const FailingAnswer&) const = default;
    };

    static constexpr std::size_t maximumLabels = 30;
    static constexpr std::size_t maximumNameLength = 253;

    explicit DnsFailureObserver(std::shared_ptr<DiagnosticsRecorder> recorder);

    // One packet from the node (IPv4 or IPv6): when it is a DNS answer from
    // port 53 with a non-zero RCODE and the consent is on, records
    // "dns_failure" (the name is covered by `ruleDomains`) or
    // "domain_candidate" for its question name, under `networkClass`.
    void recordDNSFailure(std::span<const std::uint8_t> packet, const std::vector<std::string>& ruleDomains,
                          const std::string& networkClass) const;

    // The cheap tests, in the order they cost: size, IP version and protocol,
    // UDP source port 53, QR set, RCODE not 0.
    static std::optional<FailingAnswer> failingAnswer(std::span<const std::uint8_t> packet) noexcept;
    // The question name from `at` on, lower-cased, or none when the name is
    // not one we record: a compression pointer or a length of 64 or more, a
    // label past the end, characters outside letters, digits and "-", a 31st
    // label, more than 253 characters, or fewer than two labels. A name cut
    // off by the end of the packet is used as far as it goes.
    static std::optional<std::string> questionName(std::span<const std::uint8_t> packet, std::size_t at);
    // True when `name` is a rule domain or lies under one (at a dot).
    static bool isCovered(const std::vector<std::string>& ruleDomains, std::string_view name) noexcept;

private:
    std::shared_ptr<DiagnosticsRecorder> recorder_;
};

}  // namespace qm
