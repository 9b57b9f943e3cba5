// Reads packets as DNS answers from the node and checks that what the
// observer takes from them is a name it may record: lower-case letters,
// digits and hyphens in 2 to 30 labels, at most 253 characters. The first
// byte may ask for a valid IPv4 or IPv6 and UDP header of a failing answer in
// front of the rest, so that the name reader is reached on most inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "tunnel/provider/diagnostics_recorder.hpp"
#include "tunnel/provider/dns_failure_observer.hpp"

using qm::DnsFailureObserver;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkName(const std::string& name) {
    check(name.size() <= DnsFailureObserver::maximumNameLength);
    std::size_t labels = 1;
    std::size_t labelLength = 0;
    for (const char c : name) {
        if (c == '.') {
            check(labelLength > 0 && labelLength < 64);
            ++labels;
            labelLength = 0;
            continue;
        }
        check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
        ++labelLength;
    }
    check(labelLength > 0 && labelLength < 64);
    check(labels >= 2 && labels <= DnsFailureObserver::maximumLabels);
}

class CheckingRecorder final : public qm::DiagnosticsRecorder {
public:
    bool consentEnabled() const override { return true; }
    void record(const qm::DiagnosticsRecord& record) override {
        check(record.kind == "dns_failure" || record.kind == "domain_candidate");
        check(record.covered == (record.kind == "dns_failure"));
        check(record.code.starts_with("rcode_") && record.code != "rcode_0");
        check(record.domain.has_value());
        checkName(*record.domain);
    }
    void sampleResources(const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&, const Metrics&, bool) override {
        check(false);
    }
};

std::vector<std::uint8_t> withHeaders(bool v6, std::uint8_t rcode, std::span<const std::uint8_t> rest) {
    std::vector<std::uint8_t> packet;
    if (v6) {
        packet = {0x60, 0, 0, 0, 0, 0, 17, 64};
        packet.resize(40, 0xfd);
    } else {
        packet = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 10, 8, 0, 1, 10, 8, 0, 2};
    }
    const std::uint8_t udp[] = {0, 53, 0x9c, 0x40, 0, 0, 0, 0};
    const std::uint8_t dns[] = {0x12, 0x34, 0x81, static_cast<std::uint8_t>(0x80 | (rcode | 1)), 0, 1, 0, 0, 0, 0, 0, 0};
    packet.insert(packet.end(), std::begin(udp), std::end(udp));
    packet.insert(packet.end(), std::begin(dns), std::end(dns));
    packet.insert(packet.end(), rest.begin(), rest.end());
    return packet;
}

}  // namespace

// Input: [u8 mode][bytes]. Mode 0x80: the bytes follow generated headers
// (0x40: IPv6; the low four bits the RCODE); otherwise the bytes are the packet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::vector<std::uint8_t> packet;
    if (mode & 0x80) {
        packet = withHeaders(mode & 0x40, mode & 0x0f, rest);
    } else {
        packet.assign(rest.begin(), rest.end());
    }
    const std::span<const std::uint8_t> bytes(packet);
    if (const auto answer = DnsFailureObserver::failingAnswer(bytes)) {
        check(answer->rcode != 0 && answer->nameAt < bytes.size());
        if (const auto name = DnsFailureObserver::questionName(bytes, answer->nameAt)) checkName(*name);
    }
    static const std::vector<std::string> rules = {"example.org", "tg.dev", "a"};
    DnsFailureObserver observer(std::make_shared<CheckingRecorder>());
    observer.recordDNSFailure(bytes, rules, "wifi");
    return 0;
}
