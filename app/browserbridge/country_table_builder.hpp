#pragma once

// Turns DB-IP Lite country rows ("start,end,code", one range per line, the
// addresses in text form) into the record layout of CountryTable. Refuses
// what the lookup would silently get wrong: rows out of order, ranges that
// overlap (the search would hide the overlapped one), reversed ranges,
// addresses of the other family and codes that are not two capital letters.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class CountryTableBuilder {
public:
    enum class Family { v4, v6 };

    // A refused row: the line number (from 1) and why.
    class Refusal : public std::runtime_error {
    public:
        Refusal(std::size_t line, const std::string& reason);
        std::size_t line() const noexcept { return line_; }

    private:
        std::size_t line_;
    };

    // Blank lines and a trailing carriage return are allowed; anything else
    // that is not a good row throws Refusal.
    static std::vector<std::uint8_t> build(std::string_view csv, Family family);
};

}  // namespace qm
