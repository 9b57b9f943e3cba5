/*
 * Follows TCP connection attempts to a fixed set of networks by reading packet headers, and counts
 * how they end. A packet passes through countableSegment, which drops all but openings from the
 * device and answers from the server, and then apply, which matches it with the pending attempts
 * by its two endpoints. takeReport expires old attempts and hands the counts over. The pending
 * table and the counts are shared without a lock, so calls must come one at a time, and their
 * times must come from the same clock.
 */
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
    // Each group is stored high byte first, as in a packet: 0x2001 becomes 0x20, 0x01.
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
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 doesn't
    // fit a signed int.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

constexpr std::uint8_t protocolTCP = 6;
constexpr std::uint8_t flagSYN = 0x02;
constexpr std::uint8_t flagRST = 0x04;
constexpr std::uint8_t flagACK = 0x10;
// The other flag bits are ignored, so an opening that also asks for congestion notification still
// counts: 0xC2 & 0x17 is 0x02, SYN alone.
constexpr std::uint8_t flagsOfOpening = 0x17;  // FIN, SYN, RST, ACK

// A device segment that may open a connection: of FIN, SYN, RST and ACK only SYN.
constexpr bool isOpening(std::uint8_t flags) { return (flags & flagsOfOpening) == flagSYN; }
// A server segment that may settle an attempt: RST, or SYN with ACK.
constexpr bool isAnswer(std::uint8_t flags) {
    return (flags & flagRST) || ((flags & flagSYN) && (flags & flagACK));
}

constexpr std::array<Prefix, 14> prefixes = {
    v4(91, 105, 192, 0, 23),      v4(91, 108, 4, 0, 22),        v4(91, 108, 8, 0, 22),
    v4(91, 108, 12, 0, 22),       v4(91, 108, 16, 0, 22),       v4(91, 108, 20, 0, 22),
    v4(91, 108, 56, 0, 22),       v4(149, 154, 160, 0, 20),     v4(185, 76, 151, 0, 24),
    v6(0x2001, 0x0b28, 0xf23c, 48), v6(0x2001, 0x0b28, 0xf23d, 48), v6(0x2001, 0x0b28, 0xf23f, 48),
    v6(0x2001, 0x067c, 0x04e8, 48), v6(0x2a0a, 0xf280, 0, 32),
};

// The same networks as masked integers, so that the test every packet goes
// through is a few compares: IPv4 addresses whole, IPv6 by their first 64
// bits (no prefix is longer).
template <class Word>
struct Masked {
    Word network = 0;
    Word mask = 0;
};

// Count must equal the number of prefixes of that family. A larger one would leave entries with a
// zero mask, and those match every address; a smaller one would write past the table. Adding a
// prefix therefore means changing the counts given below as well.
template <class Word, std::size_t Count>
constexpr std::array<Masked<Word>, Count> maskedPrefixes(std::uint8_t addressBytes) {
    std::array<Masked<Word>, Count> table{};
    std::size_t n = 0;
    for (const auto& prefix : prefixes) {
        if (prefix.addressBytes != addressBytes) continue;
        Word network = 0;
        for (std::size_t i = 0; i < sizeof(Word); ++i) network = static_cast<Word>((network << 8) | prefix.address[i]);
        // A 22-bit IPv4 prefix shifts by 32 - 22 = 10 and gives the mask 0xfffffc00. A length of 0
        // would shift by the full width of the word, which is undefined.
        const Word mask = static_cast<Word>(~Word{0} << (sizeof(Word) * 8 - prefix.bits));
        table[n++] = {static_cast<Word>(network & mask), mask};
    }
    return table;
}

constexpr auto v4Networks = maskedPrefixes<std::uint32_t, 9>(4);
constexpr auto v6Networks = maskedPrefixes<std::uint64_t, 5>(16);

inline std::uint64_t read64(const std::uint8_t* p) {
    return (std::uint64_t{read32(p)} << 32) | read32(p + 4);
}

template <class Word, std::size_t Count>
bool inside(const std::array<Masked<Word>, Count>& table, Word address) {
    for (const auto& entry : table) {
        if ((address & entry.mask) == entry.network) return true;
    }
    return false;
}

// The first bytes any tracked network of a family starts with (every prefix
// is at least 8 bits long): most addresses are refused by one lookup.
constexpr std::array<bool, 256> firstBytes(std::uint8_t addressBytes) {
    std::array<bool, 256> table{};
    for (const auto& prefix : prefixes) {
        if (prefix.addressBytes == addressBytes) table[prefix.address[0]] = true;
    }
    return table;
}

