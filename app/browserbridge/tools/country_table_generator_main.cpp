// quillmere-country-tables <ipv4.csv> <ipv6.csv> <output folder>: writes the
// IP-country tables country-v4.bin and country-v6.bin from DB-IP Lite country
// rows. A refused row stops it with the file, the line and the reason.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/browserbridge/country_table_builder.hpp"

namespace {

// Converts one CSV file into one table file. Unreadable input, a refused row and a failed write
// are each reported on standard error and give false.
bool convert(const std::filesystem::path& input, qm::CountryTableBuilder::Family family,
             const std::filesystem::path& output) {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "quillmere-country-tables: cannot read %s\n", input.c_str());
        return false;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        // The table is built before any file is opened for writing, so a refused row leaves an
        // existing output as it was.
        const auto table = qm::CountryTableBuilder::build(csv, family);
        const auto temporary = output.string() + ".partial";
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
        out.close();
        // Tested after the close because buffered bytes may be written only then, and a full disk
        // can show up that late.
        if (!out) {
            std::fprintf(stderr, "quillmere-country-tables: cannot write %s\n", output.c_str());
            return false;
        }
        // The finished file takes the final name in one step, so an incomplete table never stands
        // under it.
        std::filesystem::rename(temporary, output);
        return true;
    } catch (const qm::CountryTableBuilder::Refusal& refusal) {
        std::fprintf(stderr, "quillmere-country-tables: %s: %s\n", input.c_str(), refusal.what());
        return false;
    }
}

}  // namespace

// Exits with 2 for a wrong argument count and 1 for a failed conversion. IPv4 goes first, so a
// failure in the IPv6 rows leaves the new IPv4 table in place.
int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: quillmere-country-tables <ipv4.csv> <ipv6.csv> <output folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[3];
    std::error_code error;
    // With an error code this does not throw; a folder that could not be made shows up as a failed
    // write in the conversion.
    std::filesystem::create_directories(folder, error);
    if (!convert(argv[1], qm::CountryTableBuilder::Family::v4, folder / "country-v4.bin")) return 1;
    if (!convert(argv[2], qm::CountryTableBuilder::Family::v6, folder / "country-v6.bin")) return 1;
    return 0;
}
