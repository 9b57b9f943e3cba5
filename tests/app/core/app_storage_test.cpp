#include "app/core/app_storage.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "platform/store/defaults_store.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

// QML sets the key and the model in no fixed order: either way the value is
// the one in the model's program's defaults, and a write goes there.
TEST(AppStorage, ReadsAndWritesTheDefaultsOfItsModelWhicheverIsSetFirst) {
    for (const bool modelFirst : {false, true}) {
        SCOPED_TRACE(modelFirst ? "model first" : "key first");
        test::ViewFixture view;
        DefaultsStore defaults = view.services().defaults();
        defaults.setString("quillmere.test", "stored");

        AppStorage storage;
        storage.setDefaultValue(QStringLiteral("none"));
        QSignalSpy changes(&storage, &AppStorage::valueChanged);
        if (modelFirst) storage.setModel(&view.model());
        storage.setKey(QStringLiteral("quillmere.test"));
        if (!modelFirst) storage.setModel(&view.model());
        EXPECT_EQ(storage.value(), QStringLiteral("stored"));
        EXPECT_EQ(changes.count(), 1);

        storage.setValue(QStringLiteral("written"));
        EXPECT_EQ(defaults.string("quillmere.test").value, "written");
        EXPECT_EQ(storage.value(), QStringLiteral("written"));
    }
}

TEST(AppStorage, AWriteWithoutAModelStoresNothing) {
    test::ViewFixture view;
    AppStorage storage;
    storage.setKey(QStringLiteral("quillmere.test"));
    storage.setDefaultValue(QStringLiteral("none"));
    storage.setValue(QStringLiteral("written"));
    EXPECT_EQ(storage.value(), QStringLiteral("none"));
    EXPECT_FALSE(view.services().defaults().contains("quillmere.test"));
}

}  // namespace
}  // namespace qm
