// The daemon's token store and the start's token: statuses, error texts,
// token rules, and one user's item out of another's reach.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/core/process_identity.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/store/secure_file_store.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tunnel/provider/ferrowin_bootstrap.hpp"
#include "tests/support/test_diagnostics.hpp"
#include "tests/support/test_shared_store.hpp"

namespace qm {
namespace {

// Exercises the token store and the start's bootstrap against files in a temporary directory.
// Every store the fixture hands out is a new object over one "keychain" directory, so what one
// call saves reaches the next through disk alone. acceptStartBootstrap either takes a token from
// the option and saves it or falls back to the saved one, and acceptStatus reduces the outcome to
// an error code or nothing. Several tests depend on the order of their lines, because an earlier
// save decides what a later load finds.
const Bytes reference{0x70, 0x72, 0x65, 0x66};
const std::string token(40, 'k');

class CredentialTest : public ::testing::Test {
protected:
    void SetUp() override {
        diagnostics = test::diagnosticsFor(runtime, dir.path() / "connection-diagnostics-v1.json",
                                           test::identityUnder(dir.path(), ProcessRole::tunnel), tunnelRuntime);
    }
    // Drops the fixture's reference while the runtime, the temporary directory and the tunnel's
    // state it was built from still exist.
    void TearDown() override { diagnostics.reset(); }

    SystemCredentialStore store(uid_t owner = 1000) const { return SystemCredentialStore(dir.path() / "keychain", owner); }

    // Both arguments are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    static Bytes bootstrapBytes(const std::string& tokenText, const std::string& kind = "direct-sync") {
        return toBytes(R"({"token":")" + tokenText + R"(","settings":{"kind":")" + kind + R"("}})");
    }
    static PropertyList option(Bytes bytes) {
        return PropertyList{{std::string(FerrowinRuntime::bootstrapOptionKey), std::move(bytes)}};
    }

    // The status of the credential error accept threw (0 when none).
    std::optional<std::int64_t> acceptStatus(const std::optional<PropertyList>& options, bool privileged = true,
                                             uid_t owner = 1000) {
        try {
            // The returned token is ignored here. Only Error is caught below, so an exception of
            // another type still fails the test.
            acceptStartBootstrap(*tunnelRuntime, store(owner), privileged, reference, options, *diagnostics);
            return std::nullopt;
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "com.quillmere.direct.credentials");
            return error.code();
        }
    }

    test::TempDir dir;
    Runtime runtime{1};
    // The tunnel's runtime state, as the daemon's services set holds it.
    std::shared_ptr<FerrowinRuntime> tunnelRuntime = std::make_shared<FerrowinRuntime>();
    std::shared_ptr<ConnectionDiagnostics> diagnostics;
};

TEST_F(CredentialTest, ErrorTextCarriesTheStatus) {
    const auto error = SystemCredentialStore::makeError(-25300);
    EXPECT_EQ(error.domain(), "com.quillmere.direct.credentials");
    EXPECT_EQ(error.code(), -25300);
    EXPECT_EQ(error.text(), "Не удалось прочитать системный ключ VPN (-25300). Открой Квиллмир и подключись ещё раз.");
}

