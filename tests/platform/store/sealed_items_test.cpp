// The per-user secure items sealed under a key in a keyring (the fake one
// here; tests/platform/store/secret_service_keyring_test.cpp runs the same
// store against a real Secret Service).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/core/osta_error.hpp"
#include "platform/store/atomic_file.hpp"
#include "platform/store/fake_item_keyring.hpp"
#include "platform/store/item_sealer.hpp"
#include "platform/store/secure_file_store.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

const std::string group = "QMTEAM0001.com.quillmere.shared";
const SecureItemKey active{group, "Quillmere.Access", "active"};
const SecureItemKey secret{group, "OstaVPN", "test-device"};
const std::string token = "token-6f1c2a9e-quillmere";

Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool contains(const Bytes& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A plain item as an earlier build (or a program without a keyring) left it.
void writePlain(const std::filesystem::path& root, const SecureItemKey& key, const std::string& text) {
    ASSERT_EQ(SecureFileStore(root).save(key, toBytes(text)), 0);
}

struct SealedItems : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path root = dir.path() / "keychain";
    std::shared_ptr<FakeItemKeyring> keyring = std::make_shared<FakeItemKeyring>();
    SecureFileStore store{root, keyring};
};

TEST_F(SealedItems, ItemsRoundTripSealedUnderOneKeyThatEveryProgramShares) {
    ASSERT_EQ(store.save(active, toBytes(token)), 0);
    const auto reference = store.addWithReference(secret, toBytes(token));
    ASSERT_EQ(reference.status, 0);

    for (const auto& key : {active, secret}) {
        const Bytes onDisk = fileBytes(store.itemPath(key));
        EXPECT_TRUE(ItemSealer::isSealed(onDisk));
        EXPECT_FALSE(contains(onDisk, token)) << "the file holds the token in the clear";
        EXPECT_EQ(toString(store.load(key).data), token);
    }
    EXPECT_EQ(toString(store.loadByReference(group, reference.data).data), token);
    EXPECT_EQ(keyring->secrets().size(), 1u);

    // Another program (a store of its own on the same folder and keyring)
    // finds the key the folder names, and makes no second one.
    SecureFileStore other(root, keyring);
    EXPECT_EQ(toString(other.load(active).data), token);
    ASSERT_EQ(other.save(active, toBytes("newer")), 0);
    EXPECT_EQ(toString(store.load(active).data), "newer");
    EXPECT_EQ(keyring->secrets().size(), 1u);
    EXPECT_EQ(keyring->stores(), 1);
}

TEST_F(SealedItems, PlainItemsAreSealedOnFirstUseAndNeverLost) {
    writePlain(root, active, token);
    writePlain(root, secret, "tunnel-secret");
    const auto progress = SecureFileStore(root).addWithReference({group, "Quillmere.UIProgress", "current"}, {});
    ASSERT_EQ(progress.status, 0);

    // The first load seals that item and every other plain one of the store.
    const auto loaded = store.load(active);
    ASSERT_EQ(loaded.status, 0);
    EXPECT_EQ(toString(loaded.data), token);
    for (const auto& key : {active, secret}) EXPECT_TRUE(ItemSealer::isSealed(fileBytes(store.itemPath(key))));
    EXPECT_FALSE(contains(fileBytes(store.itemPath(secret)), "tunnel-secret"));
    EXPECT_EQ(toString(store.load(secret).data), "tunnel-secret");
    // References survive sealing.
    const auto byReference = store.loadByReference(group, progress.data);
    EXPECT_EQ(byReference.status, 0);
    EXPECT_TRUE(byReference.data.empty());

    // A plain item that turns up later (written by a program without a
    // keyring) is sealed when it is loaded.
    writePlain(root, active, "written-plain");
    EXPECT_EQ(toString(store.load(active).data), "written-plain");
    EXPECT_TRUE(ItemSealer::isSealed(fileBytes(store.itemPath(active))));
}