constexpr auto v4FirstBytes = firstBytes(4);
constexpr auto v6FirstBytes = firstBytes(16);

}  // namespace

const std::array<Prefix, 14> ServiceConnectionHealth::trackedPrefixes = prefixes;

std::size_t ServiceConnectionHealth::KeyHash::operator()(const Key& key) const noexcept {
    // The key is no secret and the table holds at most 256 entries: a cheap
    // multiplicative mix of its words is enough.
    std::uint64_t hash = 0x9e3779b97f4a7c15u;
    const std::uint8_t* bytes = key.bytes.data();
    for (std::size_t at = 0; at + 8 <= key.bytes.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        hash = (hash ^ word) * 0xff51afd7ed558ccdu;
    }
    std::uint64_t tail = 0;
    // The key's layout ends at byte 36, so the loop takes bytes 0 to 31 as four words and the tail
    // takes the end of the remote address and the remote port. The tail must stay within 8 bytes
    // or this copy overruns it.
    std::memcpy(&tail, bytes + 32, key.bytes.size() - 32);
    hash = (hash ^ tail) * 0xc4ceb9fe1a85ec53u;
    // Multiplication carries differences upwards, so the high bits are folded back into the low
    // ones, which a table may use to pick a bucket.
    return static_cast<std::size_t>(hash ^ (hash >> 29));
}

bool ServiceConnectionHealth::isTracked(std::span<const std::uint8_t> address) noexcept {
    if (address.size() == 4) return v4FirstBytes[address[0]] && inside(v4Networks, read32(address.data()));
    if (address.size() == 16) return v6FirstBytes[address[0]] && inside(v6Networks, read64(address.data()));
    return false;
}

void ServiceConnectionHealth::observe(std::span<const std::uint8_t> packet, bool inbound, double now) {
    if (const auto segment = countableSegment(packet, inbound)) apply(*segment, inbound, now);
}

std::optional<ServiceConnectionHealth::Segment> ServiceConnectionHealth::countableSegment(
    std::span<const std::uint8_t> packet, bool inbound) noexcept {
    const std::size_t size = packet.size();
    // The shortest countable packet is an IPv4 header and a TCP header of 20 bytes each. An IPv6
    // header alone takes 40, and its TCP part is checked further down.
    if (size < 40) return std::nullopt;
    const std::uint8_t* p = packet.data();

    // 40 bytes hold either header's addresses, so the remote address is
    // tested first: it refuses nearly every packet. The header checks follow.
    std::size_t tcpAt = 0;
    std::size_t end = 0;  // where the IP packet ends by its own length field
    const std::uint8_t* source = nullptr;
    const std::uint8_t* destination = nullptr;
    std::uint8_t addressBytes = 0;
    switch (p[0] >> 4) {
        case 4: {
            if (p[9] != protocolTCP) return std::nullopt;
            source = p + 12;
            destination = p + 16;
            addressBytes = 4;
            if (!isTracked({inbound ? source : destination, addressBytes})) return std::nullopt;
            const std::size_t words = p[0] & 0x0f;
            if (words < 5) return std::nullopt;
            // The mask leaves out the don't-fragment bit, 0x4000, so whole packets that carry it
            // pass.
            if ((read16(p + 6) & 0x3fff) != 0) return std::nullopt;  // a fragment: more-fragments or an offset
            end = read16(p + 2);
            tcpAt = words * 4;
            break;
        }
        case 6:
            if (p[6] != protocolTCP) return std::nullopt;  // extension headers are not followed
            source = p + 8;
            destination = p + 24;
            addressBytes = 16;
            if (!isTracked({inbound ? source : destination, addressBytes})) return std::nullopt;
            // The IPv6 length field leaves out the fixed 40-byte header, while the IPv4 one counts
            // its header.
            end = std::size_t{read16(p + 4)} + 40;
            tcpAt = 40;
            break;
        default:
            return std::nullopt;
    }
    // Bytes after the IP packet's own end are tolerated, but a cut packet is refused. The second
    // test keeps the fixed TCP header inside the packet before its fields are read: with 24 bytes
    // of IPv4 header, end must be at least 44.
    if (end > size || end < tcpAt + 20) return std::nullopt;
    const std::size_t dataOffset = p[tcpAt + 12] >> 4;
    if (dataOffset < 5 || tcpAt + dataOffset * 4 > end) return std::nullopt;

    const std::uint8_t* tcp = p + tcpAt;
    const std::uint8_t flags = tcp[13];
    // Ordinary data segments stop here, before a key is built or the pending table is searched.
    if (inbound ? !isAnswer(flags) : !isOpening(flags)) return std::nullopt;

    // The TCP source port belongs to the packet's source.
    const std::uint8_t* remote = inbound ? source : destination;
    // The key puts the device's end first in both directions, so an answer finds its opening: a
    // SYN from port 50000 to 443 and the reply from 443 to 50000 give the same key.
    const std::uint8_t* localAddress = inbound ? destination : source;
    const std::uint8_t* localPort = inbound ? tcp + 2 : tcp;
    const std::uint8_t* remotePort = inbound ? tcp : tcp + 2;
    Segment segment;
    segment.key.bytes[0] = addressBytes;
    // An IPv4 address fills 4 bytes of a 16-byte slot. The unused bytes must be the same in every
    // key, because the hash reads them too.
    std::memcpy(segment.key.bytes.data() + 1, localAddress, addressBytes);
    std::memcpy(segment.key.bytes.data() + 17, localPort, 2);
    std::memcpy(segment.key.bytes.data() + 19, remote, addressBytes);
    std::memcpy(segment.key.bytes.data() + 35, remotePort, 2);
    segment.flags = flags;
    segment.sequence = read32(tcp + 4);
    segment.acknowledgment = read32(tcp + 8);
    return segment;
}

