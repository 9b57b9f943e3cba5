/*
 * Converts the header between its fields and raw bytes, copying the 16-bit ones with memcpy so
 * that they need no alignment and keep the machine's order. parse() checks the length, but write()
 * does not, so its caller must provide at least `size` bytes.
 */
#include "platform/netconfig/virtio_net_header.hpp"

#include <cstring>

namespace qm {

namespace {

std::uint16_t field(const std::uint8_t* at) {
    std::uint16_t value;
    std::memcpy(&value, at, 2);
    return value;
}

void putField(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, 2); }

}  // namespace

std::optional<VirtioNetHeader> VirtioNetHeader::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < size) return std::nullopt;
    VirtioNetHeader header;
    header.flags = bytes[0];
    // Flags 0x03 pass and 0x05 is refused, while gsoType is taken over unchecked.
    if ((header.flags & ~(needsChecksum | dataValid)) != 0) return std::nullopt;
    header.gsoType = bytes[1];
    header.headerLength = field(bytes.data() + 2);
    header.gsoSize = field(bytes.data() + 4);
    header.checksumStart = field(bytes.data() + 6);
    header.checksumOffset = field(bytes.data() + 8);
    return header;
}

void VirtioNetHeader::write(std::span<std::uint8_t> out) const {
    out[0] = flags;
    out[1] = gsoType;
    putField(out.data() + 2, headerLength);
    putField(out.data() + 4, gsoSize);
    putField(out.data() + 6, checksumStart);
    putField(out.data() + 8, checksumOffset);
}

}  // namespace qm
