/*
 * Checks how a device gets, keeps and changes its access, against a fake control plane. The tests
 * set routes on `plane`, run a coroutine on the runtime's executor and compare both the outcome
 * and the requests `plane` recorded. ensureDeviceAccess works on the secure store and needs the
 * consent in `defaults` first; the AccessAPI calls take a literal token and no store. A guest
 * starts as a pending key, stored before the request leaves, and becomes an active access, stored
 * before that key is removed. Where the service answers 401, a daily free package may step in.
 */
#include <csignal>
#include <set>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "platform/core/osta_error.hpp"
#include "platform/store/secure_file_store.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/device_access_operations.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using Account = SharedSecureStore::Account;
using test::FakeReply;
using Json = nlohmann::ordered_json;

class DeviceAccessTest : public ::testing::Test, public test::ControlPlaneFixture {
protected:
    // `plane` lives in the ControlPlaneFixture base, so it exists when `a` is bound. The listener
    // has to be up before writeControl, because pinned(a) describes it.
    DeviceAccessTest() : a(plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}))) {
        writeControl({pinned(a)});
        setUpRequests();
    }

    void consent() { defaults().setString(vpnDataConsentKey, vpnDataConsentVersion); }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return test::runCoroutine(runtime.executor(), std::move(work));
    }
    template <class T>
    Error failure(boost::asio::awaitable<T> work) {
        // Catches Error alone, so an exception of another type still ends the test. Unexpected
        // success is a non-fatal failure, and the placeholder lets the caller run on to its own
        // checks.
        try {
            run(std::move(work));
        } catch (const Error& error) {
            return error;
        }
        ADD_FAILURE() << "the operation succeeded";
        return Error("none", 0, "");
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : plane.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    // Just these two flags vary, since the fallback tests turn on them: the package is started
    // with both true and left alone when one is false. The other members complete the answer.
    Json status(bool enabled, bool eligible) const {
        return Json{{"enabled", enabled}, {"registrationRequired", false}, {"eligible", eligible},
                    {"secondsRemaining", 3600}, {"bytesRemaining", 1000}, {"dailyMinutes", 60},
                    {"dailyBytes", 1000}, {"resetsAt", "tomorrow"}};
    }

    test::FakeControlPlane::Listener& a;
};

TEST_F(DeviceAccessTest, NoConsentTouchesNeitherStoreNorNetwork) {
    store.save(std::string("kept-key"), Account::pendingGuest);
    for (const char* value : {"", "vpn-data-v0"}) {
        // The empty entry skips the write, so the first round runs with no consent stored at all
        // and the second with one for another version.
        if (*value) defaults().setString(vpnDataConsentKey, value);
        const Error error = failure(ensureDeviceAccess(requests, store));
        EXPECT_TRUE(OstaError::isMessage(error));
        EXPECT_EQ(error.text(), "Подтвердите обработку данных VPN");
    }
    EXPECT_TRUE(plane.requests().empty());
    EXPECT_EQ(store.load<std::string>(Account::pendingGuest), "kept-key");
    EXPECT_FALSE(store.loadData(Account::active));
}

TEST_F(DeviceAccessTest, StoredAccessIsReturnedWithoutARequest) {
    consent();
    DeviceAccess stored;
    stored.token = "signed-in-token";
    stored.configuration = json::decode<AccessConfiguration>(configuration(), AccessAPI::serviceCoder());
    stored.appleUserID = "apple-1";
    store.save(stored, Account::active);
    EXPECT_EQ(run(ensureDeviceAccess(requests, store)), stored);
    EXPECT_TRUE(plane.requests().empty());
}

TEST_F(DeviceAccessTest, GuestRegistrationKeepsThePendingKeyUntilTheGuestIsStored) {
    consent();
    // A key left by an earlier attempt is to be used again: the same string must turn up in the
    // body and as the token of the new access.
    store.save(std::string("pending-key-0123456789-abcdefghijklmnopqrstu"), Account::pendingGuest);
    plane.route("/v1/access/billing/guest", FakeReply::json(configuration("guest-device").dump()));
    const auto access = run(ensureDeviceAccess(requests, store));

    const auto seen = plane.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_EQ(Json::parse(seen[0].body),
              (Json{{"token", "pending-key-0123456789-abcdefghijklmnopqrstu"}, {"platform", "macOS"},
                    {"consent", "vpn-data-v1"}}));
    EXPECT_EQ(access.token, "pending-key-0123456789-abcdefghijklmnopqrstu");
    EXPECT_EQ(access.configuration.deviceID, "guest-device");
    EXPECT_EQ(access.guest, true);
    EXPECT_FALSE(access.appleUserID);
    EXPECT_EQ(store.load<DeviceAccess>(Account::active), access);
    EXPECT_FALSE(store.loadData(Account::pendingGuest));
}

