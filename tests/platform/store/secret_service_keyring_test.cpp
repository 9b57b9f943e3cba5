// The secure items sealed under a key in a real Secret Service: GNOME Keyring
// on a private bus that each test starts (tests/support/gnome_keyring.hpp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/core/error.hpp"
#include "platform/crypto/aes_gcm.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/store/item_sealer.hpp"
#include "platform/store/secret_service_keyring.hpp"
#include "platform/store/secure_file_store.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/support/gnome_keyring.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

const std::string group = "QMTEAM0001.com.quillmere.shared";
const SecureItemKey active{group, "Quillmere.Access", "active"};
const SecureItemKey secret{group, "OstaVPN", "test-device"};
const std::string token = "token-3b7d0c41-quillmere";

// A file that cannot be opened gives empty bytes rather than a failure, so a missing token proves
// something only beside a check that the item is sealed or still loads.
Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool contains(const Bytes& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The keyring member is built before SetUp runs, and SetUp only asks how that went. A missing
// binary skips the test, while an installed daemon that did not come up fails it, so a broken
// keyring cannot pass for an absent one.
struct RealKeyring : ::testing::Test {
    void SetUp() override {
        if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) GTEST_SKIP() << "gnome-keyring is not installed";
        ASSERT_TRUE(keyring.available()) << "gnome-keyring-daemon did not come up on a private bus";
    }
    // Each call builds a new keyring client and a new store over the same folder, as a separate
    // program would, so whatever an earlier store holds in memory cannot help a later one.
    SecureFileStore storeOnTheKeyring() const {
        return SecureFileStore(root, std::make_shared<SecretServiceKeyring>(keyring.address()));
    }

    test::GnomeKeyring keyring;
    test::TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    std::filesystem::path root = dir.path() / "keychain";
};

TEST_F(RealKeyring, ItemsRoundTripEncryptedUnderTheKeyTheKeyringKeeps) {
    auto store = storeOnTheKeyring();
    ASSERT_EQ(store.save(active, toBytes(token)), 0);
    const auto reference = store.addWithReference(secret, toBytes(token));
    ASSERT_EQ(reference.status, 0);

    const Bytes onDisk = fileBytes(store.itemPath(active));
    ASSERT_TRUE(ItemSealer::isSealed(onDisk));
    EXPECT_FALSE(contains(onDisk, token));
    EXPECT_FALSE(contains(fileBytes(store.itemPath(secret)), token));

    // A program started later gets the key from the keyring.
    auto later = storeOnTheKeyring();
    EXPECT_EQ(toString(later.load(active).data), token);
    EXPECT_EQ(toString(later.loadByReference(group, reference.data).data), token);

    // The key as the keyring holds it, read over a plain session of the
    // test's own, opens the file: the encrypted session carried it intact.
    const Bytes id(onDisk.begin() + 8, onDisk.begin() + 8 + ItemSealer::keyIdSize);
    // A sealed file is 8 leading bytes, then the key id, then the encrypted part. The keyring
    // entry is searched by the SHA-256 digest of that id, not by the id as the file has it.
    const auto key = keyring.plainSecret("key-id", joinHex(sha256DigestHex(id)));
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ(key->size(), aesgcm::keySize);
    // The item's place, here "QMTEAM0001.com.quillmere.shared/Quillmere.Access@active", is
    // authenticated along with the encrypted bytes. It has to match the place used when sealing,
    // which ties a sealed file to its own item.
    const auto place = toBytes(store.itemPath(active).parent_path().filename().string() + "/" +
                               store.itemPath(active).filename().string());
    const auto opened = aesgcm::open(*key, Bytes(onDisk.begin() + 8 + ItemSealer::keyIdSize, onDisk.end()), place);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(toString(*opened), token);
}

TEST_F(RealKeyring, APlainItemIsMigrated) {
    ASSERT_EQ(SecureFileStore(root).save(active, toBytes(token)), 0);
    // Without this check the test could pass on an item that was sealed from the start.
    ASSERT_EQ(toString(fileBytes(SecureFileStore(root).itemPath(active))), token);

    auto store = storeOnTheKeyring();
    // Loading is what migrates: it returns the token and replaces the plain file with a sealed
    // one.
    EXPECT_EQ(toString(store.load(active).data), token);
    const Bytes onDisk = fileBytes(store.itemPath(active));
    EXPECT_TRUE(ItemSealer::isSealed(onDisk));
    EXPECT_FALSE(contains(onDisk, token));
    EXPECT_EQ(toString(storeOnTheKeyring().load(active).data), token);
}

TEST_F(RealKeyring, ALockedKeyringGivesClearErrorsAndPlainItemsStillLoad) {
    // This save must come before the lock, since it makes the key that the item is sealed under,
    // and a locked collection takes no new key.
    ASSERT_EQ(storeOnTheKeyring().save(active, toBytes(token)), 0);
    ASSERT_EQ(SecureFileStore(root).save(secret, toBytes("plain-secret")), 0);  // written by a program without a keyring
    ASSERT_TRUE(keyring.lockAll());

    auto store = storeOnTheKeyring();
    EXPECT_EQ(store.load(active).status, SecureFileStore::keyringLocked);
    // A locked keyring refuses the save instead of falling back to a plain file, as a store does
    // where no keyring runs.
    EXPECT_EQ(store.save(active, toBytes("other")), SecureFileStore::keyringLocked);
    EXPECT_EQ(toString(store.load(secret).data), "plain-secret");

    ProcessIdentity identity;
    identity.infoKeys[std::string(InfoKey::keychainGroup)] = group;
    SharedSecureStore shared(identity, store);
    try {
        shared.loadData(SharedSecureStore::Account::active);
        FAIL() << "a sealed item loaded from a locked keyring";
    } catch (const Error& error) {
        EXPECT_EQ(error.text(), SharedSecureStore::keyringLockedText);
    }

    // A store that has no key yet cannot make one in a locked collection.
    test::TempDir fresh;
    SecureFileStore freshStore(fresh.path() / "keychain", std::make_shared<SecretServiceKeyring>(keyring.address()));
    EXPECT_EQ(freshStore.save(active, toBytes(token)), SecureFileStore::keyringLocked);
    // Not found, rather than locked, shows that the refused save left no item behind.
    EXPECT_EQ(freshStore.load(active).status, SecureFileStore::itemNotFound);
}

TEST(NoSecretService, ItemsStayPlainFilesWhereNoKeyringRuns) {
    test::PrivateBus bus;
    if (!bus.available()) GTEST_SKIP() << "dbus-daemon cannot run here";
    test::TempDir dir;
    // The first bus runs but has no Secret Service on it; the second address has no socket behind
    // it. Both must answer noService, the status on which a store keeps plain files, since locked
    // would make the save fail.
    for (const auto& address : {bus.address(), std::string("unix:path=/nonexistent/quillmere-test-bus")}) {
        SecretServiceKeyring keyring(address);
        EXPECT_EQ(keyring.lookup("0011").status, ItemKeyring::Status::noService) << address;
        EXPECT_EQ(keyring.store("0011", Bytes(32, 1)).status, ItemKeyring::Status::noService) << address;
    }

    SecureFileStore store(dir.path() / "keychain", std::make_shared<SecretServiceKeyring>(bus.address()));
    ASSERT_EQ(store.save(active, toBytes(token)), 0);
    EXPECT_EQ(toString(fileBytes(store.itemPath(active))), token);
    EXPECT_EQ(toString(store.load(active).data), token);
}

}  // namespace
}  // namespace qm
