#pragma once

// The 10-byte header a TUN device opened with IFF_VNET_HDR puts before
// every packet, both ways: whether the packet's checksum is left for the
// receiver to finish, and whether it is one large TCP or UDP packet to be
// cut into segments. Its fields are in the machine's byte order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qm {

struct VirtioNetHeader {
    static constexpr std::size_t size = 10;

    // flags
    static constexpr std::uint8_t needsChecksum = 0x01;
    static constexpr std::uint8_t dataValid = 0x02;
    // gsoType
    static constexpr std::uint8_t gsoNone = 0;
    static constexpr std::uint8_t gsoTcpV4 = 1;
    static constexpr std::uint8_t gsoUdpFragments = 3;
    static constexpr std::uint8_t gsoTcpV6 = 4;
    static constexpr std::uint8_t gsoUdpL4 = 5;
    static constexpr std::uint8_t gsoEcn = 0x80;

    std::uint8_t flags = 0;
    std::uint8_t gsoType = gsoNone;
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;

    // The header at the start of `bytes`; nothing when there are fewer than
    // `size` bytes or flags this code does not know.
    static std::optional<VirtioNetHeader> parse(std::span<const std::uint8_t> bytes);
    // Writes the header into the first `size` bytes of `out`.
    void write(std::span<std::uint8_t> out) const;

    bool operator==(const VirtioNetHeader&) const = default;
};

}  // namespace qm
