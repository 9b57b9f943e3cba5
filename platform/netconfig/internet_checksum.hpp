#pragma once

// The 16-bit one's-complement sum that IPv4 headers, TCP and UDP carry,
// gathered over pieces (a pseudo-header, a header, a payload) that need not
// be of even length.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qm {

class InternetChecksum {
public:
    void add(std::span<const std::uint8_t> bytes);
    void add16(std::uint16_t value) { addWord(value); }
    void add32(std::uint32_t value) {
        addWord(static_cast<std::uint16_t>(value >> 16));
        addWord(static_cast<std::uint16_t>(value));
    }
    // The sum folded to 16 bits, as a partial checksum is left in a header
    // for the device to finish.
    std::uint16_t folded() const noexcept;
    // The checksum to store: the complement of the folded sum.
    std::uint16_t value() const noexcept { return static_cast<std::uint16_t>(~folded()); }

private:
    void addWord(std::uint16_t value) noexcept;

    std::uint64_t sum_ = 0;
    // The previous piece ended on its word's first byte.
    bool odd_ = false;
};

}  // namespace qm
