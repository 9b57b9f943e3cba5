// Fuzzes the IP-country table reader on tables of any bytes, read in place
// and from a file: it never reads past the table, and a code it gives is two
// ASCII characters, not "ZZ", from a record whose range holds the key.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "app/browserbridge/country_table.hpp"
#include "platform/core/bytes.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkLookup(std::span<const std::uint8_t> key, std::span<const std::uint8_t> table) {
    const auto code = qm::CountryTable::findCountry(key, table);
    if (!code) return;
    check(key.size() == 4 || key.size() == 16);
    check(code->size() == 2 && *code != qm::CountryTable::noCountry);
    check(static_cast<unsigned char>((*code)[0]) < 0x80 && static_cast<unsigned char>((*code)[1]) < 0x80);
    // Some record holds the key in its range and carries that code.
    const std::size_t length = key.size();
    const std::size_t recordSize = qm::CountryTable::recordSize(length);
    bool found = false;
    for (std::size_t at = 0; at + recordSize <= table.size() && !found; at += recordSize) {
        const auto* record = table.data() + at;
        found = std::memcmp(record, key.data(), length) <= 0 && std::memcmp(key.data(), record + length, length) <= 0 &&
                std::memcmp(record + 2 * length, code->data(), 2) == 0;
    }
    check(found);
}

// The file the table is written to, one per process, gone when it ends.
struct TableFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("country-table-fuzz-" + std::to_string(::getpid()) + ".bin");
    ~TableFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: the key's length (4, 16 or another); then the key; the
    // rest is the table.
    const std::size_t keyLength = data[0] % 3 == 0 ? 4 : data[0] % 3 == 1 ? 16 : data[0] % 21;
    if (size < 1 + keyLength) return 0;
    const qm::Bytes key(data + 1, data + 1 + keyLength);
    const qm::Bytes table(data + 1 + keyLength, data + size);
    checkLookup(key, table);

    // The same table as a resource file, mapped.
    static const TableFile tableFile;
    const auto& file = tableFile.path;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
    }
    if (auto opened = qm::CountryTable::open(file)) {
        check(opened->bytes().size() == table.size());
        check(std::equal(opened->bytes().begin(), opened->bytes().end(), table.begin()));
        checkLookup(key, opened->bytes());
    }
    return 0;
}
