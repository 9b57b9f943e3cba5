// The table generator on small CSVs: what it writes, and the rows it refuses
// because the lookup would get them silently wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/browserbridge/country_table.hpp"
#include "app/browserbridge/country_table_builder.hpp"

namespace qm {
namespace {

using Family = CountryTableBuilder::Family;
using Bytes8 = std::vector<std::uint8_t>;

TEST(CountryTableBuilder, WritesRecordsInTheLookupsLayout) {
    // The input mixes CRLF and LF endings and closes with a blank line; the 20 expected bytes, two
    // records of 10, show that neither leaves a trace in the table.
    const auto v4 = CountryTableBuilder::build("1.0.0.0,1.0.0.255,AU\r\n1.0.1.0,1.0.3.255,CN\n\n", Family::v4);
    EXPECT_EQ(v4, (Bytes8{1, 0, 0, 0, 1, 0, 0, 255, 'A', 'U', 1, 0, 1, 0, 1, 0, 3, 255, 'C', 'N'}));
    EXPECT_EQ(CountryTable::findCountry(Bytes8{1, 0, 2, 7}, v4), "CN");

    const auto v6 = CountryTableBuilder::build("2001:db8::,2001:db8::ffff,NL\n", Family::v6);
    // One IPv6 record is 16 bytes of start, 16 of end and 2 of code, hence 34; bytes 30 and 31
    // close the end address.
    ASSERT_EQ(v6.size(), 34u);
    EXPECT_EQ(v6[0], 0x20);
    EXPECT_EQ(v6[1], 0x01);
    EXPECT_EQ(v6[30], 0xff);
    EXPECT_EQ(v6[31], 0xff);
    EXPECT_EQ(std::string(v6.begin() + 32, v6.end()), "NL");
    EXPECT_TRUE(CountryTableBuilder::build("", Family::v4).empty());
}

TEST(CountryTableBuilder, RefusesRowsTheSearchWouldGetWrong) {
    struct Case {
        const char* csv;
        Family family;
        // The 1-based row the refusal must name. In the two-row cases it is the second, because
        // the first is acceptable until the next one is compared with it.
        std::size_t line;
    };
    const Case refused[] = {
        {"1.0.4.0,1.0.7.255,AU\n1.0.0.0,1.0.0.255,AU\n", Family::v4, 2},      // unsorted
        {"1.0.0.0,1.0.0.255,AU\n1.0.0.128,1.0.1.255,CN\n", Family::v4, 2},    // overlapping
        {"1.0.0.0,1.0.0.255,AU\n1.0.0.255,1.0.1.255,CN\n", Family::v4, 2},    // sharing an address
        {"1.0.0.0,1.0.0.255,AU\n1.0.0.0,1.0.0.255,AU\n", Family::v4, 2},      // a repeated row
        {"1.0.0.255,1.0.0.0,AU\n", Family::v4, 1},                            // reversed
        {"1.0.0.0,1.0.0.255,au\n", Family::v4, 1},                            // bad code
        {"1.0.0.0,1.0.0.255,AUS\n", Family::v4, 1},
        {"1.0.0.0,1.0.0.255,\n", Family::v4, 1},
        {"1.0.0.0,1.0.0.255\n", Family::v4, 1},                               // two fields
        {"1.0.0.0,1.0.0.255,AU,x\n", Family::v4, 1},                          // four fields
        {"2001:db8::,2001:db8::ff,NL\n", Family::v4, 1},                      // the other family
        {"1.0.0.0,1.0.0.255,AU\n", Family::v6, 1},
        {"2001:db8::,2001:db8::ff,NL\n2001:db8::80,2001:db8::1ff,DE\n", Family::v6, 2},
    };
    for (const auto& c : refused) {
        try {
            CountryTableBuilder::build(c.csv, c.family);
            // Reached only when build returned instead of throwing; the failure is recorded
            // without leaving the loop, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted: " << c.csv;
        } catch (const CountryTableBuilder::Refusal& refusal) {
            EXPECT_EQ(refusal.line(), c.line) << c.csv;
        }
    }
}

}  // namespace
}  // namespace qm
