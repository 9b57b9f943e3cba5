#pragma once

// One IP-country table as shipped among the resources ("BrowserGeoIP/
// country-v4.bin", "BrowserGeoIP/country-v6.bin"): a bare run of fixed-size
// records (start, end inclusive, both network byte order, then two ASCII
// code bytes), sorted by start, searched in place.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qm {

class CountryTable {
public:
    // "ZZ": a range that belongs to no country.
    static constexpr std::string_view noCountry = "ZZ";

    static constexpr std::size_t recordSize(std::size_t addressLength) { return 2 * addressLength + 2; }

    // The code of the range holding `key` (4 or 16 bytes): binary search for
    // the last record whose start is not above the key, which must also end
    // at or after it. None for any other key length, a table whose size is
    // not a whole number of records, an empty table, a key below every range
    // or in a gap, "ZZ", and code bytes that are not ASCII. The order of the
    // records is relied on, not checked.
    static std::optional<std::string> findCountry(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> table);

    // The file mapped read-only (read into memory where it cannot be mapped);
    // none when it is missing or unreadable.
    static std::optional<CountryTable> open(const std::filesystem::path& file);

    std::span<const std::uint8_t> bytes() const noexcept;

private:
    struct Mapping;
    std::shared_ptr<const Mapping> mapping_;
};

}  // namespace qm
