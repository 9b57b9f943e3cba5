// Site inspection with hand-made tables and a scripted resolver (plus one
// lookup through the system's resolver), and the table search itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/browserbridge/country_table.hpp"
#include "app/browserbridge/site_inspection.hpp"
#include "platform/net/scripted_site_resolver.hpp"
#include "platform/net/system_site_resolver.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using Json = json::Json;
using Bytes8 = std::vector<std::uint8_t>;

Bytes8 address(const std::string& text) {
    Bytes8 bytes(16);
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        bytes.resize(4);
        return bytes;
    }
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), bytes.data()), 1) << text;
    return bytes;
}

// One record: start, end, code.
void addRecord(Bytes8& table, const std::string& start, const std::string& end, const std::string& code) {
    // The family of the two addresses sets the record size, 10 bytes for IPv4 and 34 for IPv6.
    // Nothing is sorted or checked here, so callers add ranges in ascending order and keep one
    // family per table.
    const auto first = address(start);
    const auto last = address(end);
    table.insert(table.end(), first.begin(), first.end());
    table.insert(table.end(), last.begin(), last.end());
    table.insert(table.end(), code.begin(), code.end());
}

std::optional<std::string> find(const std::string& key, const Bytes8& table) {
    return CountryTable::findCountry(address(key), table);
}

TEST(CountryTableSearch, RangesGapsAndNoCountry) {
    Bytes8 v4;
    addRecord(v4, "1.0.0.0", "1.0.0.255", "AU");
    addRecord(v4, "1.0.4.0", "1.0.7.255", "ZZ");
    addRecord(v4, "2.0.0.0", "2.255.255.255", "FR");
    EXPECT_EQ(find("1.0.0.0", v4), "AU");
    EXPECT_EQ(find("1.0.0.255", v4), "AU");
    // Below the first start, so there is no record to the left that could hold the key.
    EXPECT_EQ(find("0.255.255.255", v4), std::nullopt);
    EXPECT_EQ(find("1.0.1.0", v4), std::nullopt);  // the gap after a lower start
    EXPECT_EQ(find("1.0.5.1", v4), std::nullopt);  // "ZZ"
    EXPECT_EQ(find("2.128.0.1", v4), "FR");
    EXPECT_EQ(find("255.255.255.255", v4), std::nullopt);

    // Keys of another length, an empty table, a broken size, a code byte that
    // is not ASCII.
    EXPECT_EQ(CountryTable::findCountry(Bytes8{1, 0, 0}, v4), std::nullopt);
    EXPECT_EQ(find("1.0.0.1", Bytes8{}), std::nullopt);
    Bytes8 broken = v4;
    broken.push_back(0);
    EXPECT_EQ(find("1.0.0.1", broken), std::nullopt);
    Bytes8 binary;
    addRecord(binary, "1.0.0.0", "1.0.0.255", "A\xC4");
    EXPECT_EQ(find("1.0.0.1", binary), std::nullopt);
}

// A mapped key is searched as 16 bytes like any other IPv6 key. The last key, 2001:db8::1:0, is
// the address right after the range's end 2001:db8::ffff.
TEST(CountryTableSearch, IPv6KeysSearchTheSixteenByteRecords) {
    Bytes8 v6;
    addRecord(v6, "::ffff:1.0.0.0", "::ffff:1.0.0.255", "JP");
    addRecord(v6, "2001:db8::", "2001:db8::ffff", "NL");
    EXPECT_EQ(find("::ffff:1.0.0.7", v6), "JP");
    EXPECT_EQ(find("2001:db8::1", v6), "NL");
    EXPECT_EQ(find("2001:db8::1:0", v6), std::nullopt);
}

class InspectionTest : public ::testing::Test {
protected:
    InspectionTest() { std::filesystem::create_directories(folder()); }
    ~InspectionTest() override {
        // The inspection was built on the runtime's executor and timers, so it goes first, while
        // the runtime is still running.
        inspection.reset();
        runtime.stop();
    }

