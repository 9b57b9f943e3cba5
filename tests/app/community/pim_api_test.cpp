/*
 * Checks where the client gets its credentials and which requests it may send twice. The token
 * comes from the shared secure store and the endpoints from `Control.json` in the resource folder;
 * both must be there, and the tests take away or spoil one at a time to see which error follows.
 * The rule for repeating is a plain function of its arguments and needs no fixture.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "app/community/model/pim_api.hpp"
#include "platform/core/process_identity.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/support/test_shared_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "platform/core/osta_error.hpp"

namespace qm {
namespace {

class PimCredentialsTest : public ::testing::Test {
protected:
    // The resource folder must exist before a test writes the control file into it. The store's
    // places lie under the temporary folder too, so each test starts without a stored access.
    PimCredentialsTest() {
        std::filesystem::create_directories(resources());
        ProcessIdentity identity;
        identity.role = ProcessRole::app;
        identity.resourceDirectory = resources();
        identity.infoKeys[std::string(InfoKey::keychainGroup)] = "QMTEST.com.quillmere.shared";
        identity.places = Places::under(home.path() / "home");
        store = test::sharedStoreOf(identity);
    }
    std::filesystem::path resources() const { return home.path() / "resources"; }
    void writeControl(const std::string& text) {
        // The stream is a temporary: it replaces the old content and is closed at the end of the
        // statement, so the file is complete when it is read next.
        std::ofstream(resources() / "Control.json") << text;
    }
    // Gives "none" when the credentials could be read, so a comparison with an expected text fails
    // readably.
    std::string failureText() const {
        try {
            PimAPI::storedCredentials(store, resources());
        } catch (const Error& error) {
            return error.text();
        }
        return "none";
    }

    // Declared before the store, so the folder is removed only after the store has been destroyed.
    test::TempDir home;
    SharedSecureStore store;
};

TEST_F(PimCredentialsTest, NeedTheStoredAccessAndTheControlFile) {
    // The file is sound from the start, so the missing access is the sole reason for the first
    // failure.
    writeControl(R"({"endpoints":[{"url":"https://127.0.0.1:1/"},{"url":"https://203.0.113.9/v1/control"}]})");
    // Without an access, with this client's own text (not the control plane's).
    EXPECT_EQ(failureText(), PimTexts::signIn);

    DeviceAccess access;
    access.token = "device-key";
    store.save(access, SharedSecureStore::Account::active);
    const auto credentials = PimAPI::storedCredentials(store, resources());
    EXPECT_EQ(credentials.token, "device-key");
    ASSERT_EQ(credentials.endpoints.size(), 2u);
    EXPECT_EQ(credentials.endpoints[1].url.host(), "203.0.113.9");

    // An empty list is no error here: the sender reports it.
    writeControl(R"({"endpoints":[]})");
    EXPECT_TRUE(PimAPI::storedCredentials(store, resources()).endpoints.empty());
    // A broken file fails with the decoder's error.
    writeControl("{");
    try {
        PimAPI::storedCredentials(store, resources());
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), ErrorDomain::json);
    }
    // A missing file asks for signing in, unlike the broken one above, which reports a JSON error.
    std::filesystem::remove(home.path() / "resources" / "Control.json");
    EXPECT_EQ(failureText(), PimTexts::signIn);
}

TEST(PimAPIRulesTest, OnlyGetsAndThePublishAreRepeatable) {
    EXPECT_TRUE(PimAPI::isRepeatable("GET", "posts", false));
    EXPECT_TRUE(PimAPI::isRepeatable("POST", "posts", true));
    EXPECT_FALSE(PimAPI::isRepeatable("POST", "posts", false));
    // The path must match exactly: even a trailing slash ends the exception for the publish.
    EXPECT_FALSE(PimAPI::isRepeatable("POST", "posts/", true));
    EXPECT_FALSE(PimAPI::isRepeatable("POST", "block", true));
    EXPECT_FALSE(PimAPI::isRepeatable("POST", "support/diagnostics", true));
}

}  // namespace
}  // namespace qm
