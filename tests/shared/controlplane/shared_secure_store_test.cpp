/*
 * Checks a store that keeps records as JSON, one item per account, with a backing that depends on
 * the process role. The app role writes files below the keychain directory and needs the access
 * group from its identity; the tunnel role keeps a few accounts in a RuntimeValueStore and writes
 * no files there. The fixture can rebuild the store for another role over the same backing
 * objects, so a test can see what an earlier store left behind.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/osta_error.hpp"
#include "platform/core/process_identity.hpp"
#include "shared/controlplane/runtime_value_store.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/test_shared_store.hpp"

namespace qm {
namespace {

using Account = SharedSecureStore::Account;

// A record with an optional field. The order of jsonFields is the order of the keys in the stored
// text, and an empty note is left out altogether instead of being written as null.
struct Stamp {
    std::string name;
    Date at;
    std::optional<std::string> note;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("name", &Stamp::name), json::field("at", &Stamp::at),
                          json::field("note", &Stamp::note)};
    }
};

class SharedSecureStoreTest : public ::testing::Test {
protected:
    void SetUp() override { useRole(ProcessRole::app, true); }

    // Replaces the store but keeps `items` and `runtime`, so records saved before a change of role
    // are still there afterwards. Without the group, the identity lacks the key from which the
    // access group is read.
    void useRole(ProcessRole role, bool withGroup) {
        ProcessIdentity identity = test::identityUnder(dir.path(), role);
        if (!withGroup) identity.infoKeys.erase(std::string(InfoKey::keychainGroup));
        store = SharedSecureStore(identity, items, role == ProcessRole::tunnel ? runtime : nullptr);
    }

    // Reads the item's file directly, past the store, to show the exact bytes written. It needs
    // the access group, because query() throws without it.
    std::string storedText(Account account) {
        std::ifstream in(items.itemPath(store.query(account)), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Also records a failure if the error is not a message error, so a matching text of another
    // kind does not pass.
    static std::string failureText(const std::function<void()>& action) {
        try {
            action();
        } catch (const Error& error) {
            EXPECT_TRUE(OstaError::isMessage(error)) << error.domain();
            return error.text();
        }
        return "(no error)";
    }

    // Declared first because `items` takes its path from it; being first, it is also destroyed
    // last.
    test::TempDir dir;
    SecureFileStore items{test::identityUnder(dir.path()).places.keychainDirectory};
    std::shared_ptr<RuntimeValueStore> runtime = std::make_shared<RuntimeValueStore>();
    SharedSecureStore store;
};

TEST_F(SharedSecureStoreTest, RecordsRoundTripAsPlatformJson) {
    EXPECT_FALSE(store.load<Stamp>(Account::active));

    const Stamp first{"a", Date{794000000.123456789}, std::nullopt};
    store.save(first, Account::active);
    EXPECT_EQ(store.load<Stamp>(Account::active)->at, first.at);  // exactly, fraction included
    const Stamp second{"b", Date{-0.000123}, "note"};
    // Saving to an account that already has a record replaces it.
    store.save(second, Account::active);
    const auto loaded = store.load<Stamp>(Account::active);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "b");
    EXPECT_EQ(loaded->at, second.at);
    EXPECT_EQ(loaded->note, "note");
    EXPECT_EQ(storedText(Account::active), R"({"name":"b","at":-0.000123,"note":"note"})");
}

TEST_F(SharedSecureStoreTest, StringRecordsAreJsonStrings) {
    store.save(std::string("key-Ab_9"), Account::pendingGuest);
    // Even a bare string is stored as JSON, quotes included.
    EXPECT_EQ(storedText(Account::pendingGuest), "\"key-Ab_9\"");
    EXPECT_EQ(store.load<std::string>(Account::pendingGuest), "key-Ab_9");
    // A record that no longer matches its type is the decoding error, not "none".
    try {
        store.load<Stamp>(Account::pendingGuest);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "com.quillmere.json");
    }
    store.remove(Account::pendingGuest);
    // The second remove finds nothing and must still not throw.
    store.remove(Account::pendingGuest);
    EXPECT_FALSE(store.load<std::string>(Account::pendingGuest));
}

TEST_F(SharedSecureStoreTest, EveryAccountHasItsOwnItem) {
    const std::pair<Account, std::string> accounts[] = {
        {Account::active, "active"},
        {Account::pendingGuest, "pending-guest"},
        {Account::pendingApple, "pending-apple"},
        {Account::browserTunnelState, "browser-tunnel-state"},
        {Account::supportDiagnosticMarker, "support-diagnostic-marker"},
        {Account::supportDiagnosticPending, "support-diagnostic-pending"},
        {Account::supportDiagnosticApp, "support-diagnostic-app"},
        {Account::supportDiagnosticTunnel, "support-diagnostic-tunnel"},
    };
    // All accounts are written before any is read. If two shared an item, the later save would
    // overwrite the earlier one and the loop below would read back the wrong name.
    for (const auto& [account, name] : accounts) {
        const auto key = store.query(account);
        EXPECT_EQ(key.account, name);
        EXPECT_EQ(key.service, "Quillmere.Access");
        EXPECT_EQ(key.accessGroup, "QMTEAM0001.com.quillmere.shared");
        store.save(name, account);
    }
    for (const auto& [account, name] : accounts) EXPECT_EQ(store.load<std::string>(account), name);
}

TEST_F(SharedSecureStoreTest, WithoutTheGroupKeyLoadAndSaveRefuseAndDeleteIsQuiet) {
    store.save(std::string("kept"), Account::pendingApple);
    useRole(ProcessRole::app, false);
    const std::string notConfigured = "Не настроено хранение доступа";
    EXPECT_EQ(failureText([this] { store.load<std::string>(Account::pendingApple); }), notConfigured);
    EXPECT_EQ(failureText([this] { store.save(std::string("x"), Account::pendingApple); }), notConfigured);
    EXPECT_EQ(failureText([this] { store.query(Account::active); }), notConfigured);
    // Without the group this neither throws nor deletes; the load after the role is restored still
    // finds "kept".
    store.remove(Account::pendingApple);
    useRole(ProcessRole::app, true);
    EXPECT_EQ(store.load<std::string>(Account::pendingApple), "kept");
}

TEST_F(SharedSecureStoreTest, StoreFailuresCarryTheirTexts) {
    store.save(std::string("old"), Account::active);
    // The path is taken while the store still works, because the steps below replace what lies
    // there.
    const auto item = items.itemPath(store.query(Account::active));
    // The item has become a folder: it can be neither read nor replaced.
    std::filesystem::remove(item);
    std::filesystem::create_directory(item);
    EXPECT_EQ(failureText([this] { store.load<std::string>(Account::active); }),
              "Разблокируйте устройство, чтобы прочитать доступ");
    // The code at the end of the text tells save failures apart: a folder in place of the item
    // gives -21, a file in place of the group's folder -20.
    EXPECT_EQ(failureText([this] { store.save(std::string("new"), Account::active); }),
              "Не удалось сохранить доступ: -21");

    // The access group's folder is a file: nothing can be saved in it.
    const auto group = item.parent_path();
    std::filesystem::remove_all(group);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // save is tried.
    std::ofstream(group) << "x";
    EXPECT_EQ(failureText([this] { store.save(std::string("new"), Account::active); }),
              "Не удалось сохранить доступ: -20");
    store.remove(Account::active);  // still quiet
}

TEST_F(SharedSecureStoreTest, TheTunnelStoreNeedsItsRuntimeValueStore) {
    // The missing runtime store is refused at construction, not at the first load or save.
    EXPECT_THROW(SharedSecureStore(test::identityUnder(dir.path(), ProcessRole::tunnel), items), std::invalid_argument);
}

TEST_F(SharedSecureStoreTest, InTheTunnelOnlyTheRuntimeKeysExist) {
    useRole(ProcessRole::tunnel, false);  // the tunnel needs no access group
    // An account that the tunnel does not keep is ignored without an error: the save is dropped,
    // the load finds nothing and the remove does nothing.
    store.save(std::string("token"), Account::active);
    EXPECT_FALSE(store.load<std::string>(Account::active));
    store.remove(Account::active);

    const Stamp state{"running", Date{12.75}, std::nullopt};
    store.save(state, Account::browserTunnelState);
    const auto loaded = store.load<Stamp>(Account::browserTunnelState);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at, state.at);
    // The key is the account's name and the value is the same JSON that the file store would hold.
    EXPECT_EQ(runtime->value("browser-tunnel-state"), toBytes(R"({"name":"running","at":12.75})"));
    // The directory does not exist at all, so neither building the stores nor the saves above
    // created it.
    EXPECT_FALSE(std::filesystem::exists(test::identityUnder(dir.path()).places.keychainDirectory));

    // A record over 128,000 bytes of JSON is dropped and the previous one stays.
    store.save(std::string(127998, 'a'), Account::supportDiagnosticTunnel);  // 128,000 with quotes
    // 127,999 characters and two quotes make 128,001 bytes. The save does not throw, so a caller
    // gets no sign that the record was dropped.
    store.save(std::string(127999, 'b'), Account::supportDiagnosticTunnel);
    EXPECT_EQ(store.load<std::string>(Account::supportDiagnosticTunnel), std::string(127998, 'a'));

    store.remove(Account::supportDiagnosticTunnel);
    store.remove(Account::supportDiagnosticTunnel);
    EXPECT_FALSE(store.load<std::string>(Account::supportDiagnosticTunnel));
    // Removing one account leaves the others in the runtime store alone.
    EXPECT_TRUE(store.load<Stamp>(Account::browserTunnelState));
}

}  // namespace
}  // namespace qm