    std::filesystem::path folder() const { return home.path() / "BrowserGeoIP"; }
    void writeTable(const std::string& name, const Bytes8& bytes) const {
        std::ofstream out(folder() / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The IPv4 table covers the special results: 1.0.1.x is left out as a gap, ZZ stands for no
    // country, and XQ is a code without a Russian name. The mapped range in the IPv6 table has
    // another country than the same addresses in the IPv4 one, which shows which table was
    // searched.
    void writeStandardTables() const {
        Bytes8 v4;
        addRecord(v4, "1.0.0.0", "1.0.0.255", "DE");
        addRecord(v4, "1.0.2.0", "1.0.2.255", "ZZ");
        addRecord(v4, "1.0.3.0", "1.0.3.255", "XQ");
        writeTable("country-v4.bin", v4);
        Bytes8 v6;
        addRecord(v6, "::ffff:1.0.0.0", "::ffff:1.0.0.255", "JP");
        addRecord(v6, "2001:db8::", "2001:db8::ffff", "FI");
        writeTable("country-v6.bin", v6);
    }

    // Builds the inspection on the first call and returns the same one afterwards, so a test can
    // write or remove tables before that call. `use` counts only then; on later calls it is
    // ignored.
    SiteInspection& the(std::shared_ptr<SiteResolver> use = nullptr) {
        if (!inspection) {
            inspection = std::make_unique<SiteInspection>(runtime.executor(), runtime.timers(),
                                                          use ? use : resolver, home.path());
        }
        return *inspection;
    }
    Json inspect(const std::string& domain) { return test::runCoroutine(runtime.executor(), the().inspect(domain)); }

    test::TempDir home;
    // Must stay above the runtime, which takes the clock in its initializer; members are
    // initialized in the order they are declared.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{2, time};
    std::shared_ptr<ScriptedSiteResolver> resolver = std::make_shared<ScriptedSiteResolver>();
    std::unique_ptr<SiteInspection> inspection;
};

TEST_F(InspectionTest, EachDistinctAddressOnceWithItsCountryInRussian) {
    writeStandardTables();
    resolver->answer("site.example",
                     {"1.0.0.1", "2001:db8::5", "1.0.0.1", "1.0.1.9", "1.0.2.1", "1.0.3.1", "::ffff:1.0.0.9"});
    const auto reply = inspect("site.example");
    EXPECT_EQ(json::encodeText(reply),
              R"({"ok":true,"addresses":[)"
              R"({"ip":"1.0.0.1","countryCode":"DE","country":"Германия"},)"
              R"({"ip":"2001:db8::5","countryCode":"FI","country":"Финляндия"},)"
              R"({"ip":"1.0.1.9"},{"ip":"1.0.2.1"},)"
              R"({"ip":"1.0.3.1","countryCode":"XQ","country":"XQ"},)"
              R"({"ip":"::ffff:1.0.0.9","countryCode":"JP","country":"Япония"}],)"
              R"("source":"DNS этого устройства · DB-IP Lite"})");
    EXPECT_EQ(resolver->lookups(), std::vector<std::string>{"site.example"});
}

TEST_F(InspectionTest, AtMostTwelveAddressesInResolverOrder) {
    std::vector<std::string> many;
    for (int i = 1; i <= 15; ++i) many.push_back("192.0.2." + std::to_string(i));
    // The list now starts 1, 2, 1, 3. Cutting it to twelve before dropping repeats would leave
    // eleven addresses, so the expected 1 to 12 prove that repeats do not use up the limit.
    many.insert(many.begin() + 2, "192.0.2.1");  // a duplicate among the first twelve
    resolver->answer("many.example", many);
    const auto addresses = inspect("many.example")["addresses"];
    ASSERT_EQ(addresses.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(addresses[i]["ip"], "192.0.2." + std::to_string(i + 1));
}

TEST_F(InspectionTest, FailuresAndTheTimeOutKeepOkTrue) {
    resolver->fail("gone.example", EAI_NONAME);
    resolver->answer("empty.example", {});
    const auto failed = json::parse(R"({"ok":true,"addresses":[],"dnsError":"Не удалось определить IP сайта"})");
    EXPECT_EQ(inspect("gone.example"), failed);
    EXPECT_EQ(inspect("empty.example"), failed);

    resolver->hang("slow.example");
    // Started without waiting for it, so that the test can move the virtual clock while the lookup
    // hangs.
    auto pending = test::spawnFuture(runtime.executor(), the().inspect("slow.example"));
    // The time-out is set before the lookup starts.
    ASSERT_TRUE(test::waitUntil([&] { return resolver->lookups().size() == 3; }));
    // The limit is five virtual seconds: at 4.9 the reply must still be pending, and the further
    // 0.1 completes it. The waits on the future are in real time and only give the runtime's
    // threads a chance to act.
    time->advance(4.9);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    time->advance(0.1);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(pending.get(),
              json::parse(R"({"ok":true,"addresses":[],"dnsError":"DNS не ответил вовремя"})"));
    // The late answer is dropped.
    resolver->releaseHung();
}

TEST_F(InspectionTest, ABrokenOrMissingTableDisablesOnlyItsFamily) {
    Bytes8 v4;
    addRecord(v4, "1.0.0.0", "1.0.0.255", "DE");
    writeTable("country-v4.bin", v4);
    // One byte more than a 34-byte record, so the size is broken and IPv6 lookups find nothing
    // while the IPv4 table keeps working.
    writeTable("country-v6.bin", Bytes8(35, 0x20));
    EXPECT_EQ(the().countryCode("1.0.0.4"), "DE");
    EXPECT_EQ(the().countryCode("2001:db8::1"), std::nullopt);
    EXPECT_EQ(the().countryCode("fe80::1%eth0"), std::nullopt);
    EXPECT_EQ(the().countryCode("not an address"), std::nullopt);

    // Loaded once: a table that appears later is not read.
    Bytes8 v6;
    addRecord(v6, "2001:db8::", "2001:db8::ffff", "FI");
    writeTable("country-v6.bin", v6);
    EXPECT_EQ(the().countryCode("2001:db8::1"), std::nullopt);
}

TEST_F(InspectionTest, WithoutTablesAddressesCarryNoCountry) {
    std::filesystem::remove_all(folder());
    resolver->answer("site.example", {"1.0.0.1"});
    EXPECT_EQ(inspect("site.example")["addresses"], json::parse(R"([{"ip":"1.0.0.1"}])"));
}

TEST_F(InspectionTest, TheSystemResolverAnswersFromTheHostsFile) {
    // This has to be the first call of the(), since it decides the resolver; inspect below then
    // reuses that inspection instead of building one with the scripted resolver.
    the(std::make_shared<SystemSiteResolver>());
    const auto reply = inspect("localhost");
    EXPECT_EQ(reply["ok"], true);
    ASSERT_FALSE(reply["addresses"].empty()) << reply.dump();
    bool loopback = false;
    // Either loopback address will do, in any position, because the machine's own setup decides
    // which families localhost has.
    for (const auto& entry : reply["addresses"]) loopback |= entry["ip"] == "127.0.0.1" || entry["ip"] == "::1";
    EXPECT_TRUE(loopback) << reply.dump();
}

}  // namespace
}  // namespace qm
