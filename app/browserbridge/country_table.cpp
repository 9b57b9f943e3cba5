/*
 * Loads a country table file as one read-only block of bytes and finds the range holding an
 * address by binary search. An opened table shares ownership of its bytes, which are released with
 * its last copy. The search works on plain spans, so the table must be kept while a span of its
 * bytes is in use.
 */
#include "app/browserbridge/country_table.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qm {

// The data pointer refers either to a mapped region or into the copy, and the flag tells which, so
// that only a real mapping is unmapped.
struct CountryTable::Mapping {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool mapped = false;
    std::vector<std::uint8_t> copy;

    ~Mapping() {
        if (mapped) munmap(const_cast<std::uint8_t*>(data), size);
    }
};

std::span<const std::uint8_t> CountryTable::bytes() const noexcept {
    if (!mapping_) return {};
    return {mapping_->data, mapping_->size};
}

std::optional<CountryTable> CountryTable::open(const std::filesystem::path& file) {
    // Non-blocking mode keeps the open from waiting for a writer when the path is a FIFO. The
    // regular-file check then refuses it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->size = static_cast<std::size_t>(info.st_size);
    // A mapping of length zero is an error, so an empty file skips this and becomes an open table
    // without bytes.
    if (mapping->size > 0) {
        void* address = mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address != MAP_FAILED) {
            mapping->data = static_cast<const std::uint8_t*>(address);
            mapping->mapped = true;
        } else {
            // Not mappable (some file systems): read it whole instead.
            mapping->copy.resize(mapping->size);
            std::size_t have = 0;
            while (have < mapping->size) {
                const ssize_t got = ::read(fd, mapping->copy.data() + have, mapping->size - have);
                if (got < 0 && errno == EINTR) continue;
                // End of file before the expected size also fails the load, so a partly read table
                // is never used.
                if (got <= 0) {
                    ::close(fd);
                    return std::nullopt;
                }
                have += static_cast<std::size_t>(got);
            }
            mapping->data = mapping->copy.data();
        }
    }
    ::close(fd);
    // A mapping stays valid after its descriptor is closed.
    CountryTable table;
    table.mapping_ = std::move(mapping);
    return table;
}

std::optional<std::string> CountryTable::findCountry(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> table) {
    const std::size_t length = key.size();
    if (length != 4 && length != 16) return std::nullopt;
    // Records take 10 bytes for IPv4 (4 + 4 + 2) and 34 for IPv6 (16 + 16 + 2).
    const std::size_t size = recordSize(length);
    if (table.size() % size != 0) return std::nullopt;
    const std::size_t count = table.size() / size;
    if (count == 0) return std::nullopt;

    auto field = [&](std::size_t record, std::size_t offset) { return table.subspan(record * size + offset, length); };
    // Comparing byte by byte gives numeric order because addresses are stored with the highest
    // byte first.
    auto less = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    };

    // The first record whose start is above the key.
    std::size_t lo = 0;
    std::size_t hi = count;
    // Records before lo start at or below the key, those from hi on start above it. With starts
    // 10, 20, 30 and key 25, mid 1 moves lo to 2, then mid 2 moves hi to 2, and the candidate is
    // record 1, starting at 20.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (less(key, field(mid, 0))) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    if (lo == 0) return std::nullopt;
    const std::size_t record = lo - 1;
    // The end is inclusive, so a key equal to it is still found.
    if (less(field(record, length), key)) return std::nullopt;

    const auto code = table.subspan(record * size + 2 * length, 2);
    if (code[0] > 0x7F || code[1] > 0x7F) return std::nullopt;
    std::string text{static_cast<char>(code[0]), static_cast<char>(code[1])};
    if (text == noCountry) return std::nullopt;
    return text;
}

}  // namespace qm
