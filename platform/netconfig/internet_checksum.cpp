#include "platform/netconfig/internet_checksum.hpp"

#include <bit>
#include <cstring>

namespace qm {

namespace {

std::uint64_t fold64(std::uint64_t sum) noexcept {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

}  // namespace

void InternetChecksum::addWord(std::uint16_t value) noexcept {
    // A word that starts on an odd position straddles two of the sum's
    // words; rotating it by a byte puts its halves where they belong.
    sum_ += odd_ ? static_cast<std::uint16_t>((value << 8) | (value >> 8)) : value;
}

void InternetChecksum::add(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    if (size == 0) return;
    if (odd_) {
        sum_ += data[0];
        ++data;
        --size;
        odd_ = false;
    }
    // Eight bytes at a time in the machine's order: the one's-complement sum
    // is the same in either byte order once the folded result is swapped.
    std::uint64_t wide = 0;
    while (size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data, 8);
        wide += (word & 0xFFFFFFFF) + (word >> 32);
        data += 8;
        size -= 8;
    }
    auto folded = static_cast<std::uint16_t>(fold64(wide));
    if constexpr (std::endian::native == std::endian::little) {
        folded = static_cast<std::uint16_t>((folded << 8) | (folded >> 8));
    }
    sum_ += folded;
    while (size >= 2) {
        sum_ += static_cast<std::uint16_t>((data[0] << 8) | data[1]);
        data += 2;
        size -= 2;
    }
    if (size == 1) {
        sum_ += static_cast<std::uint16_t>(data[0] << 8);
        odd_ = true;
    }
}

std::uint16_t InternetChecksum::folded() const noexcept { return static_cast<std::uint16_t>(fold64(sum_)); }

}  // namespace qm
