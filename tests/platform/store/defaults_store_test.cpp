#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <cmath>
#include <thread>

#include "platform/core/error.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/store/defaults_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(DefaultsStore, TypedValuesSurviveANewReaderAndKeepAbsentApartFromWrongType) {
    test::TempDir dir;
    const auto file = dir.path() / "config" / "defaults.json";
    DefaultsStore writer(file);
    writer.setString("s", "текст");
    writer.setData("d", Bytes{0, 1, 0xff});
    writer.setBool("b", false);
    writer.setNumber("n", 2.5);

    const DefaultsStore reader(file);
    EXPECT_EQ(reader.string("s").value, "текст");
    EXPECT_EQ(reader.data("d").value, (Bytes{0, 1, 0xff}));
    EXPECT_EQ(reader.boolean("b").value, false);
    EXPECT_EQ(reader.number("n").value, 2.5);
    // Byte strings are Base64 in the file and never read back as text.
    EXPECT_NE(readText(file).find(R"({"data":"AAH/"})"), std::string::npos);
    EXPECT_TRUE(reader.string("d").isWrongType());
    EXPECT_TRUE(reader.data("s").isWrongType());
    EXPECT_TRUE(reader.boolean("n").isWrongType());
    EXPECT_TRUE(reader.number("b").isWrongType());
    EXPECT_FALSE(reader.string("d").value);
    EXPECT_TRUE(reader.string("missing").isAbsent());

    writer.remove("s");
    EXPECT_TRUE(reader.string("s").isAbsent());
    EXPECT_TRUE(reader.contains("d"));
    EXPECT_THROW(writer.setNumber("n", std::nan("")), Error);
    EXPECT_EQ(reader.number("n").value, 2.5);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DefaultsStore, BrokenOrInterruptedFilesNeverBreakReads) {
    test::TempDir dir;
    const auto file = dir.path() / "defaults.json";
    DefaultsStore store(file);
    EXPECT_TRUE(store.string("k").isAbsent());  // no file yet

    store.setString("k", "old");
    // A writer that died mid-write leaves only its temporary file behind.
    writeText(dir.path() / ".defaults.json.tmp", "{\"k\":\"torn");
    EXPECT_EQ(store.string("k").value, "old");
    store.setString("other", "x");
    EXPECT_EQ(store.string("k").value, "old");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".defaults.json.tmp"));

    for (const char* broken : {"", "not json", "[1,2]", "\"text\"", "{\"k\":"}) {
        writeText(file, broken);
        EXPECT_TRUE(store.string("k").isAbsent()) << broken;
        store.setBool("flag", true);
        EXPECT_EQ(store.boolean("flag").value, true) << broken;
    }
}

// A file that cannot be read when a write comes (here: a link, which is never
// followed) is not replaced by an object holding only the new key.
TEST(DefaultsStore, AWriteThatCannotReadTheFileKeepsIt) {
    test::TempDir dir;
    const auto target = dir.path() / "kept.json";
    writeText(target, R"({"quillmere.vpnDataConsent":"vpn-data-v1"})");
    const auto file = dir.path() / "defaults.json";
    std::filesystem::create_symlink(target, file);
    DefaultsStore store(file);
    EXPECT_THROW(store.setBool("flag", true), Error);
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(DefaultsStore(target).string("quillmere.vpnDataConsent").value, "vpn-data-v1");
}

TEST(DefaultsStore, ConcurrentWritersOfDifferentKeysLoseNothing) {
    test::TempDir dir;
    const auto file = dir.path() / "defaults.json";
    constexpr int writers = 4;
    constexpr int keysEach = 10;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            DefaultsStore own(file);  // as another process would: its own descriptors
            for (int k = 0; k < keysEach; ++k) own.setNumber("w" + std::to_string(w) + "." + std::to_string(k), k);
        });
    }
    for (auto& t : threads) t.join();
    const DefaultsStore reader(file);
    for (int w = 0; w < writers; ++w) {
        for (int k = 0; k < keysEach; ++k) {
            EXPECT_EQ(reader.number("w" + std::to_string(w) + "." + std::to_string(k)).value, k);
        }
    }
}

}  // namespace
}  // namespace qm