TEST_F(SealedItems, ALockedKeyringFailsClearlyAndWhatIsReadableStillLoads) {
    ASSERT_EQ(store.save(active, toBytes(token)), 0);
    writePlain(root, secret, "plain-secret");
    const Bytes sealedBefore = fileBytes(store.itemPath(active));

    keyring->setState(ItemKeyring::Status::locked);
    SecureFileStore later(root, keyring);  // a program started while the keyring is locked
    EXPECT_EQ(later.load(active).status, SecureFileStore::keyringLocked);
    EXPECT_EQ(later.save(active, toBytes("other")), SecureFileStore::keyringLocked);
    EXPECT_EQ(fileBytes(store.itemPath(active)), sealedBefore);
    // A plain item still reads, and stays plain until a key can be had.
    EXPECT_EQ(toString(later.load(secret).data), "plain-secret");
    EXPECT_EQ(toString(fileBytes(store.itemPath(secret))), "plain-secret");

    ProcessIdentity identity;
    identity.infoKeys[std::string(InfoKey::keychainGroup)] = group;
    SharedSecureStore shared(identity, later);
    try {
        shared.loadData(SharedSecureStore::Account::active);
        FAIL() << "a sealed item loaded from a locked keyring";
    } catch (const Error& error) {
        EXPECT_EQ(error.text(), SharedSecureStore::keyringLockedText);
    }
    try {
        shared.saveData(toBytes("x"), SharedSecureStore::Account::active);
        FAIL() << "an item saved beside a locked keyring";
    } catch (const Error& error) {
        EXPECT_EQ(error.text(), "Не удалось сохранить доступ: связка ключей заблокирована. Разблокируй её и повтори");
    }

    // Once unlocked, everything works again.
    keyring->setState(ItemKeyring::Status::ok);
    EXPECT_EQ(toString(later.load(active).data), token);
}

TEST_F(SealedItems, KeyringFailuresAnswerTheirOwnStatus) {
    struct Case {
        ItemKeyring::Status state;
        int saveStatus;  // a first save, with no key made yet
    };
    for (const auto& c : {Case{ItemKeyring::Status::refused, SecureFileStore::keyringFailed},
                          Case{ItemKeyring::Status::locked, SecureFileStore::keyringLocked}}) {
        test::TempDir fresh;
        auto failing = std::make_shared<FakeItemKeyring>();
        failing->setState(c.state);
        SecureFileStore failingStore(fresh.path() / "keychain", failing);
        EXPECT_EQ(failingStore.save(active, toBytes(token)), c.saveStatus);
        EXPECT_EQ(failingStore.load(active).status, SecureFileStore::itemNotFound);
        EXPECT_TRUE(failing->secrets().empty());
    }
}

TEST_F(SealedItems, WithoutAKeyringServiceItemsStayPlainFiles) {
    keyring->setState(ItemKeyring::Status::noService);
    ASSERT_EQ(store.save(active, toBytes(token)), 0);
    EXPECT_EQ(toString(fileBytes(store.itemPath(active))), token);
    EXPECT_EQ(toString(store.load(active).data), token);

    // When a keyring appears, the plain items are sealed.
    keyring->setState(ItemKeyring::Status::ok);
    SecureFileStore later(root, keyring);
    EXPECT_EQ(toString(later.load(active).data), token);
    EXPECT_TRUE(ItemSealer::isSealed(fileBytes(store.itemPath(active))));

    // A sealed item read where no keyring runs says so.
    keyring->setState(ItemKeyring::Status::noService);
    EXPECT_EQ(SecureFileStore(root, keyring).load(active).status, SecureFileStore::keyringMissing);
    EXPECT_EQ(SecureFileStore(root).load(active).status, SecureFileStore::keyringMissing);
}

TEST_F(SealedItems, ChangedMovedOrOrphanedSealedItemsDoNotOpen) {
    ASSERT_EQ(store.save(active, toBytes(token)), 0);
    ASSERT_EQ(store.save(secret, toBytes("tunnel-secret")), 0);
    const Bytes sealed = fileBytes(store.itemPath(active));

    // One changed byte.
    Bytes changed = sealed;
    changed.back() ^= 0x01;
    {
        std::ofstream(store.itemPath(active), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(changed.data()), static_cast<std::streamsize>(changed.size()));
    }
    EXPECT_EQ(store.load(active).status, SecureFileStore::itemDamaged);
    // A sealed item put in another item's place.
    std::filesystem::copy_file(store.itemPath(secret), store.itemPath(active),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(store.load(active).status, SecureFileStore::itemDamaged);

    // The keyring lost the key: its items no longer open, and the next save
    // makes a new key.
    keyring->forget(keyring->secrets().begin()->first);
    SecureFileStore later(root, keyring);
    EXPECT_EQ(later.load(secret).status, SecureFileStore::keyringFailed);
    ASSERT_EQ(later.save(active, toBytes("fresh")), 0);
    EXPECT_EQ(toString(later.load(active).data), "fresh");
    EXPECT_EQ(keyring->secrets().size(), 1u);
}

}  // namespace
}  // namespace qm