TEST_F(DeviceAccessTest, FailedRegistrationKeepsTheKeyForTheNextAttempt) {
    consent();
    // The key is on disk before the request leaves.
    auto gate = std::make_shared<test::Gate>();
    auto refused = FakeReply::json(R"({"error":"Регистрация закрыта"})", 403);
    plane.route("/v1/access/billing/guest", refused.after(gate));
    // Spawned, because run() would block until the answer, and the answer waits for the gate
    // opened below. Meanwhile the test can look at the store while the request is still open.
    auto first = test::spawnFuture(runtime.executor(), ensureDeviceAccess(requests, store));
    ASSERT_TRUE(test::waitUntil([&] { return plane.requests().size() == 1; }));
    const auto key = store.load<std::string>(Account::pendingGuest);
    ASSERT_TRUE(key);
    EXPECT_EQ(Json::parse(plane.requests()[0].body)["token"], *key);
    gate->open();
    try {
        test::awaitFuture(first);
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.status(), 403);
    }
    EXPECT_EQ(store.load<std::string>(Account::pendingGuest), key);

    // Storing the guest fails (the process may write no file past 256 bytes:
    // enough for the key, too few for the access with its catalog; nothing
    // left at an item's names would block a save): the key still stays.
    plane.route("/v1/access/billing/guest", FakeReply::json(configuration().dump()));
    rlimit fileSize{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &fileSize), 0);
    // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error that the store can report.
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = fileSize;
    // Lowering the soft limit alone leaves the hard one untouched, so the process may raise it
    // again without special rights.
    small.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so it spans this one call and is lifted before the
    // checks. The service does answer here; it is the save that fails.
    const Error notStored = failure(ensureDeviceAccess(requests, store));
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_TRUE(OstaError::isMessage(notStored));
    // rfind from position 0 tests for the beginning: 0 on a match, npos otherwise. The tail of the
    // text is left open.
    EXPECT_EQ(notStored.text().rfind("Не удалось сохранить доступ: ", 0), 0u) << notStored.text();
    EXPECT_EQ(store.load<std::string>(Account::pendingGuest), key);

    EXPECT_EQ(run(ensureDeviceAccess(requests, store)).token, *key);
    const auto seen = plane.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) EXPECT_EQ(Json::parse(r.body)["token"], *key);
    EXPECT_FALSE(store.loadData(Account::pendingGuest));
}

TEST_F(DeviceAccessTest, DeviceKeysAre43Base64urlCharacters) {
    std::set<std::string> keys;
    for (int i = 0; i < 64; ++i) {
        const auto key = AccessAPI::makeDeviceKey();
        // 43 characters are what 32 bytes take in base64url without padding: 256 bits at 6 per
        // character are 42.7, rounded up.
        EXPECT_EQ(key.size(), 43u);
        EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 64u);
}

