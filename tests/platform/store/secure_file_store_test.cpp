#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/store/atomic_file.hpp"
#include "platform/store/secure_file_store.hpp"
#include "tests/support/finishes_within.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

const SecureItemKey item{"QMTEAM0001.com.quillmere.shared", "Quillmere.Access", "active"};

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(SecureFileStore, LoadSaveOverwriteRemove) {
    test::TempDir dir;
    SecureFileStore store(dir.path() / "keychain");
    EXPECT_EQ(store.load(item).status, SecureFileStore::itemNotFound);
    EXPECT_EQ(store.remove(item), SecureFileStore::itemNotFound);

    EXPECT_EQ(store.save(item, toBytes("first")), 0);
    EXPECT_EQ(store.save(item, toBytes("second")), 0);
    auto loaded = store.load(item);
    EXPECT_EQ(loaded.status, 0);
    EXPECT_EQ(toString(loaded.data), "second");

    SecureItemKey other = item;
    other.account = "pending-guest";
    EXPECT_EQ(store.load(other).status, SecureFileStore::itemNotFound);
    EXPECT_EQ(store.save(other, {}), 0);
    EXPECT_EQ(store.load(other).status, 0);  // an empty item is still an item

    EXPECT_EQ(store.remove(item), 0);
    EXPECT_EQ(store.remove(item), SecureFileStore::itemNotFound);
    EXPECT_EQ(store.load(item).status, SecureFileStore::itemNotFound);
    EXPECT_EQ(store.load(other).status, 0);
}

TEST(SecureFileStore, PersistentReferencesAreRandomStableAndDieWithTheItem) {
    test::TempDir dir;
    SecureFileStore store(dir.path() / "keychain");
    const SecureItemKey secret{item.accessGroup, "OstaVPN", "test-device"};
    const SecureItemKey progress{item.accessGroup, "Quillmere.UIProgress", "current"};
    EXPECT_EQ(store.reference(secret).status, SecureFileStore::itemNotFound);

    auto made = store.addWithReference(secret, toBytes("token-1"));
    ASSERT_EQ(made.status, 0);
    EXPECT_EQ(made.data.size(), SecureFileStore::referenceSize);
    EXPECT_EQ(modeOf(store.itemPath(secret).string() + "#ref"), 0600u);
    // A second add is refused and changes nothing.
    EXPECT_EQ(store.addWithReference(secret, toBytes("token-2")).status, SecureFileStore::duplicateItem);
    EXPECT_EQ(toString(store.load(secret).data), "token-1");

    // Updating the bytes keeps the reference; lookup by it finds the new bytes.
    ASSERT_EQ(store.save(secret, toBytes("token-2")), 0);
    EXPECT_EQ(store.reference(secret).data, made.data);
    auto found = store.loadByReference(secret.accessGroup, made.data);
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(toString(found.data), "token-2");

    // Another item of the group has a reference of its own (random, not derived from its name).
    auto other = store.addWithReference(progress, {});
    ASSERT_EQ(other.status, 0);
    EXPECT_NE(other.data, made.data);
    EXPECT_EQ(store.loadByReference(progress.accessGroup, other.data).data, Bytes{});
    EXPECT_EQ(store.loadByReference("another.group", made.data).status, SecureFileStore::itemNotFound);
    EXPECT_EQ(store.loadByReference(secret.accessGroup, Bytes(SecureFileStore::referenceSize, 0)).status,
              SecureFileStore::itemNotFound);

    // The reference goes with its item: a new item of the same name gets a new one.
    ASSERT_EQ(store.remove(secret), 0);
    EXPECT_EQ(store.loadByReference(secret.accessGroup, made.data).status, SecureFileStore::itemNotFound);
    auto again = store.addWithReference(secret, toBytes("token-3"));
    ASSERT_EQ(again.status, 0);
    EXPECT_NE(again.data, made.data);

    // An item saved without a reference gets one on first ask, and keeps it.
    const SecureItemKey plain{item.accessGroup, "Quillmere.Access", "active"};
    ASSERT_EQ(store.save(plain, toBytes("x")), 0);
    auto late = store.reference(plain);
    ASSERT_EQ(late.status, 0);
    EXPECT_EQ(store.reference(plain).data, late.data);
    EXPECT_EQ(store.addWithReference(plain, toBytes("y")).status, SecureFileStore::duplicateItem);
}

