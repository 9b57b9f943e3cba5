// The tunnel's secret and progress items in the secure store.
#include <gtest/gtest.h>

#include <fstream>

#include "app/connection/tunnel_secret_item.hpp"
#include "platform/core/error.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

const std::string group = "QMTEAM0001.com.quillmere.shared";

TEST(TunnelSecretItem, TheSecretIsUpdatedInPlaceAndKeepsItsReference) {
    test::TempDir dir;
    SecureFileStore items(dir.path() / "keychain");
    const Bytes first = TunnelSecretItem::store(items, "token-1", group);
    const Bytes second = TunnelSecretItem::store(items, "token-2", group);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.size(), SecureFileStore::referenceSize);
    EXPECT_EQ(toString(items.load({group, "OstaVPN", "test-device"}).data), "token-2");
    EXPECT_EQ(toString(items.loadByReference(group, first).data), "token-2");

    // The progress item: made empty once, then only looked up.
    const auto progress = TunnelSecretItem::progressReference(items, group);
    ASSERT_TRUE(progress);
    ASSERT_EQ(items.save({group, "Quillmere.UIProgress", "current"}, toBytes("kept")), 0);
    EXPECT_EQ(TunnelSecretItem::progressReference(items, group), progress);
    EXPECT_EQ(toString(items.load({group, "Quillmere.UIProgress", "current"}).data), "kept");
    EXPECT_NE(*progress, first);

    // Deleting takes the secret (and its reference) but not the progress item.
    TunnelSecretItem::remove(items, group);
    EXPECT_EQ(items.load({group, "OstaVPN", "test-device"}).status, SecureFileStore::itemNotFound);
    EXPECT_EQ(items.loadByReference(group, first).status, SecureFileStore::itemNotFound);
    EXPECT_TRUE(TunnelSecretItem::progressReference(items, group));
    TunnelSecretItem::remove(items, group);  // nothing to delete: no failure
}

TEST(TunnelSecretItem, AStoreThatCannotBeWrittenGivesTheTextWithItsStatus) {
    test::TempDir dir;
    // The store's root is a file: nothing can be made under it.
    const auto root = dir.path() / "keychain";
    { std::ofstream(root) << "x"; }
    SecureFileStore items(root);
    try {
        TunnelSecretItem::store(items, "token", group);
        ADD_FAILURE() << "stored";
    } catch (const Error& error) {
        EXPECT_EQ(error.text().rfind("Не удалось сохранить ключ: -", 0), 0u) << error.text();
    }
    EXPECT_FALSE(TunnelSecretItem::progressReference(items, group));
}

}  // namespace
}  // namespace qm