TEST_F(CredentialTest, TokenRule) {
    // Lengths 32 and 512 are accepted, 31 and 513 are not. The bad-character cases are 41 or 42
    // bytes long, well inside the range, so only the character can be what rejects them.
    const std::pair<std::string, bool> cases[] = {
        {std::string(31, 'a'), false},
        {std::string(32, 'a'), true},
        {std::string(512, 'Z'), true},
        {std::string(513, 'Z'), false},
        {"abcdefghijklmnopqrstuvwxyz_-0123456789ABC", true},
        {std::string(40, 'a') + "+", false},
        {std::string(40, 'a') + "=", false},
        {std::string(40, 'a') + " ", false},
        {std::string(40, 'a') + "\xd1\x8f", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(SystemCredentialStore::isValidToken(text), valid) << text;
}

TEST_F(CredentialTest, SavedTokenIsReadBackFromARootOnlyItemNamedByUidAndDigest) {
    store().save(token, reference);
    EXPECT_EQ(store().load(reference), token);
    const auto key = store().query(reference);
    EXPECT_EQ(key.service, "com.quillmere.Ferrowin.Credentials");
    // The account never holds the reference itself, only its digest.
    EXPECT_EQ(key.account, "1000-" + sha256Hex(reference));
    struct stat info {};
    // The item is a plain file, so its mode can be checked directly. The mask 0777 strips the file
    // type bits from st_mode and leaves the permissions.
    ASSERT_EQ(::stat(SecureFileStore(dir.path() / "keychain").itemPath(key).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A new token replaces the old one.
    store().save(std::string(64, 'n'), reference);
    // The replacement has 64 characters against the first token's 40, so a partial overwrite would
    // show.
    EXPECT_EQ(store().load(reference), std::string(64, 'n'));
}

TEST_F(CredentialTest, OneUsersItemIsOutOfAnotherUsersReach) {
    store(1000).save(token, reference);
    try {
        store(1001).load(reference);
        ADD_FAILURE() << "another user read the token";
    } catch (const Error& error) {
        // The code is the one an absent item gives, so user 1001 cannot tell that user 1000 has a
        // token under this reference.
        EXPECT_EQ(error.code(), -25300);
    }
    // Both users now hold an item under one reference. The uid at the front of the account name
    // keeps them apart, so the first token must survive this save.
    store(1001).save(std::string(50, 'o'), reference);
    EXPECT_EQ(store(1000).load(reference), token);
}

TEST_F(CredentialTest, StoreStatuses) {
    auto status = [](const std::function<void()>& work) -> std::int64_t {
        try {
            work();
        } catch (const Error& error) {
            return error.code();
        }
        // 1 marks work that threw nothing. It cannot be 0, because the last check below expects an
        // Error whose code is 0.
        return 1;
    };
    // Has to run before anything is written: the directory is still empty, which is what gives
    // -25300. The invalid item planted further down gives a different code.
    EXPECT_EQ(status([&] { store().load(reference); }), -25300);
    EXPECT_EQ(status([&] { store().save(std::string(31, 'a'), reference); }), -50);
    EXPECT_EQ(status([&] { store().save(std::string(40, 'a') + "+", reference); }), -50);
    // Bytes in the item that are not a valid token.
    SecureFileStore(dir.path() / "keychain").save(store().query(reference), toBytes(std::string(40, 'a') + "+"));
    EXPECT_EQ(status([&] { store().load(reference); }), -26275);
    // No keychain at all.
    EXPECT_EQ(status([&] { SystemCredentialStore({}, 1000).load(reference); }), 0);
}

TEST_F(CredentialTest, BootstrapOption) {
    // Padded with blanks after the JSON to an exact size.
    auto sized = [](std::size_t size) {
        auto bytes = bootstrapBytes(token);
        // Blanks after the object are legal JSON whitespace, so the 8192 and 8193 byte options
        // differ in length and not in meaning.
        bytes.resize(size, ' ');
        return bytes;
    };
    EXPECT_EQ(acceptStatus(option(sized(8192))), std::nullopt);
    // The accepted option was also saved, and the text option case below relies on finding this
    // token.
    EXPECT_EQ(store().load(reference), token);
    EXPECT_EQ(acceptStatus(option(sized(8193))), -50);
    EXPECT_EQ(acceptStatus(option(toBytes("{\"token\":"))), -50);
    EXPECT_EQ(acceptStatus(option(bootstrapBytes(token, "other"))), -50);
    EXPECT_EQ(acceptStatus(option(bootstrapBytes(std::string(31, 'a')))), -50);
    // The same bytes pass when privileged is true, so the refusal comes from the caller's rights
    // and not from the content.
    EXPECT_EQ(acceptStatus(option(bootstrapBytes(token)), false), -34018);
    // The option as text is no option: the stored token is used.
    const PropertyList textOption{{std::string(FerrowinRuntime::bootstrapOptionKey), std::string("{}")}};
    EXPECT_EQ(acceptStatus(textOption), std::nullopt);
    // User 1001 has neither an option nor a saved item, since the earlier starts saved for user
    // 1000.
    EXPECT_EQ(acceptStatus(std::nullopt, true, 1001), -25300);
}

TEST_F(CredentialTest, BootstrapSettingsReachTheRuntime) {
    // The consent travels as base64 inside the JSON: "{}" is sent as "e30=", and the runtime must
    // hold the two decoded bytes.
    const std::string withConsent = R"({"token":")" + token +
                                    R"(","settings":{"kind":"direct-sync","consent":")" + base64::encode(std::string_view("{}")) +
                                    R"("}})";
    EXPECT_EQ(
        acceptStartBootstrap(*tunnelRuntime, store(), true, reference, option(toBytes(withConsent)), *diagnostics),
        token);
    {
        // The block releases the lock before the second acceptStartBootstrap call works on the
        // same runtime.
        std::lock_guard guard(tunnelRuntime->lock());
        EXPECT_EQ(tunnelRuntime->tunnelConsent(), toBytes("{}"));
    }
    // A start without the option applies empty settings.
    EXPECT_EQ(acceptStartBootstrap(*tunnelRuntime, store(), true, reference, std::nullopt, *diagnostics), token);
    std::lock_guard guard(tunnelRuntime->lock());
    // The token survived from the first start, but the consent did not: settings are replaced by
    // each start, not merged.
    EXPECT_EQ(tunnelRuntime->tunnelConsent(), std::nullopt);
}

}  // namespace
}  // namespace qm
