// Feeds the service connection tracker a sequence of packets in both
// directions with time moving between them, and checks its bounds. A record
// may ask for its remote address to be put inside a tracked network, so that
// the tracking itself is reached and not only the header checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tunnel/provider/service_connection_health.hpp"

using qm::ServiceConnectionHealth;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkBounds(const ServiceConnectionHealth& health) {
    check(health.pending.size() <= ServiceConnectionHealth::maximumPending);
    for (const auto& [outcome, n] : health.counts) check(n > 0 && n <= ServiceConnectionHealth::maximumCount);
}

// Puts a tracked remote address into the packet where its IP version keeps it.
void placeTrackedAddress(std::vector<std::uint8_t>& packet, bool inbound, std::uint8_t choice) {
    if (packet.empty()) return;
    const auto& prefix = ServiceConnectionHealth::trackedPrefixes[choice % ServiceConnectionHealth::trackedPrefixes.size()];
    const int version = packet[0] >> 4;
    std::size_t at = 0;
    if (version == 4 && prefix.addressBytes == 4) {
        at = inbound ? 12 : 16;
    } else if (version == 6 && prefix.addressBytes == 16) {
        at = inbound ? 8 : 24;
    } else {
        return;
    }
    if (packet.size() < at + prefix.addressBytes) return;
    std::memcpy(packet.data() + at, prefix.address.data(), prefix.bits / 8);
}

}  // namespace

// Input: records of [u8 control][u16 length][packet bytes]. Control bits:
// 0x01 inbound, 0x02 put a tracked address in, 0x04 take a report, 0x08 force
// it, 0x10 rewind the packet to one seen before (a reply to it), the high
// three bits the time step in seconds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ServiceConnectionHealth health;
    double now = 1000;
    std::size_t offset = 0;
    std::vector<std::uint8_t> previous;
    while (offset + 3 <= size) {
        const std::uint8_t control = data[offset];
        const std::size_t length = (std::size_t{data[offset + 1]} << 8 | data[offset + 2]) % 1600;
        offset += 3;
        const std::size_t take = std::min(length, size - offset);
        std::vector<std::uint8_t> packet(data + offset, data + offset + take);
        offset += take;
        const bool inbound = control & 0x01;
        if ((control & 0x10) && !previous.empty() && !packet.empty()) {
            // Keep the earlier packet's addresses and ports, swapped into a reply.
            std::vector<std::uint8_t> reply = previous;
            const std::size_t n = std::min(reply.size(), packet.size());
            const std::size_t tcpAt = reply[0] >> 4 == 6 ? 40 : std::size_t{reply[0] & 0x0fu} * 4;
            for (std::size_t i = tcpAt + 4; i < n; ++i) reply[i] = packet[i];  // new sequence, flags, ...
            packet = std::move(reply);
        }
        if (control & 0x02) placeTrackedAddress(packet, inbound, control >> 2);
        now += control >> 5;
        health.observe(std::span<const std::uint8_t>(packet), inbound, now);
        checkBounds(health);
        if (control & 0x04) {
            const auto report = health.takeReport(control & 0x08, now);
            for (const auto& [outcome, n] : report) check(n > 0 && n <= ServiceConnectionHealth::maximumCount);
            for (const auto& [key, entry] : health.pending) check(now - entry.at < ServiceConnectionHealth::attemptTimeout);
            check(health.counts.empty() || report.empty());
        }
        previous = std::move(packet);
    }
    return 0;
}
