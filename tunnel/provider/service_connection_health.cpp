#include "tunnel/provider/service_connection_health.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace qm {
namespace {

using Prefix = ServiceConnectionHealth::Prefix;

constexpr Prefix v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t bits) {
    Prefix prefix;
    prefix.address = {a, b, c, d};
    prefix.addressBytes = 4;
    prefix.bits = bits;
    return prefix;
}

// An IPv6 prefix from its leading 16-bit groups.
constexpr Prefix v6(std::uint16_t g0, std::uint16_t g1, std::uint16_t g2, std::uint8_t bits) {
    Prefix prefix;
    const std::uint16_t groups[] = {g0, g1, g2};
    for (int i = 0; i < 3; ++i) {
        prefix.address[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        prefix.address[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
    }
    prefix.addressBytes = 16;
    prefix.bits = bits;
    return prefix;
}

inline std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

inline std::uint32_t read32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool matches(const Prefix& prefix, const std::uint8_t* address) {
    const std::size_t whole = prefix.bits / 8;
    if (std::memcmp(prefix.address.data(), address, whole) != 0) return false;
    const unsigned rest = prefix.bits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (address[whole] & mask) == (prefix.address[whole] & mask);
}

constexpr std::uint8_t protocolTCP = 6;
constexpr std::uint8_t flagSYN = 0x02;
constexpr std::uint8_t flagRST = 0x04;
constexpr std::uint8_t flagACK = 0x10;
constexpr std::uint8_t flagsOfOpening = 0x17;  // FIN, SYN, RST, ACK

}  // namespace

const std::array<Prefix, 14> ServiceConnectionHealth::trackedPrefixes = {
    v4(91, 105, 192, 0, 23),      v4(91, 108, 4, 0, 22),        v4(91, 108, 8, 0, 22),
    v4(91, 108, 12, 0, 22),       v4(91, 108, 16, 0, 22),       v4(91, 108, 20, 0, 22),
    v4(91, 108, 56, 0, 22),       v4(149, 154, 160, 0, 20),     v4(185, 76, 151, 0, 24),
    v6(0x2001, 0x0b28, 0xf23c, 48), v6(0x2001, 0x0b28, 0xf23d, 48), v6(0x2001, 0x0b28, 0xf23f, 48),
    v6(0x2001, 0x067c, 0x04e8, 48), v6(0x2a0a, 0xf280, 0, 32),
};

std::size_t ServiceConnectionHealth::KeyHash::operator()(const Key& key) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

bool ServiceConnectionHealth::isTracked(std::span<const std::uint8_t> address) noexcept {
    for (const auto& prefix : trackedPrefixes) {
        if (prefix.addressBytes == address.size() && matches(prefix, address.data())) return true;
    }
    return false;
}

void ServiceConnectionHealth::observe(std::span<const std::uint8_t> packet, bool inbound, double now) {
    const std::size_t size = packet.size();
    if (size < 40) return;
    const std::uint8_t* p = packet.data();

    std::size_t tcpAt = 0;
    std::size_t end = 0;  // where the IP packet ends by its own length field
    const std::uint8_t* source = nullptr;
    const std::uint8_t* destination = nullptr;
    std::uint8_t addressBytes = 0;
    switch (p[0] >> 4) {
        case 4: {
            const std::size_t words = p[0] & 0x0f;
            if (words < 5 || p[9] != protocolTCP) return;
            if ((read16(p + 6) & 0x3fff) != 0) return;  // a fragment: more-fragments or an offset
            end = read16(p + 2);
            if (end > size) return;
            tcpAt = words * 4;
            source = p + 12;
            destination = p + 16;
            addressBytes = 4;
            break;
        }
        case 6:
            if (p[6] != protocolTCP) return;  // extension headers are not followed
            end = std::size_t{read16(p + 4)} + 40;
            if (end > size) return;
            tcpAt = 40;
            source = p + 8;
            destination = p + 24;
            addressBytes = 16;
            break;
        default:
            return;
    }
    if (end < tcpAt + 20) return;
    const std::size_t dataOffset = p[tcpAt + 12] >> 4;
    if (dataOffset < 5 || tcpAt + dataOffset * 4 > end) return;

    const std::uint8_t* remote = inbound ? source : destination;
    if (!isTracked({remote, addressBytes})) return;

    // Remote and local ports: the TCP source port belongs to the packet's source.
    const std::uint8_t* tcp = p + tcpAt;
    const std::uint8_t* localAddress = inbound ? destination : source;
    const std::uint8_t* localPort = inbound ? tcp + 2 : tcp;
    const std::uint8_t* remotePort = inbound ? tcp : tcp + 2;
    Key key;
    key.bytes[0] = addressBytes;
    std::memcpy(key.bytes.data() + 1, localAddress, addressBytes);
    std::memcpy(key.bytes.data() + 17, localPort, 2);
    std::memcpy(key.bytes.data() + 19, remote, addressBytes);
    std::memcpy(key.bytes.data() + 35, remotePort, 2);
    const std::uint8_t flags = tcp[13];

    if (inbound) {
        const auto entry = pending.find(key);
        if (entry == pending.end()) return;
        const char* outcome = nullptr;
        if (flags & flagRST) {
            outcome = "reset";
        } else if ((flags & flagSYN) && (flags & flagACK) &&
                   read32(tcp + 8) == static_cast<std::uint32_t>(entry->second.sequence + 1u)) {
            outcome = "connected";
        }
        if (!outcome) return;
        pending.erase(entry);
        count(outcome, 1);
        return;
    }

    if ((flags & flagsOfOpening) != flagSYN) return;
    const std::uint32_t sequence = read32(tcp + 4);
    const auto entry = pending.find(key);
    if (entry != pending.end() && entry->second.sequence == sequence) {
        count("syn_retry", 1);
        return;
    }
    if (entry == pending.end() && pending.size() >= maximumPending) {
        count("tracking_limit", 1);
        return;
    }
    pending[key] = Pending{now, sequence};
    count("attempt", 1);
}

ServiceConnectionHealth::Counts ServiceConnectionHealth::takeReport(bool force, double now) {
    for (auto entry = pending.begin(); entry != pending.end();) {
        if (now - entry->second.at >= attemptTimeout) {
            entry = pending.erase(entry);
            count("timeout", 1);
        } else {
            ++entry;
        }
    }
    if (!force && nextReport && now < *nextReport) return {};
    nextReport = now + reportInterval;
    return std::exchange(counts, {});
}

void ServiceConnectionHealth::count(std::string_view outcome, std::int64_t n) {
    if (n <= 0) return;  // nothing happened: no entry, so no event with a count of 0
    auto entry = counts.find(outcome);
    if (entry == counts.end()) entry = counts.emplace(std::string(outcome), 0).first;
    // Compared before adding, so that no sum can overflow.
    entry->second = n >= maximumCount - entry->second ? maximumCount : entry->second + n;
}

std::optional<ServiceConnectionHealth::Pending> ServiceConnectionHealth::removePending(const Key& key) {
    const auto entry = pending.find(key);
    if (entry == pending.end()) return std::nullopt;
    const Pending removed = entry->second;
    pending.erase(entry);
    return removed;
}

std::string_view ServiceConnectionHealth::eventKind(std::string_view outcome) noexcept {
    if (outcome == "attempt") return "connect";
    if (outcome == "syn_retry" || outcome == "reset") return "reconnect";
    if (outcome == "tracking_limit" || outcome == "timeout") return "timeout";
    if (outcome == "connected") return "ready";
    if (outcome == "interrupted") return "stop";
    return "connect";
}

}  // namespace qm
