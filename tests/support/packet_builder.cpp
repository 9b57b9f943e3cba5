/*
 * Builds raw IPv4, IPv6 and DNS bytes for tests, both well-formed and deliberately inconsistent.
 * The setters only store choices and return the builder for chaining; build() then puts the packet
 * together from the inside out, transport header first, IP header last, because the outer lengths
 * depend on the inner sizes. Values left unset are computed, while an override changes just the
 * field and not the bytes it describes. DNS messages are made apart from this and can serve as a
 * payload.
 */
#include "tests/support/packet_builder.hpp"

#include <arpa/inet.h>

#include <stdexcept>

namespace qm::test {
namespace {

// Gives 4 or 16 bytes in network order and throws on text that is not an address. The copy is
// needed because inet_pton wants a closing zero, which a string_view need not have.
Bytes parseAddress(int family, std::string_view text) {
    Bytes address(family == AF_INET ? 4 : 16);
    const std::string copy(text);
    if (::inet_pton(family, copy.c_str(), address.data()) != 1) {
        throw std::invalid_argument("not an address: " + copy);
    }
    return address;
}

// High byte first, as network order asks: 0x1234 becomes 0x12, 0x34.
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put32(Bytes& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}

// Overwrites in place, so `out` must already reach at least to `at` + 2 bytes.
void set16(Bytes& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}

// The IPv4 header checksum, so that the packets are also valid for a real stack.
std::uint16_t headerChecksum(const Bytes& header) {
    // The checksum field must still be zero here. Carries above 16 bits are added back in: a sum
    // of 0x2ddf0 folds to 0xddf2, and its complement 0x220d is the result.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += (header[i] << 8) | header[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

constexpr std::uint8_t protocolTCP = 6;
constexpr std::uint8_t protocolUDP = 17;

}  // namespace

PacketBuilder PacketBuilder::ipv4(std::string_view source, std::string_view destination) {
    PacketBuilder builder;
    builder.source_ = parseAddress(AF_INET, source);
    builder.destination_ = parseAddress(AF_INET, destination);
    return builder;
}

PacketBuilder PacketBuilder::ipv6(std::string_view source, std::string_view destination) {
    PacketBuilder builder;
    builder.v6_ = true;
    builder.source_ = parseAddress(AF_INET6, source);
    builder.destination_ = parseAddress(AF_INET6, destination);
    return builder;
}

// Writes the fixed 20 bytes of the header; options are added by build(). A later call replaces the
// transport header but keeps the payload.
PacketBuilder& PacketBuilder::tcp(std::uint16_t sourcePort, std::uint16_t destinationPort, std::uint8_t flags,
                                  std::uint32_t sequence, std::uint32_t acknowledgment) {
    protocol_ = protocolTCP;
    transport_.clear();
    put16(transport_, sourcePort);
    put16(transport_, destinationPort);
    put32(transport_, sequence);
    put32(transport_, acknowledgment);
    transport_.push_back(0);  // data offset, set by build()
    transport_.push_back(flags);
    put16(transport_, 65535);  // window
    put16(transport_, 0);      // checksum: the observers do not read it
    put16(transport_, 0);      // urgent pointer
    return *this;
}

PacketBuilder& PacketBuilder::udp(std::uint16_t sourcePort, std::uint16_t destinationPort) {
    protocol_ = protocolUDP;
    transport_.clear();
    put16(transport_, sourcePort);
    put16(transport_, destinationPort);
    put16(transport_, 0);  // length, set by build()
    put16(transport_, 0);  // checksum
    return *this;
}

// Leaves no transport header, so the payload follows the IP headers directly.
PacketBuilder& PacketBuilder::protocol(std::uint8_t number) {
    protocol_ = number;
    transport_.clear();
    return *this;
}

PacketBuilder& PacketBuilder::payload(Bytes bytes) {
    payload_ = std::move(bytes);
    return *this;
}

// The offset counts units of 8 bytes, so 185 means byte 1480. Only IPv4 packets use these two
// values.
PacketBuilder& PacketBuilder::fragment(bool moreFragments, std::uint16_t offsetUnits) {
    moreFragments_ = moreFragments;
    fragmentOffset_ = offsetUnits;
    return *this;
}

// Counted in words of 4 bytes, for IPv4 only. The header length field has four bits, so 10 is the
// most it can describe beside the 5 fixed words.
PacketBuilder& PacketBuilder::ipOptionWords(std::uint8_t words) {
    optionWords_ = words;
    return *this;
}

PacketBuilder& PacketBuilder::hopByHopHeader() {
    hopByHop_ = true;
    return *this;
}

PacketBuilder& PacketBuilder::tcpOptionWords(std::uint8_t words) {
    tcpOptionWords_ = words;
    return *this;
}

PacketBuilder& PacketBuilder::version(std::uint8_t value) {
    version_ = value;
    return *this;
}

// Changes the field alone: 15 on a plain IPv4 header makes its first byte 0x4f, while the header
// stays 20 bytes long.
PacketBuilder& PacketBuilder::headerWords(std::uint8_t value) {
    headerWords_ = value;
    return *this;
}

// Stands for the total length in IPv4 and the payload length in IPv6.
PacketBuilder& PacketBuilder::lengthField(std::uint16_t value) {
    lengthField_ = value;
    return *this;
}

PacketBuilder& PacketBuilder::tcpDataOffset(std::uint8_t words) {
    tcpDataOffset_ = words;
    return *this;
}

// Works on a copy of the transport header, so the builder stays as it was and can build again.
Bytes PacketBuilder::build() const {
    Bytes transport = transport_;
    if (protocol_ == protocolTCP) {
        transport.insert(transport.end(), std::size_t{tcpOptionWords_} * 4, 0x01);
        // The offset counts words of 4 bytes and sits in the upper half of the byte: two option
        // words give 7, stored as 0x70.
        transport[12] = static_cast<std::uint8_t>(tcpDataOffset_.value_or(5 + tcpOptionWords_) << 4);
    }
    // UDP's length covers its own 8 bytes and the payload, so 4 payload bytes give 12.
    if (protocol_ == protocolUDP) set16(transport, 4, static_cast<std::uint16_t>(transport.size() + payload_.size()));
    Bytes upper;
    if (v6_ && hopByHop_) {
        // Next header, length 0 (8 bytes in all), then a PadN option of 4 bytes.
        upper = {protocol_, 0, 0x01, 0x04, 0, 0, 0, 0};
    }
    upper.insert(upper.end(), transport.begin(), transport.end());
    upper.insert(upper.end(), payload_.begin(), payload_.end());

    Bytes packet;
    if (!v6_) {
        const std::uint8_t words = 5 + optionWords_;
        // The mask keeps a large override from spilling into the version bits.
        packet.push_back(static_cast<std::uint8_t>((version_.value_or(4) << 4) | (headerWords_.value_or(words) & 0x0f)));
        packet.push_back(0);
        // IPv4 counts its own header: 20 bytes, 8 of UDP and 4 of payload give 32.
        put16(packet, lengthField_.value_or(static_cast<std::uint16_t>(words * 4 + upper.size())));
        put16(packet, 0x4242);  // identification
        // The top three bits are flags and the other 13 the offset: more fragments at offset 185
        // gives 0x20b9.
        put16(packet, static_cast<std::uint16_t>((moreFragments_ ? 0x2000 : 0) | (fragmentOffset_ & 0x1fff)));
        packet.push_back(64);  // time to live
        packet.push_back(protocol_);
        put16(packet, 0);  // checksum, below
        packet.insert(packet.end(), source_.begin(), source_.end());
        packet.insert(packet.end(), destination_.begin(), destination_.end());
        packet.insert(packet.end(), std::size_t{optionWords_} * 4, 0x01);
        // Has to come after the options and before the upper bytes are appended, since the sum
        // covers the whole header and nothing else.
        set16(packet, 10, headerChecksum(packet));
    } else {
        packet.assign(4, 0);  // version, traffic class, flow label
        packet[0] = static_cast<std::uint8_t>(version_.value_or(6) << 4);
        // IPv6 leaves its fixed 40 bytes out but counts the extension header: 8 of hop-by-hop, 8
        // of UDP and 4 of payload give 20.
        put16(packet, lengthField_.value_or(static_cast<std::uint16_t>(upper.size())));
        // 0 is the number of the hop-by-hop header, whose own first byte then names the real
        // protocol.
        packet.push_back(hopByHop_ ? 0 : protocol_);
        packet.push_back(64);  // hop limit
        packet.insert(packet.end(), source_.begin(), source_.end());
        packet.insert(packet.end(), destination_.begin(), destination_.end());
    }
    packet.insert(packet.end(), upper.begin(), upper.end());
    return packet;
}

// Writes the name as length-prefixed labels with a closing zero: "a.bc" becomes 1, a, 2, b, c, 0.
// An empty name gives just the zero, and a dot at the end adds no empty label.
Bytes DnsMessage::build() const {
    Bytes name;
    std::size_t start = 0;
    while (start < this->name.size()) {
        auto end = this->name.find('.', start);
        if (end == std::string::npos) end = this->name.size();
        name.push_back(static_cast<std::uint8_t>(end - start));
        name.insert(name.end(), this->name.begin() + static_cast<std::ptrdiff_t>(start),
                    this->name.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + 1;
    }
    name.push_back(0);
    put16(name, 1);  // type A
    put16(name, 1);  // class IN
    Bytes message = dnsAnswerWithRawName(rcode, name);
    set16(message, 0, id);
    // Clears the response bit to make a query: 0x81 becomes 0x01, so recursion desired stays set.
    if (!response) message[2] &= 0x7f;
    return message;
}

// `nameBytes` goes in unchecked right after the 12-byte header, so a test can pass a malformed
// name. Type and class are not added here; a caller that wants them puts them at the end of
// `nameBytes`.
Bytes dnsAnswerWithRawName(std::uint8_t rcode, const Bytes& nameBytes) {
    Bytes message;
    put16(message, 0x1234);
    message.push_back(0x81);  // QR, recursion desired
    message.push_back(static_cast<std::uint8_t>(0x80 | (rcode & 0x0f)));  // recursion available, RCODE
    put16(message, 1);  // one question
    put16(message, 0);
    put16(message, 0);
    put16(message, 0);
    message.insert(message.end(), nameBytes.begin(), nameBytes.end());
    return message;
}

// Only shortens; a size at or past the end returns the packet unchanged. Length fields inside keep
// their old values.
Bytes truncated(Bytes packet, std::size_t size) {
    if (size < packet.size()) packet.resize(size);
    return packet;
}

}  // namespace qm::test
