#pragma once

// Checksums of crafted IPv4/IPv6 TCP and UDP packets, computed the plain
// way (a word at a time over a copy with the pseudo-header in front), to
// check the packet code's own faster sums against.

#include "platform/core/bytes.hpp"

namespace qm::test {

// The IPv4 header's checksum holds (always true for IPv6).
bool networkChecksumValid(const Bytes& packet);
// The TCP or UDP checksum over the pseudo-header holds.
bool transportChecksumValid(const Bytes& packet);
// The packet with its IPv4 header checksum and TCP or UDP checksum filled in.
Bytes withChecksums(Bytes packet);

}  // namespace qm::test
