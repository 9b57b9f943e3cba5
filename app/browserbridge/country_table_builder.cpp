/*
 * Packs CSV rows into binary records in one pass, checking each row before its bytes are appended.
 * The end of the row before is the only address kept between rows; together with each row's own
 * start and end check it proves the ranges sorted and disjoint. The first bad row throws, so no
 * partial table is returned.
 */
#include "app/browserbridge/country_table_builder.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace qm {
namespace {

using Address = std::array<std::uint8_t, 16>;

// An IPv4 address fills only the first 4 bytes; the zero fill gives the other 12 a defined value.
bool parseAddress(const std::string& text, CountryTableBuilder::Family family, Address& out) {
    out.fill(0);
    return inet_pton(family == CountryTableBuilder::Family::v4 ? AF_INET : AF_INET6, text.c_str(), out.data()) == 1;
}

}  // namespace

CountryTableBuilder::Refusal::Refusal(std::size_t line, const std::string& reason)
    : std::runtime_error("line " + std::to_string(line) + ": " + reason), line_(line) {}

std::vector<std::uint8_t> CountryTableBuilder::build(std::string_view csv, Family family) {
    const std::size_t length = family == Family::v4 ? 4 : 16;
    std::vector<std::uint8_t> table;
    Address previousEnd{};
    bool first = true;
    std::size_t lineNumber = 0;
    std::size_t position = 0;
    while (position < csv.size()) {
        // A last line without a newline is cut at the end of the text, and the position then
        // passes the end and stops the loop.
        const std::size_t newline = std::min(csv.find('\n', position), csv.size());
        std::string_view line = csv.substr(position, newline - position);
        position = newline + 1;
        // Blank lines are counted too, so a refusal names the line as an editor shows it.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;

        const std::size_t firstComma = line.find(',');
        // Without a first comma the search is skipped, because adding one to npos would wrap to 0
        // and search from the start.
        const std::size_t secondComma = firstComma == std::string_view::npos ? firstComma : line.find(',', firstComma + 1);
        if (secondComma == std::string_view::npos || line.find(',', secondComma + 1) != std::string_view::npos) {
            throw Refusal(lineNumber, "not three fields");
        }
        Address start;
        Address end;
        if (!parseAddress(std::string(line.substr(0, firstComma)), family, start) ||
            !parseAddress(std::string(line.substr(firstComma + 1, secondComma - firstComma - 1)), family, end)) {
            throw Refusal(lineNumber, "not an address of this family");
        }
        const std::string_view code = line.substr(secondComma + 1);
        if (code.size() != 2 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            throw Refusal(lineNumber, "not a two-letter country code");
        }
        auto bytes = [length](const Address& address) { return std::vector<std::uint8_t>(address.begin(), address.begin() + length); };
        // Equal start and end pass: that is a range of one address.
        if (bytes(end) < bytes(start)) throw Refusal(lineNumber, "a range that ends before it starts");
        if (!first) {
            if (bytes(start) <= bytes(previousEnd)) {
                throw Refusal(lineNumber, "a range that is out of order or overlaps the one before");
            }
        }
        first = false;
        previousEnd = end;
        table.insert(table.end(), start.begin(), start.begin() + length);
        table.insert(table.end(), end.begin(), end.begin() + length);
        table.insert(table.end(), code.begin(), code.end());
    }
    return table;
}

}  // namespace qm
