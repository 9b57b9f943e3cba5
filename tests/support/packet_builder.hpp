#pragma once

// Crafted IP packets for the tests of the tunnel's packet observers: IPv4 and
// IPv6 headers, TCP with any flags, UDP, DNS messages and IPv4 fragments, with
// every length field filled in unless a test overrides it to build a
// malformed packet.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.hpp"

namespace qm::test {

namespace tcp {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
}  // namespace tcp

class PacketBuilder {
public:
    // Addresses in their text form ("149.154.167.50", "2001:b28:f23d::a").
    static PacketBuilder ipv4(std::string_view source, std::string_view destination);
    static PacketBuilder ipv6(std::string_view source, std::string_view destination);

    PacketBuilder& tcp(std::uint16_t sourcePort, std::uint16_t destinationPort, std::uint8_t flags,
                       std::uint32_t sequence = 0, std::uint32_t acknowledgment = 0);
    PacketBuilder& udp(std::uint16_t sourcePort, std::uint16_t destinationPort);
    // Any protocol number without a header of its own (ICMP is 1).
    PacketBuilder& protocol(std::uint8_t number);
    PacketBuilder& payload(Bytes bytes);

    // IPv4 only: the more-fragments flag and the offset in 8-byte units.
    PacketBuilder& fragment(bool moreFragments, std::uint16_t offsetUnits);
    // IPv4 only: `words` 32-bit words of options (no-op bytes) in the header.
    PacketBuilder& ipOptionWords(std::uint8_t words);
    // IPv6 only: a hop-by-hop options header between the IP header and TCP/UDP.
    PacketBuilder& hopByHopHeader();
    // TCP only: `words` 32-bit words of options (no-op bytes).
    PacketBuilder& tcpOptionWords(std::uint8_t words);

    // Overrides of computed fields, for malformed packets.
    PacketBuilder& version(std::uint8_t value);
    PacketBuilder& headerWords(std::uint8_t value);       // IPv4 header length
    PacketBuilder& lengthField(std::uint16_t value);      // IPv4 total length, IPv6 payload length
    PacketBuilder& tcpDataOffset(std::uint8_t words);

    Bytes build() const;

private:
    PacketBuilder() = default;

    bool v6_ = false;
    Bytes source_;
    Bytes destination_;
    std::uint8_t protocol_ = 0;
    Bytes transport_;  // the TCP or UDP header
    Bytes payload_;
    bool moreFragments_ = false;
    std::uint16_t fragmentOffset_ = 0;
    std::uint8_t optionWords_ = 0;
    bool hopByHop_ = false;
    std::uint8_t tcpOptionWords_ = 0;
    std::optional<std::uint8_t> version_;
    std::optional<std::uint8_t> headerWords_;
    std::optional<std::uint16_t> lengthField_;
    std::optional<std::uint8_t> tcpDataOffset_;
};

// A DNS message with one question for `name`, as labels of the dotted text
// (an empty text: the root name).
struct DnsMessage {
    std::string name;
    std::uint8_t rcode = 0;
    bool response = true;
    std::uint16_t id = 0x1234;

    Bytes build() const;
};

// The DNS header (12 bytes) of an answer with `rcode`, followed by `nameBytes`
// exactly as given: for compression pointers, bad lengths and cut-off names.
Bytes dnsAnswerWithRawName(std::uint8_t rcode, const Bytes& nameBytes);

// The same packet cut to its first `size` bytes (length fields unchanged).
Bytes truncated(Bytes packet, std::size_t size);

}  // namespace qm::test
