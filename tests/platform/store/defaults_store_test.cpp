#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <set>
#include <thread>

#include "platform/core/error.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/log/logger.hpp"
#include "platform/store/defaults_store.hpp"
#include "tests/support/finishes_within.hpp"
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

// A file whose content cannot be loaded (nested far deeper than any of ours,
// over the size limit as an older build could write it, not JSON, not an
// object) holds no defaults for reads, and the next write never replaces it
// by less: it is kept aside, each under a name of its own, and logged.
TEST(DefaultsStore, AFileThatCannotBeLoadedIsKeptAsideBeforeAWrite) {
    test::TempDir dir;
    const auto file = dir.path() / "defaults.json";
    auto sink = std::make_shared<CapturingLogSink>();
    DefaultsStore store(file, Logger(sink, "test", "defaults"));
    const std::string consent = R"("quillmere.vpnDataConsent":"vpn-data-v1")";
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"nested too deep", "{" + consent + R"(,"deep":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}"},
        {"over the size limit", "{" + consent + R"(,"big":")" + std::string(8 * 1024 * 1024, 'a') + "\"}"},
        {"not JSON", "{" + consent + ","},
        {"not an object", "[" + consent + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(file, c.content);
        EXPECT_TRUE(store.string("quillmere.vpnDataConsent").isAbsent());
        sink->clear();
        store.setString("after", "x");
        EXPECT_EQ(store.string("after").value, "x");
        EXPECT_LT(std::filesystem::file_size(file), 100u);
        ASSERT_EQ(sink->entries().size(), 1u);
        EXPECT_EQ(sink->entries()[0].level, LogLevel::error);
        EXPECT_NE(sink->entries()[0].message.find("defaults.json.unreadable-"), std::string::npos);
    }
    // Every file is kept whole, none over another.
    std::multiset<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const auto name = entry.path().filename().string();
        if (name.rfind("defaults.json.unreadable-", 0) == 0) kept.insert(readText(entry.path()));
    }
    std::multiset<std::string> written;
    for (const auto& c : cases) written.insert(c.content);
    EXPECT_TRUE(kept == written);

    // An empty file holds nothing to keep.
    writeText(file, "");
    sink->clear();
    store.setString("again", "y");
    EXPECT_TRUE(sink->entries().empty());
    EXPECT_EQ(store.string("again").value, "y");
}

// Writes stay under the size reads accept; otherwise the next read would see
// nothing and the next write would keep only its own key.
TEST(DefaultsStore, AWriteThatWouldPassTheSizeLimitFailsAndKeepsEveryKey) {
    test::TempDir dir;
    const auto file = dir.path() / "defaults.json";
    DefaultsStore store(file);
    store.setString("kept", "yes");
    store.setData("half", Bytes(3 * 1024 * 1024, 7));  // 4 MiB as Base64
    try {
        store.setData("more", Bytes(3 * 1024 * 1024, 8));
        ADD_FAILURE() << "a file over the limit was written";
    } catch (const Error& e) {
        EXPECT_TRUE(e.is(ErrorDomain::file, EFBIG)) << e.text();
    }
    EXPECT_EQ(store.string("kept").value, "yes");
    EXPECT_TRUE(store.contains("half"));
    EXPECT_TRUE(store.data("more").isAbsent());
    store.setBool("small", true);
    EXPECT_EQ(store.string("kept").value, "yes");
}

// What another process (or a crash) may leave at the file's own name, its
// temporary name or its lock file's name: nothing hangs, and nothing but a
// FIFO at the file's own name keeps writes from working.
TEST(DefaultsStore, NoEntryAtItsNamesHangsOrBlocksTheStore) {
    enum class Plant { fifo, link, emptyFolder, fullFolder };
    struct Case {
        const char* name;
        std::string entry;
        Plant plant;
        bool writes;
    };
    const Case cases[] = {
        {"FIFO as the file", "defaults.json", Plant::fifo, false},
        {"FIFO as the temporary", ".defaults.json.tmp", Plant::fifo, true},
        {"link as the temporary", ".defaults.json.tmp", Plant::link, true},
        {"empty folder as the temporary", ".defaults.json.tmp", Plant::emptyFolder, true},
        {"full folder as the temporary", ".defaults.json.tmp", Plant::fullFolder, true},
        {"FIFO as the lock", "defaults.json.lock", Plant::fifo, true},
        {"link as the lock", "defaults.json.lock", Plant::link, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = std::make_shared<test::TempDir>();
        const auto file = dir->path() / "defaults.json";
        if (c.entry != "defaults.json") DefaultsStore(file).setString("before", "x");
        const auto planted = dir->path() / c.entry;
        std::filesystem::remove(planted);  // the lock file the first write made
        switch (c.plant) {
            case Plant::fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); break;
            case Plant::link: std::filesystem::create_symlink(dir->path() / "elsewhere", planted); break;
            case Plant::emptyFolder: std::filesystem::create_directory(planted); break;
            case Plant::fullFolder:
                std::filesystem::create_directory(planted);
                writeText(planted / "inside", "x");
                break;
        }
        auto wrote = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(test::finishesWithin([dir, file, wrote] {
            DefaultsStore store(file);
            store.contains("before");
            try {
                store.setString("k", "v");
                wrote->store(store.string("k").value == "v");
            } catch (const Error&) {
            }
        }));
        EXPECT_EQ(wrote->load(), c.writes);
        if (c.writes && c.entry != "defaults.json") {
            EXPECT_EQ(DefaultsStore(file).string("before").value, "x");
        }
    }
}

// With HOME unset the defaults must not land in a shared folder; and a folder
// that another user made there is never read or written.
TEST(DefaultsStore, AFolderOfAnotherUserIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    test::TempDir dir;
    const auto folder = dir.path() / "planted";
    std::filesystem::create_directory(folder);
    writeText(folder / "defaults.json", R"({"quillmere.vpnDataConsent":"vpn-data-v1"})");
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((folder / "defaults.json").c_str(), 65534, 65534), 0);
    DefaultsStore store(folder / "defaults.json");
    EXPECT_TRUE(store.string("quillmere.vpnDataConsent").isAbsent());
    EXPECT_THROW(store.setBool("flag", true), Error);

    // Our own folder that others may write to is not read either, until a
    // write closes it.
    const auto open = dir.path() / "open";
    DefaultsStore own(open / "defaults.json");
    own.setString("k", "v");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    EXPECT_TRUE(own.string("k").isAbsent());
    own.setString("k2", "v2");
    EXPECT_EQ(own.string("k").value, "v");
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
