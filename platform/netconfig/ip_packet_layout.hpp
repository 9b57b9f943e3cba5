#pragma once

// Where the headers of a whole TCP or UDP packet over IPv4 or IPv6 end:
// the packets a TUN device's offloads cut and join. Anything else (IPv4
// fragments, IPv6 extension headers, lengths that disagree with the bytes)
// has no layout, and is passed on as it is or refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qm {

struct IpPacketLayout {
    static constexpr std::uint8_t tcp = 6;
    static constexpr std::uint8_t udp = 17;

    bool ipv6 = false;
    std::uint8_t protocol = 0;
    std::size_t networkHeader = 0;    // IPv4 with options or IPv6's 40 bytes
    std::size_t transportHeader = 0;  // TCP with options, or UDP's 8 bytes
    std::size_t payload = 0;

    std::size_t headers() const noexcept { return networkHeader + transportHeader; }

    static std::optional<IpPacketLayout> read(std::span<const std::uint8_t> packet);
};

}  // namespace qm