TEST_F(DeviceAccessTest, LoadConfigurationFallsBackToTheDailyFreePackageOn401) {
    // A 401 for the configuration leads to the daily-free status, and the package is started when
    // that is both enabled and eligible. Otherwise the caller gets the first 401, also when the
    // status itself is a 404 or 401; a 403 for the status takes its place. A 403 for the
    // configuration ends the call at once.
    struct Case {
        const char* name;
        FakeReply config;
        std::optional<FakeReply> status;
        std::vector<std::string> requests;
        std::optional<int> rejectedWith;  // none: the daily-free configuration is returned
        std::string message;
    };
    const FakeReply unauthorized = FakeReply::json(R"({"error":"Доступ истёк"})", 401);
    const Case cases[] = {
        {"eligible", unauthorized, FakeReply::json(status(true, true).dump()),
         {"GET /v1/access/config", "GET /v1/access/daily-free", "POST /v1/access/daily-free/start"}, std::nullopt, ""},
        {"not eligible", unauthorized, FakeReply::json(status(true, false).dump()),
         {"GET /v1/access/config", "GET /v1/access/daily-free"}, 401, "Доступ истёк"},
        {"not enabled", unauthorized, FakeReply::json(status(false, true).dump()),
         {"GET /v1/access/config", "GET /v1/access/daily-free"}, 401, "Доступ истёк"},
        {"status 404", unauthorized, FakeReply::json(R"({"error":"нет"})", 404),
         {"GET /v1/access/config", "GET /v1/access/daily-free"}, 401, "Доступ истёк"},
        {"status 401", unauthorized, FakeReply::json(R"({"error":"нет"})", 401),
         {"GET /v1/access/config", "GET /v1/access/daily-free"}, 401, "Доступ истёк"},
        {"status 403", unauthorized, FakeReply::json(R"({"error":"запрещено"})", 403),
         {"GET /v1/access/config", "GET /v1/access/daily-free"}, 403, "запрещено"},
        {"403 without fallback", FakeReply::json(R"({"error":"Устройство заблокировано"})", 403), std::nullopt,
         {"GET /v1/access/config"}, 403, "Устройство заблокировано"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A control plane per case keeps its request list apart from the others. writeControl then
        // points the shared `requests` at the new listener, so it must follow listen().
        test::FakeControlPlane fresh;
        auto& entry = fresh.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
        writeControl({pinned(entry)});
        fresh.route("/v1/access/config", c.config);
        if (c.status) fresh.route("/v1/access/daily-free", *c.status);
        // Set in every case, so that a start which should not happen would succeed and show up in
        // `seen`.
        fresh.route("/v1/access/daily-free/start", FakeReply::json(configuration("daily-free").dump()));
        try {
            const auto configuration = run(AccessAPI::loadConfiguration(requests, "tok"));
            // Reached when no error was thrown: a case that expected one fails here, while an
            // unexpected error stops at the ASSERT below with its text.
            EXPECT_FALSE(c.rejectedWith);
            EXPECT_EQ(configuration.deviceID, "daily-free");
        } catch (const Error& error) {
            ASSERT_TRUE(c.rejectedWith) << error.text();
            EXPECT_TRUE(AccessAPIError::isRejected(error));
            EXPECT_EQ(error.status(), c.rejectedWith);
            EXPECT_EQ(error.text(), c.message);
        }
        std::vector<std::string> seen;
        for (const auto& r : fresh.requests()) {
            seen.push_back(r.method + " " + r.target);
            EXPECT_EQ(r.header("Authorization"), "Bearer tok");
            if (r.method == "POST") {
                EXPECT_EQ(r.body, "{}");
            }
        }
        EXPECT_EQ(seen, c.requests);
    }
}

TEST_F(DeviceAccessTest, FullTunnelAnswerMustMatchTheAskedMode) {
    // Asking for full tunnel with smart needs smartMode true in the answer; with full tunnel off,
    // a missing smartMode passes even when smart was asked. Smart also needs a smart catalog:
    // {false, true, none, true} is ok, and the same answer without the catalog is unavailable.
    // Smart switched on unasked is unsupported, as in {false, false, true, false}.
    struct Case {
        bool enabled, smart;
        std::optional<bool> answerSmart;
        bool answerHasSmartCatalog;
        const char* outcome;  // "ok", "unsupported", "unavailable"
    };
    const Case cases[] = {
        {true, true, std::nullopt, true, "unsupported"},
        {true, true, true, false, "unavailable"},
        {true, true, true, true, "ok"},
        {false, false, true, false, "unsupported"},
        {false, false, std::nullopt, false, "ok"},
        {false, false, false, false, "ok"},
        {true, false, false, false, "ok"},
        {false, true, std::nullopt, true, "ok"},
        {false, true, std::nullopt, false, "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.enabled) + std::to_string(c.smart));
        Json answer = configuration();
        if (c.answerSmart) answer["smartMode"] = *c.answerSmart;
        if (c.answerHasSmartCatalog) {
            answer["smartCatalog"] = base64::encode(
                catalogs.sign(test::makeCatalog({test::makeNode("s1", "203.0.113.7")}, now(), "smart")));
        }
        plane.route("/v1/access/full-tunnel", FakeReply::json(answer.dump()));
        const std::string expected = c.outcome;
        try {
            const auto configuration = run(AccessAPI::setFullTunnel(requests, "tok", c.enabled, c.smart));
            EXPECT_EQ(expected, "ok");
            // smartMode is handed over as the service sent it, so an absent one stays absent and
            // is not turned into false.
            EXPECT_EQ(configuration.smartMode, c.answerSmart);
        } catch (const Error& error) {
            if (expected == "unsupported") {
                EXPECT_TRUE(OstaError::isMessage(error));
                EXPECT_EQ(error.text(), "Сервер ещё не поддерживает выбранный режим. Выбери другой режим.");
            } else {
                EXPECT_EQ(expected, "unavailable") << error.text();
                EXPECT_TRUE(AccessAPIError::isUnavailable(error));
            }
        }
        // back() is the request of this round, as `plane` keeps those of earlier rounds. Its body
        // does not depend on the answer, and extendedLease is true even when full tunnel is off.
        EXPECT_EQ(Json::parse(plane.requests().back().body),
                  (Json{{"enabled", c.enabled}, {"extendedLease", true}, {"smartMode", c.smart}}));
    }
}

TEST_F(DeviceAccessTest, FullTunnelAfter401StartsTheDailyPackageAndAsksOnceMore) {
    int calls = 0;
    std::mutex mutex;
    plane.route("/v1/access/full-tunnel", [&](const test::ReceivedRequest&) {
        std::lock_guard lock(mutex);
        // The first call gets the 401 that sets off the fallback, later ones a configuration that
        // claims smart mode.
        if (calls++ == 0) return FakeReply::json(R"({"error":"Нужен пакет"})", 401);
        Json answer = configuration("second");
        answer["smartMode"] = true;
        return FakeReply::json(answer.dump());
    });
    plane.route("/v1/access/daily-free", FakeReply::json(status(true, true).dump()));
    // This configuration is not what the caller gets: after the start, the full-tunnel request
    // goes out again and its answer decides.
    plane.route("/v1/access/daily-free/start", FakeReply::json(configuration("dropped").dump()));
    // The second answer is checked too: smart mode was not asked for.
    const Error error = failure(AccessAPI::setFullTunnel(requests, "tok", true, false));
    EXPECT_EQ(error.text(), "Сервер ещё не поддерживает выбранный режим. Выбери другой режим.");
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/access/full-tunnel", "GET /v1/access/daily-free",
                                                 "POST /v1/access/daily-free/start", "POST /v1/access/full-tunnel"}));
    const auto seen = plane.requests();
    // First and last request: the repeated one asks for the same thing as the refused one.
    EXPECT_EQ(seen[0].body, seen[3].body);

    // Not startable: the first 401 comes back.
    calls = 0;
    plane.route("/v1/access/daily-free", FakeReply::json(status(true, false).dump()));
    const Error rejected = failure(AccessAPI::setFullTunnel(requests, "tok", true, false));
    EXPECT_EQ(rejected.status(), 401);
    EXPECT_EQ(rejected.text(), "Нужен пакет");
}

TEST_F(DeviceAccessTest, DailyFreeStatusAndLogout) {
    plane.route("/v1/access/daily-free", FakeReply::json(status(true, true).dump()));
    EXPECT_TRUE(run(AccessAPI::dailyFreeStatus(requests, "tok")));
    plane.route("/v1/access/daily-free", FakeReply::json(status(true, false).dump()));
    EXPECT_FALSE(run(AccessAPI::dailyFreeStatus(requests, "tok")));
    plane.route("/v1/access/daily-free", FakeReply::json("{}", 503));
    EXPECT_TRUE(AccessAPIError::isUnavailable(failure(AccessAPI::dailyFreeStatus(requests, "tok"))));

    // The call completes although the answer says false; on an error run() would throw out of the
    // test.
    plane.route("/v1/customer/device-logout", FakeReply::json(R"({"ok":false})"));
    run(AccessAPI::logoutDevice(requests, "tok"));
    // Filtered by target, because the status requests above are in the full list too.
    const auto logout = plane.requests("/v1/customer/device-logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].method, "POST");
    EXPECT_EQ(logout[0].body, "{}");
    EXPECT_EQ(logout[0].header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace qm