bool ServiceConnectionHealth::affects(const Segment& segment, bool inbound) const {
    // An opening from the device always changes a count, while an answer matters only if its
    // attempt is still pending.
    return !inbound || pending.contains(segment.key);
}

void ServiceConnectionHealth::apply(const Segment& segment, bool inbound, double now) {
    const std::uint8_t flags = segment.flags;
    if (inbound) {
        const auto entry = pending.find(segment.key);
        if (entry == pending.end()) return;
        const char* outcome = nullptr;
        if (flags & flagRST) {
            outcome = "reset";
        } else if ((flags & flagSYN) && (flags & flagACK) &&
                   segment.acknowledgment == static_cast<std::uint32_t>(entry->second.sequence + 1u)) {
            // A SYN takes one sequence number, so the matching answer acknowledges the next one.
            // The sum wraps at 32 bits: an opening with 0xffffffff is answered with 0.
            outcome = "connected";
        }
        // A SYN with ACK for some other sequence number leaves the attempt pending, to be settled
        // by a later answer or the timeout.
        if (!outcome) return;
        pending.erase(entry);
        count(outcome, 1);
        return;
    }

    if ((flags & flagsOfOpening) != flagSYN) return;
    const auto entry = pending.find(segment.key);
    // The same sequence number means the opening was sent again. Its start time isn't renewed, so
    // the timeout still runs from the first SYN.
    if (entry != pending.end() && entry->second.sequence == segment.sequence) {
        count("syn_retry", 1);
        return;
    }
    // The limit holds back only new keys; an attempt already in the table can be replaced even
    // when it is full.
    if (entry == pending.end() && pending.size() >= maximumPending) {
        count("tracking_limit", 1);
        return;
    }
    // A new sequence number on a known key starts a new attempt in place of the old one, which
    // gets no outcome of its own.
    pending[segment.key] = Pending{now, segment.sequence};
    count("attempt", 1);
}

ServiceConnectionHealth::Counts ServiceConnectionHealth::takeReport(bool force, double now) {
    // Expiry comes before the interval test, so timeouts are counted even on calls that return
    // nothing, and they are part of the report when one is due.
    for (auto entry = pending.begin(); entry != pending.end();) {
        if (now - entry->second.at >= attemptTimeout) {
            entry = pending.erase(entry);
            count("timeout", 1);
        } else {
            ++entry;
        }
    }
    // The first call reports at once, as no time is set yet. A call that comes too early returns
    // an empty map but keeps the counts for a later report.
    if (!force && nextReport && now < *nextReport) return {};
    // A forced report also restarts the interval, and so does one with nothing to tell.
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

// Takes an attempt out without counting an outcome; that is left to the caller. The entry is
// copied first because erasing it ends its life.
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
    // An outcome not listed above is reported as a connect, so a new one needs its own line here
    // to be told apart.
    return "connect";
}

}  // namespace qm