TEST(SecureFileStore, PrivateFoldersAndFilesWhateverTheUmask) {
    test::TempDir dir;
    const mode_t old = ::umask(0);
    SecureFileStore store(dir.path() / "keychain");
    const int status = store.save(item, toBytes("x"));
    ::umask(old);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(modeOf(dir.path() / "keychain"), 0700u);
    EXPECT_EQ(modeOf(store.groupDirectory(item.accessGroup)), 0700u);
    EXPECT_EQ(modeOf(store.itemPath(item)), 0600u);
    EXPECT_EQ(store.itemPath(item), dir.path() / "keychain" / "QMTEAM0001.com.quillmere.shared" / "Quillmere.Access@active");

    // A group folder left open by someone else is closed again on the next save.
    ASSERT_EQ(::chmod(store.groupDirectory(item.accessGroup).c_str(), 0755), 0);
    ASSERT_EQ(store.save(item, toBytes("y")), 0);
    EXPECT_EQ(modeOf(store.groupDirectory(item.accessGroup)), 0700u);
}

TEST(SecureFileStore, AnInterruptedWriteLeavesTheOldItemIntact) {
    test::TempDir dir;
    SecureFileStore store(dir.path());
    ASSERT_EQ(store.save(item, toBytes("{\"token\":\"old\"}")), 0);
    // What a crash between writing and renaming leaves behind: a torn temporary file.
    const auto temporary = store.itemPath(item).parent_path() / atomicfile::temporaryName(store.itemPath(item).filename());
    std::ofstream(temporary, std::ios::binary) << "{\"token\":\"ne";
    EXPECT_EQ(toString(store.load(item).data), "{\"token\":\"old\"}");
    // The next save truncates it and replaces the item whole.
    ASSERT_EQ(store.save(item, toBytes("{\"token\":\"new\"}")), 0);
    EXPECT_EQ(toString(store.load(item).data), "{\"token\":\"new\"}");
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(SecureFileStore, NamesNeverLeaveTheirFolder) {
    test::TempDir dir;
    SecureFileStore store(dir.path() / "keychain");
    const SecureItemKey hostile{"..", "../../etc", "a/b"};
    ASSERT_EQ(store.save(hostile, toBytes("x")), 0);
    EXPECT_EQ(store.itemPath(hostile), dir.path() / "keychain" / "%2E." / "%2E.%2F..%2Fetc@a%2Fb");
    EXPECT_EQ(toString(store.load(hostile).data), "x");
    // Names that differ stay different items: "@" and "%" are escaped too.
    const SecureItemKey a{"g", "s@x", "y"};
    const SecureItemKey b{"g", "s", "x@y"};
    ASSERT_EQ(store.save(a, toBytes("a")), 0);
    ASSERT_EQ(store.save(b, toBytes("b")), 0);
    EXPECT_EQ(toString(store.load(a).data), "a");
    EXPECT_EQ(SecureFileStore::escapeName("%41"), "%2541");
    EXPECT_EQ(store.save(SecureItemKey{"", "s", "a"}, {}), -EINVAL);
    EXPECT_EQ(store.load(SecureItemKey{"g", "s", ""}).status, -EINVAL);
}

TEST(SecureFileStore, FailuresReportNegativeErrno) {
    test::TempDir dir;
    SecureFileStore store(dir.path());
    // The group's place is taken by a file: nothing can be saved there.
    std::ofstream(dir.path() / item.accessGroup) << "x";
    EXPECT_EQ(store.save(item, toBytes("x")), -ENOTDIR);
    EXPECT_EQ(store.load(item).status, -ENOTDIR);

    SecureFileStore other(dir.path() / "other");
    ASSERT_EQ(other.save(item, toBytes("x")), 0);
    ASSERT_EQ(other.remove(item), 0);
    std::filesystem::create_directory(other.itemPath(item));  // the item is a folder
    EXPECT_EQ(other.load(item).status, -EISDIR);
}

// Whatever is found at an item's name or its temporary name neither hangs a
// load or save nor blocks saves for good. A save that hung would do so while
// holding the group's lock, blocking every writer of the group.
TEST(SecureFileStore, NoEntryAtAnItemsNamesHangsOrBlocksIt) {
    enum class Plant { fifo, link, emptyFolder, fullFolder };
    struct Case {
        const char* name;
        bool temporary;
        Plant plant;
        int loadStatus;  // what loading the planted item answers
    };
    const Case cases[] = {
        {"FIFO as the item", false, Plant::fifo, -EINVAL},
        {"link as the item", false, Plant::link, -ELOOP},
        {"FIFO as the temporary", true, Plant::fifo, 0},
        {"link as the temporary", true, Plant::link, 0},
        {"empty folder as the temporary", true, Plant::emptyFolder, 0},
        {"full folder as the temporary", true, Plant::fullFolder, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = std::make_shared<test::TempDir>();
        SecureFileStore store(dir->path());
        ASSERT_EQ(store.save(item, toBytes("old")), 0);
        const auto itemFile = store.itemPath(item);
        const auto planted = c.temporary ? itemFile.parent_path() / atomicfile::temporaryName(itemFile.filename())
                                         : itemFile;
        if (!c.temporary) std::filesystem::remove(itemFile);
        switch (c.plant) {
            case Plant::fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); break;
            case Plant::link: std::filesystem::create_symlink(dir->path() / "elsewhere", planted); break;
            case Plant::emptyFolder: std::filesystem::create_directory(planted); break;
            case Plant::fullFolder:
                std::filesystem::create_directory(planted);
                std::ofstream(planted / "inside") << "x";
                break;
        }
        auto loaded = std::make_shared<int>(1);
        auto saved = std::make_shared<int>(1);
        auto reloaded = std::make_shared<std::string>();
        ASSERT_TRUE(test::finishesWithin([dir, store, loaded, saved, reloaded]() mutable {
            *loaded = store.load(item).status;
            *saved = store.save(item, toBytes("new"));
            *reloaded = toString(store.load(item).data);
        }));
        EXPECT_EQ(*loaded, c.loadStatus);
        EXPECT_EQ(*saved, 0);
        EXPECT_EQ(*reloaded, "new");
    }
}

// Items are never read from, or written to, folders that another user made
// (as one could in a shared temporary folder) or that others may write to.
TEST(SecureFileStore, FoldersOfAnotherUserOrOpenToOthersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    test::TempDir dir;
    SecureFileStore store(dir.path() / "keychain");
    ASSERT_EQ(store.save(item, toBytes("planted")), 0);
    const auto root = dir.path() / "keychain";
    const auto group = store.groupDirectory(item.accessGroup);
    for (const auto& folder : {root, group}) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_EQ(store.load(item).status, -EPERM);
        EXPECT_EQ(store.save(item, toBytes("x")), -EPERM);
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }
    // A folder of ours that others may write to: not read until a save closes it.
    ASSERT_EQ(::chmod(group.c_str(), 0777), 0);
    EXPECT_EQ(store.load(item).status, -EPERM);
    ASSERT_EQ(store.save(item, toBytes("mine")), 0);
    EXPECT_EQ(modeOf(group), 0700u);
    EXPECT_EQ(toString(store.load(item).data), "mine");
    EXPECT_EQ(SecureFileStore("relative/keychain").save(item, toBytes("x")), -EINVAL);
}

}  // namespace
}  // namespace qm
